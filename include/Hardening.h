// Build-time choice between the module that replays the recorded script as
// recorded and the hardened module, which first checks that every address an
// entry carries belongs to the device the entry is for on the live machine
// (dispatch/RecordedAddressChecks.h). Builds select it with RESUME_HARDENED=1.
#ifndef RESUME_HARDENING_H_
#define RESUME_HARDENING_H_

#ifndef RESUME_HARDENED
#define RESUME_HARDENED 0
#endif

constexpr bool HardenedBuild = RESUME_HARDENED != 0;

#endif  // RESUME_HARDENING_H_

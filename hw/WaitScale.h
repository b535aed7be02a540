// Build setting for the length of the module's designed waits. Every poll
// and stall bound (the device answer wait, link training, HD Audio and
// sideband busy waits, the PM timer's stall length and its stopped-counter
// limit) is written as WaitBound(designed value). The firmware and the host
// bench use a divisor of 1, so each bound is exactly its designed value. The
// fuzzing build divides them all by the same factor: the same loops and
// exits, with far fewer reads, so each input runs in microseconds.
#ifndef RESUME_HW_WAIT_SCALE_H_
#define RESUME_HW_WAIT_SCALE_H_

#include <stdint.h>

#ifndef RESUME_WAIT_DIVISOR
#define RESUME_WAIT_DIVISOR 1
#endif

enum : uint32_t { WaitDivisor = RESUME_WAIT_DIVISOR };
static_assert(WaitDivisor >= 1, "RESUME_WAIT_DIVISOR must be at least 1");

// A designed bound divided by the build's divisor, never below one: a wait
// always makes at least one attempt. With a divisor of 1 it is the designed
// value itself, so that build's code is the code without the setting.
constexpr uint64_t WaitBound(uint64_t Designed) {
  return WaitDivisor == 1 ? Designed : Designed / WaitDivisor != 0 ? Designed / WaitDivisor : 1;
}

#endif  // RESUME_HW_WAIT_SCALE_H_

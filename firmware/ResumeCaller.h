// What a platform's S3 resume path links with the module to replay the
// whole resume script: the module's entry point runs one recorded entry per
// invocation, and this caller invokes it until the table's cursor is back on
// the first entry, so that the next resume replays the table from its start.
#ifndef RESUME_FIRMWARE_RESUME_CALLER_H_
#define RESUME_FIRMWARE_RESUME_CALLER_H_

#include <stdint.h>

#include "include/EfiTypes.h"

struct ResumeScriptRunResult {
  uint32_t EntriesRun;    // invocations that ran an entry of the table
  EFI_STATUS FirstError;  // first error an invocation returned; EFI_SUCCESS if none did
};

// Optional per-invocation hooks for a platform that logs or times the
// replay (the emulator harness marks its trace with them). Either may be
// null; Index counts invocations from 0.
struct ResumeScriptRunHooks {
  void(EFIAPI* BeforeEntry)(void* Context, uint32_t Index);
  void(EFIAPI* AfterEntry)(void* Context, uint32_t Index, EFI_STATUS Status);
  void* Context;
};

// Invokes ResumeDispatchEntryPoint at most MaxEntries times: until the
// cursor is back on the first entry, or until an invocation finds no table
// to run (not an S3 resume, a failed lookup, a table whose header or cursor
// cannot be trusted), or until an invocation leaves the cursor where the
// previous one left it (a table the hardened module refuses as a whole).
// An entry that fails does not stop the replay: the
// module has consumed it, and the entries after it still have to run.
// MaxEntries is the platform's bound: the number of entries it recorded, or
// more; it keeps a table whose cursor never wraps from holding the resume.
extern "C" ResumeScriptRunResult EFIAPI RunResumeScript(EFI_PEI_FILE_HANDLE FileHandle,
                                                        const EFI_PEI_SERVICES** PeiServices, uint32_t MaxEntries,
                                                        const ResumeScriptRunHooks* Hooks);

#endif  // RESUME_FIRMWARE_RESUME_CALLER_H_

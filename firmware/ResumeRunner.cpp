// Resume runner PEIM: the resume caller and the module as one PEIM. A PEI
// core dispatches a PEIM once per boot, and one invocation of the module's
// entry point replays one entry; this entry point replays the whole table
// in that one dispatch.
#include "firmware/ResumeRunner.h"

#include "firmware/ResumeCaller.h"

// The bound on invocations in one dispatch. The runner cannot know how many
// entries were recorded, and the cursor of a table that is rewritten under
// it might never come back; the bound ends the replay whatever the table
// holds. Set at build time (RESUME_RUNNER_MAX_ENTRIES).
#ifndef RESUME_RUNNER_MAX_ENTRIES
#error "RESUME_RUNNER_MAX_ENTRIES must be set by the build"
#endif

extern "C" EFI_STATUS EFIAPI ResumeRunnerEntryPoint(EFI_PEI_FILE_HANDLE FileHandle,
                                                    const EFI_PEI_SERVICES** PeiServices) {
  const ResumeScriptRunResult Result = RunResumeScript(FileHandle, PeiServices, RESUME_RUNNER_MAX_ENTRIES, nullptr);
  // The core only records a PEIM's status; the first error tells a platform
  // that watches it that some entry failed. Every entry has still run.
  return Result.FirstError;
}

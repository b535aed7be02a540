// Entry point of the resume runner PEIM (S3ResumeRunner.inf): on an S3
// resume it replays every entry of the table in one dispatch, through
// RunResumeScript (ResumeCaller.h), and returns the first error an entry
// returned (EFI_SUCCESS if none did). On any other boot it does nothing.
#ifndef RESUME_FIRMWARE_RESUME_RUNNER_H_
#define RESUME_FIRMWARE_RESUME_RUNNER_H_

#include "include/EfiTypes.h"

extern "C" EFI_STATUS EFIAPI ResumeRunnerEntryPoint(EFI_PEI_FILE_HANDLE FileHandle,
                                                    const EFI_PEI_SERVICES** PeiServices);

#endif  // RESUME_FIRMWARE_RESUME_RUNNER_H_

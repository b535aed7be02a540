// Entry point of the resume-script replay: one recorded entry per invocation.
#ifndef RESUME_DISPATCH_RESUME_DISPATCH_H_
#define RESUME_DISPATCH_RESUME_DISPATCH_H_

#include <stdint.h>

#include "include/EfiTypes.h"

// Physical address of the ResumeScriptTable, found once per loaded image.
// Zero until the first successful lookup during an S3 resume.
extern uint32_t CachedResumeTable;

extern "C" EFI_STATUS EFIAPI ResumeDispatchEntryPoint(EFI_PEI_FILE_HANDLE FileHandle,
                                                      const EFI_PEI_SERVICES** PeiServices);

// Bytes by which an entry of this type moves the cursor: header plus payload.
uint32_t ResumeEntryAdvance(uint32_t EntryType);

#endif  // RESUME_DISPATCH_RESUME_DISPATCH_H_

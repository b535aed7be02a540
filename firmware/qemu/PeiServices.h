// The pieces of a PEI core the module calls: a services table whose
// GetBootMode reports the boot mode the harness sets, and a read-only
// variable PPI that publishes the resume table's address as "VekInit".
#ifndef RESUME_FIRMWARE_QEMU_PEI_SERVICES_H_
#define RESUME_FIRMWARE_QEMU_PEI_SERVICES_H_

#include <stdint.h>

#include "include/EfiTypes.h"

void PeiServicesInit(EFI_BOOT_MODE BootMode, uint32_t ResumeTableAddress);
void PeiServicesSetBootMode(EFI_BOOT_MODE BootMode);
const EFI_PEI_SERVICES** PeiServicesPointer();

// Calls made so far, for the report.
uint32_t PeiLocatePpiCalls();
uint32_t PeiGetVariableCalls();

#endif  // RESUME_FIRMWARE_QEMU_PEI_SERVICES_H_

// Entry point of the read-only variable adapter PEIM (VariableAdapter.inf):
// installs the Framework read-only variable PPI on a PEI core that offers
// only the PI specification's Variable2 PPI; every call of it is forwarded
// to Variable2, located at that call.
#ifndef RESUME_FIRMWARE_VARIABLE_ADAPTER_H_
#define RESUME_FIRMWARE_VARIABLE_ADAPTER_H_

#include "include/EfiTypes.h"

extern "C" EFI_STATUS EFIAPI VariableAdapterEntryPoint(EFI_PEI_FILE_HANDLE FileHandle,
                                                       const EFI_PEI_SERVICES** PeiServices);

#endif  // RESUME_FIRMWARE_VARIABLE_ADAPTER_H_

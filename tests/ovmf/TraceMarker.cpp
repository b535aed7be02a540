// Test-only PEIM for the OVMF resume test: writes one value into the host
// bridge's Vendor ID. The register is read-only, so the write changes
// nothing, but QEMU's configuration-access trace shows it. Placed in the
// volume right before and right after the PEIM under test, with the same
// dependency, the two markers bracket that PEIM's accesses: the core
// dispatches the three in volume order in one pass.
#include <stdint.h>

#include "include/EfiTypes.h"
#include "include/PciRegisters.h"

#if !defined(TRACE_MARKER) || !defined(OVMF_PCI_EXPRESS_BASE)
#error "TRACE_MARKER and OVMF_PCI_EXPRESS_BASE must be set by the build"
#endif

extern "C" EFI_STATUS EFIAPI TraceMarkerEntryPoint(EFI_PEI_FILE_HANDLE FileHandle,
                                                   const EFI_PEI_SERVICES** PeiServices) {
  (void)FileHandle;
  (void)PeiServices;
  // Host bridge 00:00.0: offset 0 of the window is its register 0.
  *reinterpret_cast<volatile uint32_t*>(static_cast<uintptr_t>(OVMF_PCI_EXPRESS_BASE + PciVendorIdOffset)) =
      TRACE_MARKER;
  return EFI_SUCCESS;
}

#include "pcie/PortPowerManagement.h"

// The power-management policy is not replayed yet.
EFI_STATUS ConfigurePortPowerManagement(uint32_t Payload) {
  (void)Payload;
  return EFI_UNSUPPORTED;
}

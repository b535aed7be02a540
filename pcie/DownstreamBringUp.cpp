#include "pcie/DownstreamBringUp.h"

// The hierarchy bring-up is not replayed yet.
EFI_STATUS ReinitDownstream(uint32_t Payload) {
  (void)Payload;
  return EFI_UNSUPPORTED;
}

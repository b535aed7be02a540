// Re-initialisation of the PCI Express hierarchy below one root port.
#ifndef RESUME_PCIE_DOWNSTREAM_BRING_UP_H_
#define RESUME_PCIE_DOWNSTREAM_BRING_UP_H_

#include <stdint.h>

#include "include/EfiTypes.h"

// Handler of a downstream-init entry: Payload is the physical address of its
// DownstreamInitPayload.
EFI_STATUS ReinitDownstream(uint32_t Payload);

#endif  // RESUME_PCIE_DOWNSTREAM_BRING_UP_H_

// Re-application of a root port's power-management policy and that of every
// function below it.
#ifndef RESUME_PCIE_PORT_POWER_MANAGEMENT_H_
#define RESUME_PCIE_PORT_POWER_MANAGEMENT_H_

#include <stdint.h>

#include "include/EfiTypes.h"

// Handler of a port power-management entry: Payload is the physical address
// of its PortPmPayload.
EFI_STATUS ConfigurePortPowerManagement(uint32_t Payload);

#endif  // RESUME_PCIE_PORT_POWER_MANAGEMENT_H_

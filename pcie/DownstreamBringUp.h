// Re-initialisation of the PCI Express hierarchy below one root port: the
// port gets temporary bus numbers, the device in its slot is waited for,
// one Max_Payload_Size is settled for the whole followed chain, the link
// features are applied on every level, and the bus numbers are removed again.
#ifndef RESUME_PCIE_DOWNSTREAM_BRING_UP_H_
#define RESUME_PCIE_DOWNSTREAM_BRING_UP_H_

#include <stdint.h>

#include "include/EfiTypes.h"

// Handler of a downstream-init entry: Payload is the physical address of its
// DownstreamInitPayload, its fields read in order. Runs the full form with
// ClassRevision absent.
EFI_STATUS ReinitDownstream(uint32_t Payload);

// Brings up the hierarchy below the root port (RootPortBus, RootPortDevice,
// RootPortFunction) with the bus window SecondaryBus..SubordinateBus.
// ClassRevision, when not null, receives register 0x08 of the device directly
// below the port. EFI_NOT_FOUND when the slot is empty or its device never
// answers, EFI_UNSUPPORTED (nothing written) when the port has no PCI Express
// capability, else EFI_SUCCESS.
EFI_STATUS ReinitDownstream(uint8_t RootPortBus, uint8_t RootPortDevice, uint8_t RootPortFunction, uint8_t SecondaryBus,
                            uint8_t SubordinateBus, uint32_t* ClassRevision);

// One bridge (a PciRoutingId) and its secondary bus, descending through
// device 0 function 0 while the window allows. MaxPayload is lowered to the
// smallest size supported on the followed chain and then written into every
// function of SecondaryBus. PortFunction is the function number the clock
// power-management step looks the root port up by: the recorded one for the
// root port, 0 for the bridges below it. EFI_NOT_FOUND when device 0 of
// SecondaryBus never answers, else EFI_SUCCESS.
EFI_STATUS ConfigureDownstreamBus(uint32_t Bridge, uint8_t PortFunction, uint8_t SecondaryBus, uint8_t SubordinateBus,
                                  uint16_t& MaxPayload, uint32_t* ClassRevision);

#endif  // RESUME_PCIE_DOWNSTREAM_BRING_UP_H_

// Link features applied to one secondary bus once the device below a port
// answers again after resume: traffic-class mapping, common clock with link
// retraining, clock power management, maximum payload size, and the root
// port's end-of-interrupt forwarding bit. Each operation scans devices
// 0..MaxDevice of SecondaryBus (function 0 decides presence and, through
// Header Type bit 7, whether functions 1..7 are visited).
#ifndef RESUME_PCIE_LINK_FEATURES_H_
#define RESUME_PCIE_LINK_FEATURES_H_

#include <stdint.h>

#include "hw/ConfigAddress.h"
#include "include/EfiTypes.h"

// ConfigureMaxPayload's Operation: 1 sets, any other value gathers.
enum : uint8_t {
  MaxPayloadGather = 0,
  MaxPayloadSet = 1,
};

// Maps only TrafficClass (0..7) onto VC0 in Port (a PciRoutingId) and in
// every function on SecondaryBus that has a Virtual Channel capability.
// EFI_UNSUPPORTED, with nothing written, when the port has none.
EFI_STATUS MapTcToVc0(uint32_t Port, uint8_t SecondaryBus, uint8_t MaxDevice, uint8_t TrafficClass);

// Switches the port and every function on SecondaryBus whose Link Status
// reports Slot Clock Configuration to the common reference clock, then
// retrains the port's link and waits for the training to end.
// EFI_SUCCESS when a function was switched, EFI_UNSUPPORTED when none was
// or the port itself lacks a PCI Express capability or Slot Clock
// Configuration (then nothing is written), EFI_TIMEOUT when the link was
// still training at the end of the wait.
EFI_STATUS ConfigureCommonClock(uint32_t Port, uint8_t SecondaryBus, uint8_t MaxDevice);

// Enables Clock Power Management in every function of each device on
// SecondaryBus whose functions all support it. On chipset series B the root
// port carrying PortFunction must allow it through its GPIO register.
void EnableClockPowerManagement(uint8_t SecondaryBus, uint8_t MaxDevice, uint8_t PortFunction);

// Gather (Operation != 1): lowers MaxPayload to the smallest Max_Payload_Size
// Supported of the functions on SecondaryBus. Set (Operation == 1): writes
// MaxPayload into their Device Control. Always EFI_SUCCESS.
EFI_STATUS ConfigureMaxPayload(uint8_t SecondaryBus, uint8_t MaxDevice, uint16_t& MaxPayload, uint8_t Operation);

// Sets bit 1 of the root port's chipset-private register 0xD4 when no I/O
// APIC lies on SecondaryBus and the port is not hot-plug capable. Only a
// port on bus 0 (a root port) has that register. Always EFI_SUCCESS.
EFI_STATUS ConfigureEoiForwarding(uint32_t Port, uint8_t SecondaryBus, uint8_t MaxDevice);

#endif  // RESUME_PCIE_LINK_FEATURES_H_

// The scan of one secondary bus shared by the downstream operations:
// devices 0..MaxDevice, each present when function 0's Vendor ID is not
// 0xFFFF, with functions 1..7 only when function 0's Header Type has the
// multi-function bit. A cursor (PciBusScan) walks the positions; each
// operation makes its own tests of the function it stands on.
#ifndef RESUME_PCIE_PCI_SCAN_H_
#define RESUME_PCIE_PCI_SCAN_H_

#include <stdint.h>

#include "pcie/CapabilityDiscovery.h"

enum : uint8_t {
  PciMaxDevice = 31,
  PciMaxFunction = 7,
};

// Where a scan of one bus stands: a function of a present device.
struct PciBusScan {
  uint32_t Function0Base;  // configuration address of the device's function 0
  uint32_t RoutingId;      // the function the scan stands on (PciRoutingId)
  uint8_t Bus;
  uint8_t LastFunction;  // highest function number of the device to visit
  uint8_t NextDevice;    // the device the scan examines next
  uint8_t LastDevice;
};

// A scan of devices 0..MaxDevice (clamped to PciMaxDevice) of Bus, before
// its first position; no access.
void PciScanStart(PciBusScan& Scan, uint8_t Bus, uint8_t MaxDevice);

// Moves to function 0 of the next present device: per device examined, its
// function 0's address is formed and Vendor ID (then Header Type) read.
// False when no device is left.
bool PciScanNextDevice(PciBusScan& Scan);

// Moves to the next function of the current device, or else to the next
// present device (PciScanNextDevice). False when the bus is done.
bool PciScanNextFunction(PciBusScan& Scan);

// Configuration address of the function the scan stands on (function 0's
// address as formed, another function's formed anew).
uint32_t PciScanFunctionBase(const PciBusScan& Scan);

// Offset of the PCI Express capability of the function the scan stands on,
// 0 without one (FindCapability). One call for the operations' presence
// tests, so that each does not marshal the position itself.
uint8_t PciScanPciExpressCapability(const PciBusScan& Scan);

// Only a PCI-to-PCI bridge header has bus numbers at 0x18: a host, ISA or
// "other" bridge of base class 0x06 with a type 0 header has a BAR there.
// Reads Base Class, then Header Type only for class 0x06.
bool IsPciToPciBridge(uint32_t FunctionBase);

// Configuration address of the function RoutingId, reusing the address of
// function 0 already formed for its device.
uint32_t PciFunctionBase(uint32_t RoutingId, uint32_t Function0Base);

#endif  // RESUME_PCIE_PCI_SCAN_H_

// The walk of one secondary bus shared by the downstream operations:
// devices 0..MaxDevice, each present when function 0's Vendor ID is not
// 0xFFFF, with functions 1..7 only when function 0's Header Type has the
// multi-function bit.
#ifndef RESUME_PCIE_PCI_SCAN_H_
#define RESUME_PCIE_PCI_SCAN_H_

#include <stdint.h>

#include "pcie/CapabilityDiscovery.h"

enum : uint8_t {
  PciMaxDevice = 31,
  PciMaxFunction = 7,
  PciDeviceAbsent = 0xFF,
};

// MaxDevice clamped to PciMaxDevice, so that a scan ends whatever the
// caller passes.
uint8_t PciLastDevice(uint8_t MaxDevice);

// Highest function number to visit of the device whose function 0 is at
// Function0Base, or PciDeviceAbsent when function 0 does not answer.
uint8_t PciLastFunction(uint32_t Function0Base);

// Only a PCI-to-PCI bridge header has bus numbers at 0x18: a host, ISA or
// "other" bridge of base class 0x06 with a type 0 header has a BAR there.
// Reads Base Class, then Header Type only for class 0x06.
bool IsPciToPciBridge(uint32_t FunctionBase);

// Configuration address of (Bus, Device, Function), reusing the address of
// function 0 already formed for the device.
uint32_t PciFunctionBase(uint8_t Bus, uint8_t Device, uint8_t Function, uint32_t Function0Base);

#endif  // RESUME_PCIE_PCI_SCAN_H_

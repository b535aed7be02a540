// The walk of one secondary bus shared by the downstream operations:
// devices 0..MaxDevice, each present when function 0's Vendor ID is not
// 0xFFFF, with functions 1..7 only when function 0's Header Type has the
// multi-function bit. Also the type 0/1 header registers they read.
#ifndef RESUME_PCIE_PCI_SCAN_H_
#define RESUME_PCIE_PCI_SCAN_H_

#include <stdint.h>

#include "pcie/CapabilityDiscovery.h"

// Configuration header (PCI Local Bus Specification); Header Type and its
// layout mask are in pcie/CapabilityDiscovery.h.
enum : uint32_t {
  PciVendorIdOffset = 0x00,
  PciDeviceIdOffset = 0x02,
  PciRevisionIdOffset = 0x08,
  PciClassRevisionOffset = 0x08,  // Revision ID 7:0, Class Code 31:8
  PciProgInterfaceOffset = 0x09,
  PciSubClassOffset = 0x0A,
  PciBaseClassOffset = 0x0B,
  PciBusNumbersOffset = 0x18,  // type 1: primary 7:0, secondary 15:8, subordinate 23:16
};
enum : uint16_t { PciVendorIdNone = 0xFFFF };  // what a function that does not answer reads
// Bus number register of a type 1 header; bits 31:24 are the Secondary
// Latency Timer, which every change of the bus numbers keeps.
enum : uint32_t {
  PciBusNumbersKeepLatencyTimer = 0xFF000000u,
  PciSecondaryBusShift = 8,
  PciSubordinateBusShift = 16,
};
enum : uint8_t {
  PciHeaderMultiFunction = 0x80,
  PciHeaderLayoutBridge = 0x01,  // PCI-to-PCI bridge
  PciBaseClassBridge = 0x06,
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

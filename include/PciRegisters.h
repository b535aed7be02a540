// Configuration header registers of a PCI function (PCI Local Bus
// Specification; PCI-to-PCI Bridge Architecture Specification for the type 1
// header), each register followed by its fields, and the standard
// capability list that starts in the header. Offsets are from the start of
// the function's configuration space.
#ifndef RESUME_INCLUDE_PCI_REGISTERS_H_
#define RESUME_INCLUDE_PCI_REGISTERS_H_

#include <stdint.h>

enum : uint32_t { PciVendorIdOffset = 0x00 };  // 16 bits
enum : uint16_t { PciVendorIdNone = 0xFFFF };  // what a function that does not answer reads

enum : uint32_t { PciDeviceIdOffset = 0x02 };  // 16 bits

enum : uint32_t { PciCommandOffset = 0x04 };  // 16 bits
enum : uint16_t {
  PciCommandMemorySpace = 0x0002,
  PciCommandBusMaster = 0x0004,
};

enum : uint32_t { PciStatusOffset = 0x06 };  // 16 bits
enum : uint16_t { PciStatusCapabilitiesList = 0x0010 };

// Revision ID (7:0) and Class Code (31:8), read as one dword or by byte.
enum : uint32_t {
  PciClassRevisionOffset = 0x08,
  PciRevisionIdOffset = 0x08,
  PciProgInterfaceOffset = 0x09,
  PciSubClassOffset = 0x0A,
  PciBaseClassOffset = 0x0B,
  PciClassCodeShift = 16,  // base class and sub-class: bits 31:16 of the dword
};
// The Class Code as one 24-bit number: base class 23:16, sub-class 15:8,
// programming interface 7:0.
enum : uint32_t {
  PciClassCodeBaseClassShift = 16,
  PciClassCodeSubClassShift = 8,
};
// Class codes (PCI Code and ID Assignment Specification).
enum : uint8_t {
  PciBaseClassMultimedia = 0x04,
  PciSubClassHdAudio = 0x03,  // of the multimedia devices
  PciBaseClassBridge = 0x06,
  PciBaseClassSystemPeripheral = 0x08,
  PciSubClassInterruptController = 0x00,  // of the system peripherals
  PciProgInterfaceIoApic = 0x10,
  PciProgInterfaceIoxApic = 0x20,
};
enum : uint32_t { PciClassHdAudio = 0x0403 };  // base class and sub-class: multimedia, HD Audio

enum : uint32_t { PciHeaderTypeOffset = 0x0E };  // 8 bits
enum : uint8_t {
  PciHeaderLayoutMask = 0x7F,
  PciHeaderLayoutBridge = 0x01,   // PCI-to-PCI bridge (type 1)
  PciHeaderLayoutCardBus = 0x02,  // CardBus bridge (type 2)
  PciHeaderMultiFunction = 0x80,
};

// Base Address Register 0 (type 0 header), and the upper half of a 64-bit one.
enum : uint32_t {
  PciBar0Offset = 0x10,
  PciBar0UpperOffset = 0x14,
  PciBarIoSpace = 0x1,
  PciBarMemoryTypeMask = 0x6,
  PciBarMemoryType64 = 0x4,
  PciBarMemoryBaseMask = 0xFFFFFFF0u,
};

enum : uint32_t { PciCardBusCapabilitiesPointerOffset = 0x14 };  // type 2 header, 8 bits

// Bus Number register of a type 1 header: primary 7:0, secondary 15:8,
// subordinate 23:16; bits 31:24 are the Secondary Latency Timer.
enum : uint32_t {
  PciBusNumbersOffset = 0x18,
  PciSecondaryBusShift = 8,
  PciSubordinateBusShift = 16,
  PciBusNumbersKeepLatencyTimer = 0xFF000000u,
  PciBusNumbersKeepPrimaryAndLatencyTimer = 0xFF0000FFu,
};

enum : uint32_t { PciCapabilitiesPointerOffset = 0x34 };  // types 0 and 1, 8 bits
enum : uint8_t { PciCapabilityPointerMask = 0xFC };       // bits 1:0 are reserved

// Standard capability header: ID byte, then next-pointer byte.
enum : uint32_t {
  PciCapabilityIdOffset = 0x00,
  PciCapabilityNextOffset = 0x01,
};
// Capability IDs (PCI Code and ID Assignment Specification).
enum : uint8_t { PciExpressCapabilityId = 0x10 };

#endif  // RESUME_INCLUDE_PCI_REGISTERS_H_

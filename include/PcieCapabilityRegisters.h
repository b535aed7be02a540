// Registers of the PCI Express Capability structure (PCI Express Base
// Specification), as offsets from the capability's header, each register
// followed by the fields the module uses.
#ifndef RESUME_INCLUDE_PCIE_CAPABILITY_REGISTERS_H_
#define RESUME_INCLUDE_PCIE_CAPABILITY_REGISTERS_H_

#include <stdint.h>

// ASPM Support and ASPM Control share one encoding: bit 0 L0s, bit 1 L1.
enum : uint16_t {
  PcieAspmL0s = 0x1,
  PcieAspmL1 = 0x2,
  PcieAspmL0sAndL1 = 0x3,
};
// Max_Payload_Size Supported and Max_Payload_Size share one 3-bit encoding.
enum : uint16_t { PcieMaxPayloadEncodingMask = 0x0007 };
// L0s and L1 exit and acceptable latencies share one 3-bit encoding.
enum : uint32_t { PcieLatencyCodeMask = 0x7 };

// PCI Express Capabilities: bits 7:4 Device/Port Type (4 = Root Port of a
// Root Complex).
enum : uint32_t { PcieCapabilitiesOffset = 0x02 };  // 16 bits
enum : uint16_t {
  PcieCapabilitiesPortTypeShift = 4,
  PcieCapabilitiesPortTypeMask = 0xF,
  PciePortTypeRootPort = 0x4,
};

enum : uint32_t { PcieDeviceCapabilitiesOffset = 0x04 };  // 32 bits
enum : uint32_t {
  PcieDeviceCapabilitiesMaxPayloadSupportedMask = 0x00000007u,
  PcieDeviceCapabilitiesL0sAcceptableShift = 6,
  PcieDeviceCapabilitiesL1AcceptableShift = 9,
  PcieDeviceCapabilitiesRoleBasedErrors = 1u << 15,
};

enum : uint32_t { PcieDeviceControlOffset = 0x08 };  // 16 bits
enum : uint16_t {
  PcieDeviceControlMaxPayloadSizeShift = 5,
  PcieDeviceControlMaxPayloadSizeKeep = 0xFF1F,  // bits 7:5 Max_Payload_Size
};

enum : uint32_t { PcieLinkCapabilitiesOffset = 0x0C };  // 32 bits
enum : uint32_t {
  PcieLinkCapabilitiesAspmSupportShift = 10,  // bits 11:10
  PcieLinkCapabilitiesAspmSupportMask = 0x3,
  PcieLinkCapabilitiesL0sExitShift = 12,
  PcieLinkCapabilitiesL1ExitShift = 15,
  PcieLinkCapabilitiesClockPowerManagement = 1u << 18,
};

enum : uint32_t { PcieLinkControlOffset = 0x10 };  // 16 bits; 8-bit accesses reach its low byte
enum : uint16_t {
  PcieLinkControlAspmControlMask = 0x0003,
  PcieLinkControlAspmKeep = (uint16_t)~PcieLinkControlAspmControlMask,
  PcieLinkControlRetrainLink = 0x0020,
  PcieLinkControlCommonClockConfiguration = 0x0040,
  PcieLinkControlExtendedSynch = 0x0080,
  PcieLinkControlEnableClockPm = 0x0100,
};

enum : uint32_t { PcieLinkStatusOffset = 0x12 };  // 16 bits
enum : uint16_t {
  PcieLinkStatusLinkTraining = 0x0800,
  PcieLinkStatusSlotClockConfiguration = 0x1000,
};

enum : uint32_t { PcieSlotCapabilitiesOffset = 0x14 };  // 32 bits; 8-bit accesses reach its low byte
enum : uint8_t { PcieSlotCapabilitiesHotPlugCapable = 0x40 };

enum : uint32_t { PcieSlotStatusOffset = 0x1A };  // 16 bits
enum : uint16_t { PcieSlotStatusPresenceDetectState = 0x0040 };

enum : uint32_t { PcieDeviceCapabilities2Offset = 0x24 };  // 32 bits
enum : uint32_t {
  PcieDeviceCapabilities2LtrSupported = 1u << 11,
  PcieDeviceCapabilities2ObffWakeSupported = 1u << 19,
};

enum : uint32_t { PcieDeviceControl2Offset = 0x28 };  // 16 bits
enum : uint16_t {
  PcieDeviceControl2LtrEnable = 0x0400,
  PcieDeviceControl2ObffEnableWake = 0x6000,  // OBFF Enable = 11b, WAKE# signalling
};

#endif  // RESUME_INCLUDE_PCIE_CAPABILITY_REGISTERS_H_

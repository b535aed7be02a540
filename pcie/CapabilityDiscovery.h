// Location of a function's capability structures: the standard list in the
// first 256 bytes of configuration space (PCI Local Bus Specification) and
// the extended list from offset 0x100 (PCI Express Base Specification).
// Both lookups return the offset of the capability's header within the
// function's configuration space, or 0 when the function has none; the
// caller adds it to the function's configuration address.
#ifndef RESUME_PCIE_CAPABILITY_DISCOVERY_H_
#define RESUME_PCIE_CAPABILITY_DISCOVERY_H_

#include <stdint.h>

// Header registers that lead to the standard list.
enum : uint32_t {
  PciHeaderTypeOffset = 0x0E,
  PciCapabilitiesPointerOffset = 0x34,
  PciCardBusCapabilitiesPointerOffset = 0x14,  // header layout 2
};
enum : uint8_t {
  PciHeaderLayoutMask = 0x7F,  // bit 7 is the multi-function flag
  PciHeaderLayoutCardBus = 2,
  PciCapabilityPointerMask = 0xFC,  // the two low bits of a pointer are reserved
};

// Standard capability header: ID byte, then next-pointer byte.
enum : uint32_t {
  PciCapabilityIdOffset = 0x00,
  PciCapabilityNextOffset = 0x01,
};

// Extended capability header: 16-bit ID, then version (3:0) and next
// offset (15:4) in the upper 16 bits.
enum : uint32_t {
  PcieExtendedCapabilityIdOffset = 0x00,
  PcieExtendedCapabilityNextOffset = 0x02,
  PcieFirstExtendedCapabilityOffset = 0x100,
};
enum : uint16_t {
  PcieExtendedCapabilityNextShift = 4,
  PcieExtendedCapabilityNextMask = 0xFFC,  // after the shift
};

// Capability IDs (PCI Code and ID Assignment Specification).
enum : uint8_t {
  PciExpressCapabilityId = 0x10,
};
enum : uint16_t {
  VirtualChannelCapabilityId = 0x0002,
  LatencyToleranceReportingCapabilityId = 0x0018,
  L1PmSubstatesCapabilityId = 0x001E,
};

// PCI Express Capability registers, relative to the capability.
enum : uint32_t {
  PcieCapabilitiesRegisterOffset = 0x02,
  PcieDeviceCapabilitiesOffset = 0x04,
  PcieDeviceControlOffset = 0x08,
  PcieDeviceStatusOffset = 0x0A,
  PcieLinkCapabilitiesOffset = 0x0C,
  PcieLinkControlOffset = 0x10,
  PcieLinkStatusOffset = 0x12,
  PcieSlotCapabilitiesOffset = 0x14,
  PcieSlotControlOffset = 0x18,
  PcieSlotStatusOffset = 0x1A,
  PcieRootControlOffset = 0x1C,
  PcieDeviceCapabilities2Offset = 0x24,
  PcieDeviceControl2Offset = 0x28,
};

// Fields that several operations share.
enum : uint32_t {
  PcieLinkCapabilitiesAspmSupportShift = 10,  // bits 11:10: bit 0 L0s, bit 1 L1
  PcieLinkCapabilitiesAspmSupportMask = 0x3,
  PcieDeviceCapabilities2LtrSupported = 1u << 11,
  PcieDeviceCapabilities2ObffWakeSupported = 1u << 19,
};
enum : uint16_t {
  PcieLinkControlAspmControlMask = 0x0003,
  PcieLinkControlAspmKeep = (uint16_t)~PcieLinkControlAspmControlMask,
  PcieAspmL0s = 0x1,  // ASPM Support and ASPM Control: bit 0 L0s, bit 1 L1
  PcieAspmL1 = 0x2,
  PcieAspmL0sAndL1 = 0x3,
  PcieSlotStatusPresenceDetectState = 0x0040,
  PcieDeviceControl2LtrEnable = 0x0400,
  PcieDeviceControl2ObffEnableWake = 0x6000,  // OBFF Enable = 11b, WAKE# signalling
};

// Virtual Channel capability registers.
enum : uint32_t {
  VcResource0ControlOffset = 0x14,  // bits 7:0 TC/VC Map
};

// Latency Tolerance Reporting capability registers.
enum : uint32_t {
  LtrMaxSnoopLatencyOffset = 0x04,
  LtrMaxNoSnoopLatencyOffset = 0x06,
};

// L1 PM Substates capability registers.
enum : uint32_t {
  L1ssCapabilitiesOffset = 0x04,
  L1ssControl1Offset = 0x08,
  L1ssControl2Offset = 0x0C,
};
// L1 PM Substates Capabilities fields, and the Control 1 / Control 2 fields
// that root port and functions below it receive alike.
enum : uint32_t {
  L1ssCommonModeRestoreShift = 8,  // Port Common_Mode_Restore_Time, 15:8
  L1ssTPowerOnScaleShift = 16,     // Port T_POWER_ON Scale, 17:16
  L1ssTPowerOnScaleMask = 0x3,
  L1ssTPowerOnValueShift = 19,  // Port T_POWER_ON Value, 23:19
  L1ssTPowerOnValueMask = 0x1F,
  L1ssByteMask = 0xFF,
  Control2TPowerOnValueShift = 3,
  Control1ThresholdKeep = 0x1C00FFFFu,
  Control1Threshold = 0x40A00000u,  // LTR_L1.2_THRESHOLD 160 x 1024 ns
  Control1EnablesKeep = 0xFFFFFFE0u,
};

// A list cannot hold more distinct entries than there are dword-aligned
// positions for a header: 0x04..0xFC in the standard list, 0x004..0xFFC in
// the extended list. A walk that has visited that many entries without
// reaching the end is going round a cycle.
enum : uint32_t {
  MaxStandardCapabilityPositions = 63,
  MaxExtendedCapabilityPositions = 1023,
};

// Bytes from an extended capability's header to the end of the last
// register this module uses in it.
enum : uint32_t {
  PcieExtendedConfigSpaceSize = 0x1000,
  VcRegistersUsed = VcResource0ControlOffset + 4,
  LtrRegistersUsed = LtrMaxNoSnoopLatencyOffset + 2,
  L1ssRegistersUsed = L1ssControl2Offset + 4,
};

// A list may place a header so near the end of the 4 KiB space (0xFFC, say)
// that the registers behind it would fall into the next function's space;
// such a capability, or none (Offset 0), has no registers to use.
inline bool ExtendedCapabilityRegistersFit(uint32_t Offset, uint32_t RegistersUsed) {
  return Offset != 0 && Offset + RegistersUsed <= PcieExtendedConfigSpaceSize;
}

// Offset (0x04..0xFC) of the first capability with CapabilityId in list
// order, or 0.
uint8_t FindCapability(uint8_t Bus, uint8_t Device, uint8_t Function, uint8_t CapabilityId);

// Offset (up to 0xFFC) of the first extended capability with CapabilityId
// in list order, or 0.
uint16_t FindExtendedCapability(uint8_t Bus, uint8_t Device, uint8_t Function, uint16_t CapabilityId);

#endif  // RESUME_PCIE_CAPABILITY_DISCOVERY_H_

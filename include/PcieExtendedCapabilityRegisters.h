// PCI Express extended capabilities (PCI Express Base Specification): the
// extended capability header from offset 0x100 of configuration space, and
// the Virtual Channel, Latency Tolerance Reporting and L1 PM Substates
// registers as offsets from their capability's header, each register
// followed by its fields.
#ifndef RESUME_INCLUDE_PCIE_EXTENDED_CAPABILITY_REGISTERS_H_
#define RESUME_INCLUDE_PCIE_EXTENDED_CAPABILITY_REGISTERS_H_

#include <stdint.h>

enum : uint32_t {
  PcieFirstExtendedCapabilityOffset = 0x100,
  PcieExtendedConfigSpaceSize = 0x1000,
};

// Extended capability header: 16-bit ID, then version (3:0) and next
// offset (15:4) in the upper 16 bits.
enum : uint32_t {
  PcieExtendedCapabilityIdOffset = 0x00,
  PcieExtendedCapabilityNextOffset = 0x02,
};
enum : uint16_t {
  PcieExtendedCapabilityNextShift = 4,
  PcieExtendedCapabilityNextMask = 0xFFC,  // after the shift
};
// Extended capability IDs (PCI Code and ID Assignment Specification).
enum : uint16_t {
  VirtualChannelCapabilityId = 0x0002,
  LatencyToleranceReportingCapabilityId = 0x0018,
  L1PmSubstatesCapabilityId = 0x001E,
};

// Virtual Channel: VC Resource Control of VC0, bits 7:0 the TC/VC Map.
enum : uint32_t { VcResource0ControlOffset = 0x14 };
enum : uint8_t {
  VcTcVcMapKeepUpperClasses = 0xF0,
  VcTcVcMapTc0 = 0x01,  // hardwired into VC0's map
  VcTrafficClassMask = 0x07,
};

// Latency Tolerance Reporting: Max Snoop and Max No-Snoop Latency, 16 bits
// each, in the LTR latency encoding; bits 15:13 reserved.
enum : uint32_t {
  LtrMaxSnoopLatencyOffset = 0x04,
  LtrMaxNoSnoopLatencyOffset = 0x06,
};
enum : uint16_t { LtrMaxLatencyKeep = 0xE000 };

enum : uint32_t { L1ssCapabilitiesOffset = 0x04 };
enum : uint32_t {
  L1ssAllSupported = 0x1F,         // bits 4:0: PCI-PM L1.2/L1.1, ASPM L1.2/L1.1, L1 PM Substates
  L1ssCommonModeRestoreShift = 8,  // Port Common_Mode_Restore_Time, 15:8
  L1ssByteMask = 0xFF,
  L1ssTPowerOnScaleShift = 16,  // Port T_POWER_ON Scale, 17:16
  L1ssTPowerOnScaleMask = 0x3,
  L1ssTPowerOnValueShift = 19,  // Port T_POWER_ON Value, 23:19
  L1ssTPowerOnValueMask = 0x1F,
};

enum : uint32_t { L1ssControl1Offset = 0x08 };
enum : uint32_t {
  L1ssControl1PciPmL12Enable = 1u << 0,
  L1ssControl1PciPmL11Enable = 1u << 1,
  L1ssControl1AspmL12Enable = 1u << 2,
  L1ssControl1AspmL11Enable = 1u << 3,
  L1ssControl1EnablesKeep = 0xFFFFFFE0u,            // bits 4:0 the enables
  L1ssControl1CommonModeRestoreKeep = 0xFFFF00FFu,  // bits 15:8 Common_Mode_Restore_Time
  L1ssControl1ThresholdKeep = 0x1C00FFFFu,          // bits 31:29 scale, 25:16 value
  L1ssControl1Threshold = 0x40A00000u,              // LTR_L1.2_THRESHOLD 160 x 1024 ns
};

enum : uint32_t { L1ssControl2Offset = 0x0C };
enum : uint32_t {
  L1ssControl2TPowerOnScaleKeep = 0xFFFFFFFCu,  // bits 1:0 T_POWER_ON Scale
  L1ssControl2TPowerOnValueShift = 3,           // bits 7:3 T_POWER_ON Value
  L1ssControl2TPowerOnValueKeep = 0xFFFFFF07u,
  L1ssControl2TPowerOnKeep = 0xFFFFFF04u,  // both: bits 7:3 and 1:0
};

#endif  // RESUME_INCLUDE_PCIE_EXTENDED_CAPABILITY_REGISTERS_H_

#include "sim/RegisterTable.h"

#include "sim/Capabilities.h"

namespace sim {

namespace {
using C = FieldCoding;
using W = When;

// --- header bits --------------------------------------------------------------
constexpr Field kCommandIoSpace{0, 1}, kCommandMemorySpace{1, 1}, kCommandBusMaster{2, 1},
    kCommandParityErrorResponse{6, 1}, kCommandSerrEnable{8, 1}, kCommandInterruptDisable{10, 1};
// Status: Master Data Parity Error (8), Signaled/Received Target Abort,
// Received Master Abort, Signaled System Error, Detected Parity Error (15:11).
constexpr uint32_t kStatusErrorBits = 0xF900;
constexpr uint32_t kWholeByte = 0xFF;
constexpr uint32_t kAllBusNumbers = pci::busnumbers::Primary.Mask() | pci::busnumbers::Secondary.Mask() |
                                    pci::busnumbers::Subordinate.Mask() | pci::busnumbers::SecondaryLatencyTimer.Mask();
constexpr uint32_t kIoBaseLimitAddress = 0xF0;        // address bits 15:12; bits 3:0 give the decode width
constexpr uint32_t kMemoryBaseLimitAddress = 0xFFF0;  // address bits 31:20
constexpr uint32_t kBridgeControlBits = 0x0FFF;

// --- PCI Express capability bits ------------------------------------------------
constexpr uint32_t kDeviceControlBelowBit15 = 0x7FFF;  // error enables ... Max_Read_Request_Size
constexpr uint32_t kDeviceControlBit15 = 0x8000;       // Bridge Configuration Retry Enable / Initiate FLR
// Relaxed ordering and no snoop enabled, 512-byte read requests.
constexpr uint32_t kDeviceControlTypical = 0x2810;
constexpr uint32_t kDeviceStatusErrorsDetected = 0x000F;
constexpr uint32_t kLinkControlAspmControl = pcie::linkctl::AspmControl.Mask(),
                   kLinkControlReadCompletionBoundary = 0x0008,
                   kLinkControlLinkDisable = pcie::linkctl::LinkDisable.Mask(),
                   kLinkControlRetrainLink = pcie::linkctl::RetrainLink.Mask(),
                   kLinkControlCommonClock = pcie::linkctl::CommonClock.Mask(),
                   kLinkControlExtendedSynch = pcie::linkctl::ExtendedSynch.Mask(),
                   kLinkControlClockPm = pcie::linkctl::ClockPm.Mask(), kLinkControlAutonomousWidthDisable = 0x0200,
                   kLinkControlBandwidthInterruptEnables = 0x0C00;
constexpr uint32_t kLinkStatusBandwidthStatus = 0xC000;
// Event enables, indicators, power controller, data link layer state
// changed enable, auto slot power limit disable.
constexpr uint32_t kSlotControlSoftwareBits = 0x37FF;
constexpr uint32_t kSlotControlInterlockControl = 0x0800;
// Attention button, power fault, MRL sensor changed, presence detect
// changed, command completed, data link layer state changed.
constexpr uint32_t kSlotStatusEvents = 0x011F;
constexpr uint32_t kRootControlEnables = 0x001F;  // error enables, CRS software visibility
constexpr uint32_t kRootStatusPmeStatus = 0x00010000;
constexpr uint32_t kDeviceControl2CompletionTimeoutValue = pcie::devctl2::CompletionTimeoutValue.Mask();
constexpr uint32_t kDeviceControl2CompletionTimeoutDisable = pcie::devctl2::CompletionTimeoutDisable.Mask();
constexpr uint32_t kDeviceControl2AriForwarding = pcie::devctl2::AriForwarding.Mask();
constexpr uint32_t kDeviceControl2LtrEnable = pcie::devctl2::LtrEnable.Mask();
constexpr uint32_t kDeviceControl2ObffEnable = pcie::devctl2::ObffEnable.Mask();
// Target link speed, enter compliance, hardware autonomous speed disable,
// transmit margin, modified compliance, compliance SOS and preset.
constexpr uint32_t kLinkControl2SoftwareBits = 0xFFBF;

// --- power management ------------------------------------------------------------
constexpr uint32_t kPmcsrPowerState = pm::pmcsr::PowerState.Mask(), kPmcsrPmeEnable = pm::pmcsr::PmeEnable.Mask(),
                   kPmcsrPmeStatus = pm::pmcsr::PmeStatus.Mask();

// --- virtual channel -------------------------------------------------------------
constexpr uint32_t kPortVcControlArbitrationSelect = 0x000E, kPortVcControlLoadTable = 0x0001;
// TC/VC Map bits 7:1 (TC0 always maps to VC0), Port Arbitration Select 19:17.
constexpr uint32_t kVcResourceControlMapAndArbitration = 0x000E00FEu;
constexpr uint32_t kVcResourceControlLoadTable = 0x00010000u;
constexpr uint32_t kVcResourceControlIdAndEnable =
    vc::resctl::VcId.Mask() | vc::resctl::VcEnable.Mask();  // fixed in VC0

// --- latency tolerance reporting -------------------------------------------------
constexpr uint32_t kLatencyValueAndScale = ltr::latency::Value.Mask() | ltr::latency::Scale.Mask();

// --- L1 PM Substates -------------------------------------------------------------
constexpr uint32_t kControl1Enables = l1ss::ctl1::PciPmL12Enable.Mask() | l1ss::ctl1::PciPmL11Enable.Mask() |
                                      l1ss::ctl1::AspmL12Enable.Mask() | l1ss::ctl1::AspmL11Enable.Mask();
constexpr uint32_t kControl1CommonModeRestoreTime = l1ss::ctl1::CommonModeRestoreTime.Mask();
constexpr uint32_t kControl1Threshold = l1ss::ctl1::LtrThresholdValue.Mask() | l1ss::ctl1::LtrThresholdScale.Mask();
constexpr uint32_t kControl1LinkActivation = 0x00000030u;
constexpr uint32_t kControl2TPowerOn = l1ss::ctl2::TPowerOnScale.Mask() | l1ss::ctl2::TPowerOnValue.Mask();
constexpr uint32_t kStatusLinkActivationInterrupt = 0x1;

}  // namespace

const RegisterDesc* FindRegister(const RegisterTable& table, uint16_t offset) {
  for (const RegisterDesc& r : table) {
    if (r.offset == offset) return &r;
  }
  return nullptr;
}

const RegisterDesc* RegisterHolding(const RegisterTable& table, uint32_t offset) {
  for (const RegisterDesc& r : table) {
    if (offset >= r.offset && offset < r.offset + r.widthBits / 8u) return &r;
  }
  return nullptr;
}

const RegisterTable& PciCommonHeaderRegisters() {
  static const RegisterTable kTable = {
      {pci::VendorId, 16, "Vendor ID", {}, 0, {{W::Always}}},
      {pci::DeviceId, 16, "Device ID", {}, 0, {{W::Always}}},
      {pci::Command,
       16,
       "Command",
       {{"I/O Space Enable", kCommandIoSpace, C::Flag},
        {"Memory Space Enable", kCommandMemorySpace, C::Flag},
        {"Bus Master Enable", kCommandBusMaster, C::Flag},
        {"SERR# Enable", kCommandSerrEnable, C::Flag},
        {"Interrupt Disable", kCommandInterruptDisable, C::Flag}},
       0,
       {{W::Always, kCommandIoSpace.Mask() | kCommandMemorySpace.Mask() | kCommandBusMaster.Mask() |
                        kCommandParityErrorResponse.Mask() | kCommandSerrEnable.Mask() |
                        kCommandInterruptDisable.Mask()}}},
      {pci::Status, 16, "Status", {}, 0, {{W::Always, 0, kStatusErrorBits}}},
      {pci::ClassRevision, 8, "Revision ID", {}, 0, {{W::Always}}},
      {0x09, 8, "Programming Interface", {}, 0, {{W::Always}}},
      {0x0A, 8, "Sub-Class Code", {}, 0, {{W::Always}}},
      {0x0B, 8, "Base Class Code", {}, 0, {{W::Always}}},
      {pci::CacheLineSize, 8, "Cache Line Size", {}, 0, {{W::Always, kWholeByte}}},
      {0x0D, 8, "Latency Timer", {}},
      {pci::HeaderType, 8, "Header Type", {}, 0, {{W::Always}}},
      {0x0F, 8, "BIST", {}},
      {pci::CapabilitiesPointer, 8, "Capabilities Pointer", {}},
      {pci::InterruptLine, 8, "Interrupt Line", {}, 0, {{W::Always, kWholeByte}}},
      {0x3D, 8, "Interrupt Pin", {}},
  };
  return kTable;
}

const RegisterTable& PciType0HeaderRegisters() {
  static const RegisterTable kTable = {
      {0x10, 32, "Base Address 0", {}},
      {0x14, 32, "Base Address 1", {}},
      {0x18, 32, "Base Address 2", {}},
      {0x1C, 32, "Base Address 3", {}},
      {0x20, 32, "Base Address 4", {}},
      {0x24, 32, "Base Address 5", {}},
      {0x28, 32, "CardBus CIS Pointer", {}},
      {0x2C, 16, "Subsystem Vendor ID", {}},
      {0x2E, 16, "Subsystem ID", {}},
      {0x30, 32, "Expansion ROM Base Address", {}},
      {0x3E, 8, "Min_Gnt", {}},
      {0x3F, 8, "Max_Lat", {}},
  };
  return kTable;
}

const RegisterTable& PciBridgeHeaderRegisters() {
  static const RegisterTable kTable = {
      {0x10, 32, "Base Address 0", {}},
      {0x14, 32, "Base Address 1", {}},
      {pci::PrimaryBus,
       32,
       "Bus Numbers",
       {{"Primary Bus Number", pci::busnumbers::Primary, C::Number},
        {"Secondary Bus Number", pci::busnumbers::Secondary, C::Number},
        {"Subordinate Bus Number", pci::busnumbers::Subordinate, C::Number},
        {"Secondary Latency Timer", pci::busnumbers::SecondaryLatencyTimer, C::Number}},
       0,
       {{W::Always, kAllBusNumbers}}},
      {0x1C, 8, "I/O Base", {}, 0, {{W::Always, kIoBaseLimitAddress}}},
      {0x1D, 8, "I/O Limit", {}, 0, {{W::Always, kIoBaseLimitAddress}}},
      {0x1E, 16, "Secondary Status", {}, 0, {{W::Always, 0, kStatusErrorBits}}},
      {0x20, 16, "Memory Base", {}, 0, {{W::Always, kMemoryBaseLimitAddress}}},
      {0x22, 16, "Memory Limit", {}, 0, {{W::Always, kMemoryBaseLimitAddress}}},
      {0x24, 16, "Prefetchable Memory Base", {}, 0, {{W::Always, kMemoryBaseLimitAddress}}},
      {0x26, 16, "Prefetchable Memory Limit", {}, 0, {{W::Always, kMemoryBaseLimitAddress}}},
      {0x28, 32, "Prefetchable Base Upper 32 Bits", {}},
      {0x2C, 32, "Prefetchable Limit Upper 32 Bits", {}},
      {0x30, 16, "I/O Base Upper 16 Bits", {}},
      {0x32, 16, "I/O Limit Upper 16 Bits", {}},
      {0x38, 32, "Expansion ROM Base Address", {}},
      {pci::BridgeControl, 16, "Bridge Control", {}, 0, {{W::Always, kBridgeControlBits}}},
  };
  return kTable;
}

const RegisterTable& PciExpressCapabilityRegisters() {
  static const RegisterTable kTable = {
      {0x00, 16, "PCI Express Capability List", {}},
      {pcie::CapabilitiesRegister, 16, "PCI Express Capabilities", {}, 0, {{W::Always}}},
      {pcie::DeviceCapabilities, 32, "Device Capabilities", {}, 0, {{W::Always}}},
      // Bit 15 is Bridge Configuration Retry Enable in a PCI Express to PCI
      // bridge and Initiate Function Level Reset (reads 0) in a function
      // that supports it.
      {pcie::DeviceControl,
       16,
       "Device Control",
       {{"Max_Payload_Size", pcie::devctl::MaxPayloadSize, C::Payload},
        {"Max_Read_Request_Size", pcie::devctl::MaxReadRequestSize, C::Payload},
        {"Enable Relaxed Ordering", pcie::devctl::RelaxedOrdering, C::Flag},
        {"Enable No Snoop", pcie::devctl::NoSnoop, C::Flag}},
       kDeviceControlTypical,
       {{W::Always, kDeviceControlBelowBit15},
        {W::PcieToPciBridge, kDeviceControlBit15},
        {W::FunctionLevelReset, 0, 0, kDeviceControlBit15}}},
      {pcie::DeviceStatus, 16, "Device Status", {}, 0, {{W::Always, 0, kDeviceStatusErrorsDetected}}},
      {pcie::LinkCapabilities, 32, "Link Capabilities", {}, 0, {{W::Always}}},
      // Link Disable, the bandwidth interrupt enables and Retrain Link (which
      // starts training and reads 0) belong to downstream ports; Enable
      // Clock Power Management exists only upstream, where Link
      // Capabilities reports Clock Power Management; Read Completion
      // Boundary is set by software in endpoints and bridges, hardwired in
      // a root port and reserved in switch ports.
      {pcie::LinkControl,
       16,
       "Link Control",
       {{"ASPM Control", pcie::linkctl::AspmControl, C::Aspm},
        {"Link Disable", pcie::linkctl::LinkDisable, C::Flag},
        {"Retrain Link", pcie::linkctl::RetrainLink, C::Flag},
        {"Common Clock Configuration", pcie::linkctl::CommonClock, C::Flag},
        {"Extended Synch", pcie::linkctl::ExtendedSynch, C::Flag},
        {"Enable Clock Power Management", pcie::linkctl::ClockPm, C::Flag}},
       0,
       {{W::Always, kLinkControlAspmControl | kLinkControlCommonClock | kLinkControlExtendedSynch |
                        kLinkControlAutonomousWidthDisable},
        {W::NotSwitchOrRootPort, kLinkControlReadCompletionBoundary},
        {W::DownstreamPort, kLinkControlLinkDisable | kLinkControlBandwidthInterruptEnables, 0,
         kLinkControlRetrainLink},
        {W::UpstreamClockPm, kLinkControlClockPm}}},
      {pcie::LinkStatus, 16, "Link Status", {}, 0, {{W::DownstreamPort, 0, kLinkStatusBandwidthStatus}}},
      // Slot registers exist only where a slot is implemented; otherwise
      // they are reserved and read as they were placed.
      {pcie::SlotCapabilities, 32, "Slot Capabilities", {}, 0, {{W::Always}}},
      {pcie::SlotControl,
       16,
       "Slot Control",
       {},
       0,
       {{W::SlotImplemented, kSlotControlSoftwareBits, 0, kSlotControlInterlockControl}}},
      {pcie::SlotStatus, 16, "Slot Status", {}, 0, {{W::SlotImplemented, 0, kSlotStatusEvents}}},
      {pcie::RootControl, 16, "Root Control", {}, 0, {{W::RootPort, kRootControlEnables}}},
      {pcie::RootCapabilities, 16, "Root Capabilities", {}, 0, {{W::Always}}},
      {pcie::RootStatus, 32, "Root Status", {}, 0, {{W::RootPort, 0, kRootStatusPmeStatus}}},
      {pcie::DeviceCapabilities2, 32, "Device Capabilities 2", {}, 0, {{W::Always}}},
      // Each enable is hardwired to 0 where its feature is not supported;
      // LTR and OBFF enables are RsvdP in the functions of a multi-function
      // device other than function 0.
      {pcie::DeviceControl2,
       16,
       "Device Control 2",
       {{"Completion Timeout Value", pcie::devctl2::CompletionTimeoutValue, C::Number},
        {"LTR Mechanism Enable", pcie::devctl2::LtrEnable, C::Flag},
        {"OBFF Enable", pcie::devctl2::ObffEnable, C::ObffEnable}},
       0,
       {{W::CompletionTimeoutRanges, kDeviceControl2CompletionTimeoutValue},
        {W::CompletionTimeoutDisable, kDeviceControl2CompletionTimeoutDisable},
        {W::AriForwarding, kDeviceControl2AriForwarding},
        {W::LtrMechanism, kDeviceControl2LtrEnable},
        {W::Obff, kDeviceControl2ObffEnable}}},
      {pcie::DeviceStatus2, 16, "Device Status 2", {}, 0, {{W::Always}}},
      {pcie::LinkCapabilities2, 32, "Link Capabilities 2", {}, 0, {{W::Always}}},
      {pcie::LinkControl2, 16, "Link Control 2", {}, 0, {{W::Always, kLinkControl2SoftwareBits}}},
      {pcie::LinkStatus2, 16, "Link Status 2", {}, 0, {{W::Always}}},
      {pcie::SlotCapabilities2, 32, "Slot Capabilities 2", {}, 0, {{W::Always}}},
      {pcie::SlotControl2, 16, "Slot Control 2", {}, 0, {{W::Always}}},
      {pcie::SlotStatus2, 16, "Slot Status 2", {}, 0, {{W::Always}}},
  };
  return kTable;
}

const RegisterTable& PowerManagementCapabilityRegisters() {
  static const RegisterTable kTable = {
      {0x00, 16, "Power Management Capability List", {}},
      {pm::Capabilities, 16, "Power Management Capabilities", {}, 0, {{W::Always}}},
      {pm::ControlStatus,
       16,
       "Power Management Control/Status",
       {},
       0,
       {{W::Always, kPmcsrPowerState | kPmcsrPmeEnable, kPmcsrPmeStatus}}},
      {0x06, 16, "Power Management Bridge Extensions/Data", {}, 0, {{W::Always}}},
  };
  return kTable;
}

const RegisterTable& MsiCapabilityRegisters() {
  static const RegisterTable kTable = {{0x00, 16, "MSI Capability List", {}}, {0x02, 16, "MSI Message Control", {}}};
  return kTable;
}

const RegisterTable& MsiXCapabilityRegisters() {
  static const RegisterTable kTable = {{0x00, 16, "MSI-X Capability List", {}},
                                       {0x02, 16, "MSI-X Message Control", {}}};
  return kTable;
}

const RegisterTable& SubsystemVendorCapabilityRegisters() {
  static const RegisterTable kTable = {{0x00, 16, "Subsystem ID Capability List", {}},
                                       {0x04, 32, "Subsystem Vendor ID/Subsystem ID", {}}};
  return kTable;
}

const RegisterTable& VendorSpecificCapabilityRegisters() {
  static const RegisterTable kTable = {{0x00, 16, "Vendor-Specific Capability List", {}}};
  return kTable;
}

const RegisterTable& AdvancedErrorReportingRegisters() {
  static const RegisterTable kTable = {
      {0x00, 32, "Advanced Error Reporting Extended Capability Header", {}},
      {0x04, 32, "Uncorrectable Error Status", {}},
      {0x08, 32, "Uncorrectable Error Mask", {}},
      {0x0C, 32, "Uncorrectable Error Severity", {}},
      {0x10, 32, "Correctable Error Status", {}},
      {0x14, 32, "Correctable Error Mask", {}},
  };
  return kTable;
}

const RegisterTable& VirtualChannelPortRegisters() {
  static const RegisterTable kTable = {
      {0x00, 32, "Virtual Channel Extended Capability Header", {}},
      {vc::PortCapability1, 32, "Port VC Capability 1", {}, 0, {{W::Always}}},  // Extended VC Count 2:0
      {vc::PortCapability2, 32, "Port VC Capability 2", {}, 0, {{W::Always}}},
      // VC Arbitration Select (3:1); Load VC Arbitration Table (0) reads 0.
      {vc::PortControl,
       16,
       "Port VC Control",
       {},
       0,
       {{W::Always, kPortVcControlArbitrationSelect, 0, kPortVcControlLoadTable}}},
      {vc::PortStatus, 16, "Port VC Status", {}, 0, {{W::Always}}},
  };
  return kTable;
}

const RegisterTable& VcResourceRegisters() {
  static const RegisterTable kTable = {
      {vc::ResourceCapability, 32, "VC Resource Capability", {}, 0, {{W::Always}}},
      // Load Port Arbitration Table (16) reads 0; TC0 always maps to VC0, so
      // map bit 0 is read-only; VC0's ID and enable are fixed.
      {vc::ResourceControl,
       32,
       "VC Resource Control",
       {{"TC/VC Map", vc::resctl::TcVcMap, C::Number},
        {"VC ID", vc::resctl::VcId, C::Number},
        {"VC Enable", vc::resctl::VcEnable, C::Flag}},
       0,
       {{W::Always, kVcResourceControlMapAndArbitration, 0, kVcResourceControlLoadTable},
        {W::ExtendedVc, kVcResourceControlIdAndEnable}}},
      {vc::ResourceStatus, 16, "VC Resource Status", {}, 0, {{W::Always}}},
  };
  return kTable;
}

const RegisterTable& LtrCapabilityRegisters() {
  static const RegisterTable kTable = {
      {0x00, 32, "LTR Extended Capability Header", {}},
      {ltr::MaxSnoopLatency, 16, "Max Snoop Latency", {}, 0, {{W::Always, kLatencyValueAndScale}}, true},
      {ltr::MaxNoSnoopLatency, 16, "Max No-Snoop Latency", {}, 0, {{W::Always, kLatencyValueAndScale}}, true},
  };
  return kTable;
}

const RegisterTable& L1PmSubstatesRegisters() {
  static const RegisterTable kTable = {
      {0x00, 32, "L1 PM Substates Extended Capability Header", {}},
      {l1ss::Capabilities, 32, "L1 PM Substates Capabilities", {}, 0, {{W::Always}}},
      // Common_Mode_Restore_Time is programmed only in the downstream port of
      // a link that supports L1.2; the threshold wherever ASPM L1.2 is
      // supported; link activation control in downstream ports that support
      // link activation. T_POWER_ON (Control 2) only where L1.2 is supported.
      {l1ss::Control1,
       32,
       "L1 PM Substates Control 1",
       {{"PCI-PM L1.2 Enable", l1ss::ctl1::PciPmL12Enable, C::Flag},
        {"PCI-PM L1.1 Enable", l1ss::ctl1::PciPmL11Enable, C::Flag},
        {"ASPM L1.2 Enable", l1ss::ctl1::AspmL12Enable, C::Flag},
        {"ASPM L1.1 Enable", l1ss::ctl1::AspmL11Enable, C::Flag},
        {"Common_Mode_Restore_Time", l1ss::ctl1::CommonModeRestoreTime, C::Number},
        {"LTR_L1.2_THRESHOLD_Value", l1ss::ctl1::LtrThresholdValue, C::Number},
        {"LTR_L1.2_THRESHOLD_Scale", l1ss::ctl1::LtrThresholdScale, C::LtrScale}},
       0,
       {{W::SupportedSubstates, kControl1Enables},
        {W::DownstreamL12, kControl1CommonModeRestoreTime},
        {W::AspmL12, kControl1Threshold},
        {W::DownstreamLinkActivation, kControl1LinkActivation}}},
      {l1ss::Control2,
       32,
       "L1 PM Substates Control 2",
       {{"T_POWER_ON Scale", l1ss::ctl2::TPowerOnScale, C::TPowerOnScale},
        {"T_POWER_ON Value", l1ss::ctl2::TPowerOnValue, C::Number}},
       0,
       {{W::L12, kControl2TPowerOn}}},
      {l1ss::Status,
       32,
       "L1 PM Substates Status",
       {},
       0,
       {{W::DownstreamLinkActivation, 0, kStatusLinkActivationInterrupt}}},
  };
  return kTable;
}

const RegisterTable& RootPortPrivateRegisters() {
  static const RegisterTable kTable = {
      // Which of their bits are writable is the chipset's own; they hold
      // whatever is written.
      {0x0D4, 32, "root-port private 0xD4", {}, 0, {{W::Always, ~0u}}},
      {0x0E8, 32, "root-port private 0xE8", {}, 0, {{W::Always, ~0u}}},
      {0x400, 32, "root-port private 0x400", {}, 0, {{W::Always, ~0u}}},
      {0x404, 32, "root-port private 0x404", {}, 0, {{W::Always, ~0u}}},
      {0x420, 32, "root-port private 0x420", {}, 0, {{W::Always, ~0u}}},
  };
  return kTable;
}

const RegisterTable& ChipsetRegisters() {
  static const RegisterTable kTable = {
      {chipset::RootPortFunctionMap, 32, "root-port function map", {}},
      {chipset::SidebandAddress, 32, "sideband address", {}},
      {chipset::SidebandData, 32, "sideband data", {}},
      // Start/Busy (0): written 1 to send, reads 1 until the message is
      // done; result (2:1); opcode (15:8).
      {chipset::SidebandCommandStatus,
       16,
       "sideband command/status",
       {{"Busy", chipset::SidebandBusyField, C::Flag},
        {"Result", chipset::SidebandResultField, C::Number},
        {"Opcode", chipset::SidebandOpcodeField, C::Number}}},
      {chipset::SidebandRouting, 16, "sideband routing", {}},
  };
  return kTable;
}

const RegisterTable& HdaImmediateCommandRegisters() {
  static const RegisterTable kTable = {
      {hda::ImmediateCommandOutput, 32, "Immediate Command Output Interface", {}, 0, {{W::Always, ~0u}}},
      {hda::ImmediateResponseInput, 32, "Immediate Response Input Interface", {}, 0, {{W::Always}}},
      // Busy written 1 sends the command and reads 1 until the codec
      // answers; written 0 takes a pending command back.
      {hda::ImmediateCommandStatus,
       16,
       "Immediate Command Status",
       {{"Immediate Command Busy", hda::ImmediateCommandBusyField, C::Flag},
        {"Immediate Result Valid", hda::ImmediateResultValidField, C::Flag}},
       0,
       {{W::Always, hda::ImmediateCommandBusy, hda::ImmediateResultValid}}},
  };
  return kTable;
}

const std::vector<uint16_t>& ChipsetSeriesADeviceIds() {
  static const std::vector<uint16_t> kIds = {0x8C41, 0x8C42, 0x8C44, 0x8C46, 0x8C49, 0x8C4A, 0x8C4B, 0x8C4C,
                                             0x8C4E, 0x8C4F, 0x8C50, 0x8C52, 0x8C54, 0x8C56, 0x8C58, 0x8C5C};
  return kIds;
}

const std::vector<uint16_t>& ChipsetSeriesBDeviceIds() {
  static const std::vector<uint16_t> kIds = {0x9C41, 0x9C42, 0x9C43, 0x9C44, 0x9C45, 0x9C46, 0x9C47};
  return kIds;
}

uint32_t AccessMask(uint32_t byteOffset, unsigned widthBits) {
  const uint32_t width = widthBits == 32 ? 0xFFFFFFFFu : (1u << widthBits) - 1;
  return byteOffset >= 4 ? 0 : width << (8 * byteOffset);
}

uint32_t ExtractBytes(uint32_t registerValue, uint32_t byteOffset, unsigned widthBits) {
  const uint32_t shifted = registerValue >> (8 * byteOffset);
  return widthBits == 32 ? shifted : shifted & ((1u << widthBits) - 1);
}

uint32_t MergeBytes(uint32_t registerValue, uint32_t byteOffset, unsigned widthBits, uint32_t value) {
  const uint32_t mask = AccessMask(byteOffset, widthBits);
  return (registerValue & ~mask) | ((value << (8 * byteOffset)) & mask);
}

uint64_t LatencyNs(unsigned value, unsigned scale) {
  constexpr unsigned kMaxScale = 5;
  return static_cast<uint64_t>(value) << (5 * (scale > kMaxScale ? kMaxScale : scale));
}

}  // namespace sim

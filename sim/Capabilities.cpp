#include "sim/Capabilities.h"

#include <set>

namespace sim {

namespace {

constexpr uint32_t kClassPciBridge = 0x060400;
constexpr uint16_t kStatusCapabilitiesList = 0x0010;
constexpr uint16_t kFirstExtendedCapability = 0x100;

// Declares a register's masks on the contents it holds now. Bits that clear
// themselves always read 0, so they are dropped from the contents.
void Declare(PciFunction& f, uint16_t offset, unsigned widthBits, uint32_t readWrite, uint32_t writeOneToClear = 0,
             uint32_t selfClearing = 0) {
  f.DefineRegister(offset, widthBits, f.Peek(offset, widthBits) & ~selfClearing, readWrite, writeOneToClear,
                   selfClearing);
}

uint8_t PointerRegister(const PciFunction& f) {
  return f.HeaderLayout() == pci::HeaderLayoutCardBus ? pci::CardBusCapabilitiesPointer : pci::CapabilitiesPointer;
}

uint32_t Bits(bool on, uint32_t bits) { return on ? bits : 0; }

}  // namespace

bool IsDownstreamPort(PortType type) {
  return type == PortType::RootPort || type == PortType::SwitchDownstream || type == PortType::PciToPcieBridge;
}

// --- placing ----------------------------------------------------------------

void AddCapability(PciFunction& f, uint8_t offset, uint8_t id) {
  // ID and next pointer are read-only.
  f.DefineRegister(offset, 16, id, 0);
}

void AddPciExpressCapability(PciFunction& f, uint8_t offset, const PcieCapabilityConfig& c) {
  const bool downstream = IsDownstreamPort(c.portType);
  const bool slot = c.slotImplemented.value_or(downstream);
  const uint32_t type = static_cast<uint32_t>(c.portType);

  AddCapability(f, offset, capid::PciExpress);
  // Capability version 2, Device/Port Type, Slot Implemented.
  f.Poke(offset + pcie::CapabilitiesRegister, 16, 0x0002 | (type << 4) | Bits(slot, 0x0100));
  f.Poke(offset + pcie::DeviceCapabilities, 32,
         (c.maxPayloadSupported & 0x7u) | ((c.l0sAcceptableLatency & 0x7u) << 6) |
             ((c.l1AcceptableLatency & 0x7u) << 9) | Bits(c.roleBasedErrorReporting, 1u << 15) |
             Bits(c.functionLevelReset, 1u << 28));
  // Relaxed ordering and no snoop enabled, 512-byte read requests.
  f.Poke(offset + pcie::DeviceControl, 16, 0x2810);
  f.Poke(offset + pcie::DeviceStatus, 16, 0);
  // Downstream ports report Data Link Layer Link Active (bit 20).
  f.Poke(offset + pcie::LinkCapabilities, 32,
         (c.maxLinkSpeed & 0xFu) | ((c.maxLinkWidth & 0x3Fu) << 4) | ((c.aspmSupport & 0x3u) << 10) |
             ((c.l0sExitLatency & 0x7u) << 12) | ((c.l1ExitLatency & 0x7u) << 15) |
             Bits(c.clockPowerManagement, 1u << 18) | Bits(downstream, 1u << 20) |
             (static_cast<uint32_t>(c.portNumber) << 24));
  f.Poke(offset + pcie::LinkControl, 16, 0);
  f.Poke(offset + pcie::LinkStatus, 16,
         (c.maxLinkSpeed & 0xFu) | ((c.maxLinkWidth & 0x3Fu) << 4) |
             Bits(c.slotClockConfiguration, pcie::LinkStatusSlotClock) |
             Bits(downstream && c.linkActive, pcie::LinkStatusDllLinkActive));
  f.Poke(offset + pcie::SlotCapabilities, 32,
         slot ? Bits(c.hotPlugCapable, 0x60) | (static_cast<uint32_t>(c.physicalSlotNumber & 0x1FFF) << 19) : 0);
  f.Poke(offset + pcie::SlotControl, 16, 0);
  f.Poke(offset + pcie::SlotStatus, 16, Bits(slot && c.presenceDetect, pcie::SlotStatusPresenceDetectState));
  f.Poke(offset + pcie::RootControl, 32, 0);
  f.Poke(offset + pcie::RootStatus, 32, 0);
  // Completion timeout ranges A and B, completion timeout disable.
  f.Poke(offset + pcie::DeviceCapabilities2, 32,
         0x13 | Bits(c.ltrSupported, 1u << 11) | ((c.obffSupported & 0x3u) << 18));
  f.Poke(offset + pcie::DeviceControl2, 32, 0);
  f.Poke(offset + pcie::LinkCapabilities2, 32, ((1u << c.maxLinkSpeed) - 1) << 1);
  f.Poke(offset + pcie::LinkControl2, 32, c.maxLinkSpeed & 0xFu);
  f.Poke(offset + pcie::SlotCapabilities2, 32, 0);
  f.Poke(offset + pcie::SlotControl2, 32, 0);
  ApplyPciExpressCapabilityMasks(f, offset);
}

void AddPowerManagementCapability(PciFunction& f, uint8_t offset, const PowerManagementConfig& c) {
  AddCapability(f, offset, capid::PowerManagement);
  f.Poke(offset + 2, 16, c.capabilities);
  f.Poke(offset + 4, 32, Bits(c.noSoftReset, 0x0008));
  ApplyPowerManagementCapabilityMasks(f, offset);
}

void AddExtendedCapability(PciFunction& f, uint16_t offset, uint16_t id, uint8_t version) {
  SetExtendedCapabilityHeader(f, offset, id, version, 0);
}

void AddVirtualChannelCapability(PciFunction& f, uint16_t offset, const VirtualChannelConfig& c) {
  const uint8_t extra = c.extendedVcCount & 0x7;
  AddExtendedCapability(f, offset, capid::VirtualChannel, 1);
  f.Poke(offset + vc::PortCapability1, 32, extra);
  f.Poke(offset + vc::PortCapability2, 32, 0);
  f.Poke(offset + vc::PortControl, 32, 0);
  for (unsigned n = 0; n <= extra; ++n) {
    const uint16_t resource = static_cast<uint16_t>(offset + vc::Resource0Capability + vc::ResourceStride * n);
    f.Poke(resource, 32, 0);
    // VC0 carries every traffic class and is always enabled.
    f.Poke(resource + 4, 32, n == 0 ? 0x800000FFu : 0);
    f.Poke(resource + 8, 32, 0);
  }
  ApplyVirtualChannelCapabilityMasks(f, offset);
}

void AddLtrCapability(PciFunction& f, uint16_t offset, const LtrConfig& c) {
  AddExtendedCapability(f, offset, capid::LatencyToleranceReporting, 1);
  f.Poke(offset + ltr::MaxSnoopLatency, 16, c.maxSnoopLatency);
  f.Poke(offset + ltr::MaxNoSnoopLatency, 16, c.maxNoSnoopLatency);
  ApplyLtrCapabilityMasks(f, offset);
}

void AddL1PmSubstatesCapability(PciFunction& f, uint16_t offset, const L1PmSubstatesConfig& c) {
  AddExtendedCapability(f, offset, capid::L1PmSubstates, 1);
  f.Poke(offset + l1ss::Capabilities, 32,
         (c.supported & 0x3Fu) | (static_cast<uint32_t>(c.commonModeRestoreTime) << 8) |
             ((c.tPowerOnScale & 0x3u) << 16) | ((c.tPowerOnValue & 0x1Fu) << 19));
  f.Poke(offset + l1ss::Control1, 32, 0);
  f.Poke(offset + l1ss::Control2, 32, 0);
  f.Poke(offset + l1ss::Status, 32, 0);
  ApplyL1PmSubstatesCapabilityMasks(f, offset);
}

// --- linking ----------------------------------------------------------------

void LinkCapabilities(PciFunction& f, std::initializer_list<uint8_t> offsets) {
  const uint16_t status = static_cast<uint16_t>(f.Peek(pci::Status, 16));
  if (offsets.size() == 0) {
    SetCapabilitiesPointer(f, 0);
    f.Poke(pci::Status, 16, status & ~kStatusCapabilitiesList);
    return;
  }
  SetCapabilitiesPointer(f, *offsets.begin());
  f.Poke(pci::Status, 16, status | kStatusCapabilitiesList);
  const uint8_t* it = offsets.begin();
  for (; it + 1 != offsets.end(); ++it) SetNextCapability(f, *it, *(it + 1));
  SetNextCapability(f, *it, 0);
}

void LinkExtendedCapabilities(PciFunction& f, std::initializer_list<uint16_t> offsets) {
  for (const uint16_t* it = offsets.begin(); it != offsets.end(); ++it) {
    const uint32_t header = f.Peek(*it, 32);
    const uint16_t next = it + 1 != offsets.end() ? *(it + 1) : 0;
    SetExtendedCapabilityHeader(f, *it, static_cast<uint16_t>(header), static_cast<uint8_t>((header >> 16) & 0xF),
                                next);
  }
}

void SetCapabilitiesPointer(PciFunction& f, uint8_t pointer) { f.Poke(PointerRegister(f), 8, pointer); }

void SetNextCapability(PciFunction& f, uint8_t offset, uint8_t next) { f.Poke(offset + 1, 8, next); }

void SetExtendedCapabilityHeader(PciFunction& f, uint16_t offset, uint16_t id, uint8_t version, uint16_t next) {
  // The header is read-only.
  f.DefineRegister(offset, 32, id | (static_cast<uint32_t>(version & 0xF) << 16) |
                                   (static_cast<uint32_t>(next & 0xFFF) << 20),
                   0);
}

// --- masks --------------------------------------------------------------------

void ApplyPciExpressCapabilityMasks(PciFunction& f, uint8_t offset) {
  const uint16_t caps = static_cast<uint16_t>(f.Peek(offset + pcie::CapabilitiesRegister, 16));
  const auto type = static_cast<PortType>((caps >> 4) & 0xF);
  const bool downstream = IsDownstreamPort(type);
  const bool slot = downstream && (caps & 0x0100) != 0;
  const bool root = type == PortType::RootPort || type == PortType::RootComplexEventCollector;
  const bool switchPort = type == PortType::SwitchUpstream || type == PortType::SwitchDownstream;
  const uint32_t devCap = f.Peek(offset + pcie::DeviceCapabilities, 32);
  const uint32_t linkCap = f.Peek(offset + pcie::LinkCapabilities, 32);
  const uint32_t devCap2 = f.Peek(offset + pcie::DeviceCapabilities2, 32);

  Declare(f, offset + pcie::CapabilitiesRegister, 16, 0);
  Declare(f, offset + pcie::DeviceCapabilities, 32, 0);

  // Device Control: error reporting enables, relaxed ordering,
  // Max_Payload_Size (7:5), extended tag, phantom functions, aux power,
  // no snoop, Max_Read_Request_Size (14:12). Bit 15 is Bridge Configuration
  // Retry Enable in a PCI Express to PCI bridge and Initiate Function Level
  // Reset (reads 0) in a function that supports it.
  const bool flr = (devCap & (1u << 28)) != 0 && !downstream;
  Declare(f, offset + pcie::DeviceControl, 16, 0x7FFF | Bits(type == PortType::PcieToPciBridge, 0x8000), 0,
          Bits(flr, 0x8000));
  // Device Status: four error-detected bits are write-1-to-clear.
  Declare(f, offset + pcie::DeviceStatus, 16, 0, 0x000F);

  Declare(f, offset + pcie::LinkCapabilities, 32, 0);
  // Link Control: ASPM Control (1:0), Read Completion Boundary (3, not in
  // switch ports), Common Clock Configuration (6), Extended Synch (7),
  // Hardware Autonomous Width Disable (9). Downstream ports also have Link
  // Disable (4), the bandwidth interrupt enables (11:10) and Retrain Link
  // (5), which starts training and always reads 0. Enable Clock Power
  // Management (8) exists only upstream, and only where Link Capabilities
  // reports Clock Power Management.
  uint16_t linkControlRw = 0x0003 | 0x0040 | 0x0080 | 0x0200;
  if (!switchPort) linkControlRw |= 0x0008;
  if (downstream) linkControlRw |= 0x0010 | 0x0C00;
  if (!downstream && (linkCap & (1u << 18)) != 0) linkControlRw |= pcie::LinkControlClockPm;
  Declare(f, offset + pcie::LinkControl, 16, linkControlRw, 0, Bits(downstream, pcie::LinkControlRetrainLink));
  // Link Status is read-only except, in downstream ports, the two bandwidth
  // status bits (15:14), which are write-1-to-clear.
  Declare(f, offset + pcie::LinkStatus, 16, 0, Bits(downstream, 0xC000));

  // Slot registers exist only where a slot is implemented; otherwise they
  // are reserved and read as they were placed.
  Declare(f, offset + pcie::SlotCapabilities, 32, 0);
  // Slot Control: event enables, indicators, power controller, data link
  // layer state changed enable, auto slot power limit disable. The
  // electromechanical interlock control (11) pulses and reads 0.
  Declare(f, offset + pcie::SlotControl, 16, Bits(slot, 0x37FF), 0, Bits(slot, 0x0800));
  // Slot Status: attention button, power fault, MRL sensor changed, presence
  // detect changed, command completed and data link layer state changed are
  // write-1-to-clear; MRL sensor state, Presence Detect State and interlock
  // status are read-only.
  Declare(f, offset + pcie::SlotStatus, 16, 0, Bits(slot, 0x011F));

  // Root Control: error enables and CRS software visibility; Root Status:
  // PME Status (16) is write-1-to-clear.
  Declare(f, offset + pcie::RootControl, 16, Bits(root, 0x001F));
  Declare(f, offset + pcie::RootCapabilities, 16, 0);
  Declare(f, offset + pcie::RootStatus, 32, 0, Bits(root, 0x00010000));

  Declare(f, offset + pcie::DeviceCapabilities2, 32, 0);
  // Device Control 2: completion timeout value and disable (4:0), ARI
  // Forwarding Enable where supported (5), LTR Mechanism Enable (10) where
  // LTR is supported, OBFF Enable (14:13) where any OBFF signalling is
  // supported; each is hardwired to 0 otherwise.
  const uint16_t deviceControl2Rw = 0x001F | Bits((devCap2 & (1u << 5)) != 0, 0x0020) |
                                    Bits((devCap2 & (1u << 11)) != 0, pcie::DeviceControl2LtrEnable) |
                                    Bits((devCap2 & (3u << 18)) != 0, pcie::DeviceControl2ObffEnable);
  Declare(f, offset + pcie::DeviceControl2, 16, deviceControl2Rw);
  Declare(f, offset + pcie::DeviceStatus2, 16, 0);
  Declare(f, offset + pcie::LinkCapabilities2, 32, 0);
  // Link Control 2: target link speed, enter compliance, hardware autonomous
  // speed disable, transmit margin, modified compliance, compliance SOS and
  // preset. Link Status 2 is read-only here.
  Declare(f, offset + pcie::LinkControl2, 16, 0xFFBF);
  Declare(f, offset + pcie::LinkStatus2, 16, 0);
  Declare(f, offset + pcie::SlotCapabilities2, 32, 0);
  Declare(f, offset + pcie::SlotControl2, 16, 0);
  Declare(f, offset + pcie::SlotStatus2, 16, 0);
}

void ApplyPowerManagementCapabilityMasks(PciFunction& f, uint8_t offset) {
  Declare(f, offset + 2, 16, 0);  // PMC
  // PMCSR: PowerState (1:0) and PME_En (8) read-write, PME_Status (15)
  // write-1-to-clear; the bridge extension and data bytes are read-only.
  Declare(f, offset + 4, 16, 0x0103, 0x8000);
  Declare(f, offset + 6, 16, 0);
}

void ApplyVirtualChannelCapabilityMasks(PciFunction& f, uint16_t offset) {
  const unsigned extra = f.Peek(offset + vc::PortCapability1, 32) & 0x7;
  Declare(f, offset + vc::PortCapability1, 32, 0);
  Declare(f, offset + vc::PortCapability2, 32, 0);
  // VC Arbitration Select (3:1); Load VC Arbitration Table (0) reads 0.
  Declare(f, offset + vc::PortControl, 16, 0x000E, 0, 0x0001);
  Declare(f, offset + vc::PortStatus, 16, 0);
  for (unsigned n = 0; n <= extra; ++n) {
    const uint16_t resource = static_cast<uint16_t>(offset + vc::Resource0Capability + vc::ResourceStride * n);
    Declare(f, resource, 32, 0);
    // VC Resource Control: TC/VC Map (7:0), Port Arbitration Select
    // (19:17), Load Port Arbitration Table (16, reads 0). TC0 always maps
    // to VC0, so map bit 0 is read-only (1 in VC0, 0 elsewhere); VC0's ID
    // and enable are fixed, the other VCs' are read-write.
    const uint32_t rw = 0x000E00FEu | (n == 0 ? 0 : 0x87000000u);
    Declare(f, resource + 4, 32, rw, 0, 0x00010000u);
    Declare(f, resource + 8, 32, 0);  // status (bits 1:0) and reserved
  }
}

void ApplyLtrCapabilityMasks(PciFunction& f, uint16_t offset) {
  // Value (9:0) and scale (12:10); bits 15:13 reserved.
  Declare(f, offset + ltr::MaxSnoopLatency, 16, 0x1FFF);
  Declare(f, offset + ltr::MaxNoSnoopLatency, 16, 0x1FFF);
}

void ApplyL1PmSubstatesCapabilityMasks(PciFunction& f, uint16_t offset) {
  const uint32_t caps = f.Peek(offset + l1ss::Capabilities, 32);
  const std::optional<PortType> type = FindPortType(f);
  const bool downstream = type && IsDownstreamPort(*type);
  const bool l12 = (caps & (l1ss::PciPmL12Supported | l1ss::AspmL12Supported)) != 0;
  Declare(f, offset + l1ss::Capabilities, 32, 0);
  // Control 1: each enable (3:0) is hardwired to 0 unless its substate is
  // supported. Common_Mode_Restore_Time (15:8) is programmed only in the
  // downstream port of a link that supports L1.2; the LTR_L1.2_THRESHOLD
  // value (25:16) and scale (31:29) wherever ASPM L1.2 is supported. Link
  // activation control and its interrupt enable (5:4) belong to downstream
  // ports that support link activation.
  uint32_t control1Rw = caps & 0x0F;
  if (downstream && l12) control1Rw |= 0x0000FF00u;
  if (caps & l1ss::AspmL12Supported) control1Rw |= 0xE3FF0000u;
  if (downstream && (caps & l1ss::LinkActivationSupported)) control1Rw |= 0x30;
  Declare(f, offset + l1ss::Control1, 32, control1Rw);
  // Control 2: T_POWER_ON Scale (1:0) and Value (7:3).
  Declare(f, offset + l1ss::Control2, 32, 0x000000FBu);
  // Status: Link Activation Interrupt Status (0) is write-1-to-clear.
  Declare(f, offset + l1ss::Status, 32, 0, Bits(downstream && (caps & l1ss::LinkActivationSupported), 0x1));
}

std::optional<uint8_t> FindPciExpressCapability(const PciFunction& f) {
  std::set<uint8_t> seen;
  uint8_t pointer = static_cast<uint8_t>(f.Peek(PointerRegister(f), 8) & 0xFC);
  while (pointer != 0 && seen.insert(pointer).second) {
    if (f.Peek(pointer, 8) == capid::PciExpress) return pointer;
    pointer = static_cast<uint8_t>(f.Peek(pointer + 1, 8) & 0xFC);
  }
  return std::nullopt;
}

std::optional<PortType> FindPortType(const PciFunction& f) {
  const std::optional<uint8_t> at = FindPciExpressCapability(f);
  if (!at) return std::nullopt;
  return static_cast<PortType>((f.Peek(*at + pcie::CapabilitiesRegister, 16) >> 4) & 0xF);
}

void ApplyKnownCapabilityMasks(PciFunction& f) {
  std::set<uint16_t> seen;
  uint8_t pointer = static_cast<uint8_t>(f.Peek(PointerRegister(f), 8) & 0xFC);
  while (pointer != 0 && seen.insert(pointer).second) {
    const uint8_t id = static_cast<uint8_t>(f.Peek(pointer, 8));
    if (id == capid::PciExpress) ApplyPciExpressCapabilityMasks(f, pointer);
    if (id == capid::PowerManagement) ApplyPowerManagementCapabilityMasks(f, pointer);
    pointer = static_cast<uint8_t>(f.Peek(pointer + 1, 8) & 0xFC);
  }
  seen.clear();
  uint16_t offset = kFirstExtendedCapability;
  while (offset != 0 && seen.insert(offset).second) {
    const uint32_t header = f.Peek(offset, 32);
    if (header == 0 || header == 0xFFFFFFFFu) break;
    const uint16_t id = static_cast<uint16_t>(header);
    if (id == capid::VirtualChannel) ApplyVirtualChannelCapabilityMasks(f, offset);
    if (id == capid::LatencyToleranceReporting) ApplyLtrCapabilityMasks(f, offset);
    if (id == capid::L1PmSubstates) ApplyL1PmSubstatesCapabilityMasks(f, offset);
    offset = static_cast<uint16_t>((header >> 20) & 0xFFC);
  }
}

// --- convenience ---------------------------------------------------------------

void AddTypicalCapabilities(PciFunction& f, const PcieFunctionConfig& config) {
  PcieCapabilityConfig pcieConfig = config.pcie;
  if (config.ltrCapability) pcieConfig.ltrSupported = true;
  if (IsDownstreamPort(pcieConfig.portType)) {
    AddPciExpressCapability(f, 0x40, pcieConfig);
    AddCapability(f, 0x80, capid::Msi);
    AddPowerManagementCapability(f, 0xA0);
    LinkCapabilities(f, {0x40, 0x80, 0xA0});
  } else {
    AddPowerManagementCapability(f, 0x40);
    AddCapability(f, 0x50, capid::Msi);
    AddPciExpressCapability(f, 0x70, pcieConfig);
    LinkCapabilities(f, {0x40, 0x50, 0x70});
  }

  // The extended list in address order, each entry linked to the next.
  uint16_t chain[4];
  size_t count = 0;
  AddExtendedCapability(f, 0x100, capid::AdvancedErrorReporting, 2);
  chain[count++] = 0x100;
  if (config.virtualChannel) {
    AddVirtualChannelCapability(f, 0x140);
    chain[count++] = 0x140;
  }
  if (config.ltrCapability) {
    AddLtrCapability(f, 0x180, config.ltr);
    chain[count++] = 0x180;
  }
  if (config.l1PmSubstates) {
    AddL1PmSubstatesCapability(f, 0x200, config.l1ss);
    chain[count++] = 0x200;
  }
  for (size_t i = 0; i < count; ++i) {
    const uint32_t header = f.Peek(chain[i], 32);
    SetExtendedCapabilityHeader(f, chain[i], static_cast<uint16_t>(header),
                                static_cast<uint8_t>((header >> 16) & 0xF), i + 1 < count ? chain[i + 1] : 0);
  }
}

namespace {
std::unique_ptr<PciFunction> MakeTyped(uint8_t device, uint8_t function, uint16_t vendorId, uint16_t deviceId,
                                       uint32_t classCode, uint8_t layout, PortType type, PcieFunctionConfig config) {
  auto f = std::make_unique<PciFunction>(device, function, vendorId, deviceId, classCode, layout);
  config.pcie.portType = type;
  AddTypicalCapabilities(*f, config);
  return f;
}
}  // namespace

std::unique_ptr<PciFunction> MakeRootPort(uint8_t device, uint8_t function, uint16_t vendorId, uint16_t deviceId,
                                          PcieFunctionConfig config) {
  return MakeTyped(device, function, vendorId, deviceId, kClassPciBridge, pci::HeaderLayoutBridge,
                   PortType::RootPort, config);
}

std::unique_ptr<PciFunction> MakeSwitchUpstreamPort(uint8_t device, uint8_t function, uint16_t vendorId,
                                                    uint16_t deviceId, PcieFunctionConfig config) {
  return MakeTyped(device, function, vendorId, deviceId, kClassPciBridge, pci::HeaderLayoutBridge,
                   PortType::SwitchUpstream, config);
}

std::unique_ptr<PciFunction> MakeSwitchDownstreamPort(uint8_t device, uint8_t function, uint16_t vendorId,
                                                      uint16_t deviceId, PcieFunctionConfig config) {
  return MakeTyped(device, function, vendorId, deviceId, kClassPciBridge, pci::HeaderLayoutBridge,
                   PortType::SwitchDownstream, config);
}

std::unique_ptr<PciFunction> MakePcieEndpoint(uint8_t device, uint8_t function, uint16_t vendorId,
                                              uint16_t deviceId, uint32_t classCode, PcieFunctionConfig config) {
  return MakeTyped(device, function, vendorId, deviceId, classCode, pci::HeaderLayoutEndpoint, PortType::Endpoint,
                   config);
}

}  // namespace sim

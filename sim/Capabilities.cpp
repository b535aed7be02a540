#include "sim/Capabilities.h"

#include <array>
#include <vector>

#include "sim/CapabilityList.h"
#include "sim/RegisterTable.h"

namespace sim {

namespace {

constexpr uint16_t kStatusCapabilitiesList = 0x0010;
constexpr uint32_t kPcieCapabilityVersion2 = 2;
// VC Resource Control of VC0: every traffic class mapped, VC Enable.
constexpr uint32_t kVc0AllTrafficClassesEnabled = vc::resctl::TcVcMap.Mask() | vc::resctl::VcEnable.Mask();
// The dword that holds VC Resource Status (and reserved bits below it).
constexpr uint16_t kVcResourceStatusDword = 0x08;
// Device Capabilities 2: completion timeout ranges A and B.
constexpr uint32_t kCompletionTimeoutRangesAB = 0x3;

// Declares a register's masks on the contents it holds now. Bits that clear
// themselves always read 0, so they are dropped from the contents.
void Declare(PciFunction& f, uint16_t offset, unsigned widthBits, uint32_t readWrite, uint32_t writeOneToClear = 0,
             uint32_t selfClearing = 0) {
  f.DefineRegister(offset, widthBits, f.Peek(offset, widthBits) & ~selfClearing, readWrite, writeOneToClear,
                   selfClearing);
}

uint8_t PointerRegister(const PciFunction& f) { return CapabilitiesPointerRegister(f.HeaderLayout()); }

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
  f.Poke(offset + pcie::CapabilitiesRegister, 16,
         pcie::caps::Version.Place(kPcieCapabilityVersion2) | pcie::caps::PortType.Place(type) |
             Bits(slot, pcie::caps::SlotImplemented.Mask()));
  f.Poke(offset + pcie::DeviceCapabilities, 32,
         pcie::devcap::MaxPayloadSupported.Place(c.maxPayloadSupported) |
             pcie::devcap::L0sAcceptableLatency.Place(c.l0sAcceptableLatency) |
             pcie::devcap::L1AcceptableLatency.Place(c.l1AcceptableLatency) |
             Bits(c.roleBasedErrorReporting, pcie::devcap::RoleBasedErrorReporting.Mask()) |
             Bits(c.functionLevelReset, pcie::devcap::FunctionLevelReset.Mask()));
  f.Poke(offset + pcie::DeviceControl, 16, FindRegister(PciExpressCapabilityRegisters(), pcie::DeviceControl)->reset);
  f.Poke(offset + pcie::DeviceStatus, 16, 0);
  // Downstream ports report Data Link Layer Link Active.
  f.Poke(offset + pcie::LinkCapabilities, 32,
         pcie::linkcap::MaxLinkSpeed.Place(c.maxLinkSpeed) | pcie::linkcap::MaxLinkWidth.Place(c.maxLinkWidth) |
             pcie::linkcap::AspmSupport.Place(c.aspmSupport) | pcie::linkcap::L0sExitLatency.Place(c.l0sExitLatency) |
             pcie::linkcap::L1ExitLatency.Place(c.l1ExitLatency) |
             Bits(c.clockPowerManagement, pcie::linkcap::ClockPowerManagement.Mask()) |
             Bits(downstream, pcie::linkcap::DllLinkActiveReporting.Mask()) |
             pcie::linkcap::PortNumber.Place(c.portNumber));
  f.Poke(offset + pcie::LinkControl, 16, 0);
  f.Poke(offset + pcie::LinkStatus, 16,
         pcie::linksta::CurrentLinkSpeed.Place(c.maxLinkSpeed) |
             pcie::linksta::NegotiatedLinkWidth.Place(c.maxLinkWidth) |
             Bits(c.slotClockConfiguration, pcie::linksta::SlotClock.Mask()) |
             Bits(downstream && c.linkActive, pcie::linksta::DllLinkActive.Mask()));
  // A hot-plug slot is hot-plug capable and supports surprise removal.
  f.Poke(offset + pcie::SlotCapabilities, 32,
         slot ? Bits(c.hotPlugCapable, pcie::slotcap::HotPlugSurprise.Mask() | pcie::slotcap::HotPlugCapable.Mask()) |
                    pcie::slotcap::PhysicalSlotNumber.Place(c.physicalSlotNumber)
              : 0);
  f.Poke(offset + pcie::SlotControl, 16, 0);
  f.Poke(offset + pcie::SlotStatus, 16, Bits(slot && c.presenceDetect, pcie::slotsta::PresenceDetectState.Mask()));
  f.Poke(offset + pcie::RootControl, 32, 0);
  f.Poke(offset + pcie::RootStatus, 32, 0);
  // Completion timeout ranges A and B, completion timeout disable.
  f.Poke(offset + pcie::DeviceCapabilities2, 32,
         pcie::devcap2::CompletionTimeoutRanges.Place(kCompletionTimeoutRangesAB) |
             pcie::devcap2::CompletionTimeoutDisable.Mask() | Bits(c.ltrSupported, pcie::devcap2::LtrMechanism.Mask()) |
             pcie::devcap2::Obff.Place(c.obffSupported));
  f.Poke(offset + pcie::DeviceControl2, 32, 0);
  // Every speed up to the maximum; the vector has seven speeds, and a
  // maximum beyond them sets no bit outside it (bit 8 is Crosslink Supported).
  f.Poke(offset + pcie::LinkCapabilities2, 32, pcie::linkcap2::SupportedLinkSpeeds.Place((1u << c.maxLinkSpeed) - 1));
  f.Poke(offset + pcie::LinkControl2, 32, pcie::linkctl2::TargetLinkSpeed.Place(c.maxLinkSpeed));
  f.Poke(offset + pcie::SlotCapabilities2, 32, 0);
  f.Poke(offset + pcie::SlotControl2, 32, 0);
  ApplyPciExpressCapabilityMasks(f, offset);
}

void AddPowerManagementCapability(PciFunction& f, uint8_t offset, const PowerManagementConfig& c) {
  AddCapability(f, offset, capid::PowerManagement);
  f.Poke(offset + pm::Capabilities, 16, c.capabilities);
  f.Poke(offset + pm::ControlStatus, 32, Bits(c.noSoftReset, pm::pmcsr::NoSoftReset.Mask()));
  ApplyPowerManagementCapabilityMasks(f, offset);
}

void AddExtendedCapability(PciFunction& f, uint16_t offset, uint16_t id, uint8_t version) {
  SetExtendedCapabilityHeader(f, offset, id, version, 0);
}

void AddVirtualChannelCapability(PciFunction& f, uint16_t offset, const VirtualChannelConfig& c) {
  const uint8_t extra = static_cast<uint8_t>(vc::portcap1::ExtendedVcCount.Place(c.extendedVcCount));
  AddExtendedCapability(f, offset, capid::VirtualChannel, 1);
  f.Poke(offset + vc::PortCapability1, 32, extra);
  f.Poke(offset + vc::PortCapability2, 32, 0);
  f.Poke(offset + vc::PortControl, 32, 0);
  for (unsigned n = 0; n <= extra; ++n) {
    const uint16_t resource = static_cast<uint16_t>(offset + vc::Resource0Capability + vc::ResourceStride * n);
    f.Poke(resource, 32, 0);
    // VC0 carries every traffic class and is always enabled.
    f.Poke(resource + vc::ResourceControl, 32, n == 0 ? kVc0AllTrafficClassesEnabled : 0);
    f.Poke(resource + kVcResourceStatusDword, 32, 0);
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
         l1ss::cap::Supported.Place(c.supported) | l1ss::cap::CommonModeRestoreTime.Place(c.commonModeRestoreTime) |
             l1ss::cap::PortTPowerOnScale.Place(c.tPowerOnScale) | l1ss::cap::PortTPowerOnValue.Place(c.tPowerOnValue));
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
    SetExtendedCapabilityHeader(f, *it, static_cast<uint16_t>(extcap::Id.Of(header)),
                                static_cast<uint8_t>(extcap::Version.Of(header)), next);
  }
}

void SetCapabilitiesPointer(PciFunction& f, uint8_t pointer) { f.Poke(PointerRegister(f), 8, pointer); }

void SetNextCapability(PciFunction& f, uint8_t offset, uint8_t next) { f.Poke(offset + 1, 8, next); }

void SetExtendedCapabilityHeader(PciFunction& f, uint16_t offset, uint16_t id, uint8_t version, uint16_t next) {
  // The header is read-only.
  f.DefineRegister(offset, 32, extcap::Id.Place(id) | extcap::Version.Place(version) | extcap::Next.Place(next), 0);
}

// --- masks --------------------------------------------------------------------

namespace {

// What a capability's write-behaviour rules depend on, read from the
// function's capability registers.
struct Traits {
  bool downstream = false;
  bool switchPort = false;
  bool upstreamClockPm = false;
  bool pcieToPciBridge = false;
  bool functionLevelReset = false;
  bool slot = false;
  bool root = false;
  bool ariForwarding = false;
  bool completionTimeoutRanges = false, completionTimeoutDisable = false;
  bool ltr = false;
  bool obff = false;
  bool linkOwner = false;  // a downstream port or function 0: its link enables act
  bool extendedVc = false;
  uint32_t substates = 0;  // L1 PM Substates Capabilities

  bool operator==(const Traits&) const = default;
};

// The substates L1 PM Substates Capabilities reports, bits 3:0.
constexpr uint32_t kSubstateSupportBits =
    l1ss::cap::PciPmL12.Mask() | l1ss::cap::PciPmL11.Mask() | l1ss::cap::AspmL12.Mask() | l1ss::cap::AspmL11.Mask();

PortType PortTypeOf(uint16_t capabilities) { return static_cast<PortType>(pcie::caps::PortType.Of(capabilities)); }

bool Holds(When when, const Traits& t) {
  switch (when) {
    case When::Always:
      return true;
    case When::DownstreamPort:
      return t.downstream;
    case When::NotSwitchOrRootPort:
      return !t.switchPort && !t.root;
    case When::UpstreamClockPm:
      return t.upstreamClockPm;
    case When::PcieToPciBridge:
      return t.pcieToPciBridge;
    case When::FunctionLevelReset:
      return t.functionLevelReset;
    case When::SlotImplemented:
      return t.slot;
    case When::RootPort:
      return t.root;
    case When::AriForwarding:
      return t.ariForwarding;
    case When::CompletionTimeoutRanges:
      return !t.switchPort && t.completionTimeoutRanges;
    case When::CompletionTimeoutDisable:
      return !t.switchPort && t.completionTimeoutDisable;
    case When::LtrMechanism:
      return t.ltr && t.linkOwner;
    case When::Obff:
      return t.obff && t.linkOwner;
    case When::ExtendedVc:
      return t.extendedVc;
    case When::SupportedSubstates:
      return true;  // masked by the supported substates below
    case When::L12:
      return (t.substates & (l1ss::cap::PciPmL12.Mask() | l1ss::cap::AspmL12.Mask())) != 0;
    case When::DownstreamL12:
      return t.downstream && (t.substates & (l1ss::cap::PciPmL12.Mask() | l1ss::cap::AspmL12.Mask())) != 0;
    case When::AspmL12:
      return (t.substates & l1ss::cap::AspmL12.Mask()) != 0;
    case When::DownstreamLinkActivation:
      return t.downstream && (t.substates & l1ss::cap::LinkActivation.Mask()) != 0;
  }
  return false;
}

// The masks the rules of a table give each of its registers that has
// rules, for one set of traits.
struct RegisterMasks {
  uint16_t offset;
  unsigned widthBits;
  uint32_t readWrite, writeOneToClear, selfClearing;
};

// A hash of the traits, for a slot of the table below; the slot keeps the
// traits themselves, compared whole, so that a trait this hash leaves out
// can cost a miss but never give another kind's masks.
uint64_t KeyOf(const Traits& t) {
  const bool flags[] = {t.downstream,
                        t.switchPort,
                        t.upstreamClockPm,
                        t.pcieToPciBridge,
                        t.functionLevelReset,
                        t.slot,
                        t.root,
                        t.ariForwarding,
                        t.completionTimeoutRanges,
                        t.completionTimeoutDisable,
                        t.ltr,
                        t.obff,
                        t.linkOwner,
                        t.extendedVc};
  uint64_t key = t.substates;
  for (size_t i = 0; i < sizeof flags / sizeof flags[0]; ++i) key |= uint64_t{flags[i]} << (32 + i);
  return key;
}

// Worked out once per table and traits, and kept in a slot of a small
// table (worked out again when another table or traits took the slot): a
// board builds many functions of the same kinds.
const std::vector<RegisterMasks>& MasksOf(const RegisterTable& table, const Traits& traits) {
  struct Kept {
    const RegisterTable* table = nullptr;
    Traits traits;
    std::vector<RegisterMasks> masks;
  };
  static std::array<Kept, 256> kept;
  const uint64_t mixed = (reinterpret_cast<uintptr_t>(&table) >> 4) ^ (KeyOf(traits) * 0x9E3779B97F4A7C15ull);
  Kept& k = kept[(mixed ^ (mixed >> 32)) % kept.size()];
  if (k.table == &table && k.traits == traits) return k.masks;
  k.table = &table;
  k.traits = traits;
  k.masks.clear();
  for (const RegisterDesc& reg : table) {
    if (reg.masks.empty()) continue;
    uint32_t readWrite = 0, writeOneToClear = 0, selfClearing = 0;
    for (const MaskRule& rule : reg.masks) {
      if (!Holds(rule.when, traits)) continue;
      const uint32_t only = rule.when == When::SupportedSubstates ? traits.substates & kSubstateSupportBits : ~0u;
      readWrite |= rule.readWrite & only;
      writeOneToClear |= rule.writeOneToClear & only;
      selfClearing |= rule.selfClearing & only;
    }
    k.masks.push_back({reg.offset, reg.widthBits, readWrite, writeOneToClear, selfClearing});
  }
  return k.masks;
}

// Declares the masks of every register of a table that has write-behaviour
// rules, at `base`, on the contents the function holds.
void DeclareTable(PciFunction& f, uint16_t base, const RegisterTable& table, const Traits& traits) {
  for (const RegisterMasks& m : MasksOf(table, traits)) {
    Declare(f, static_cast<uint16_t>(base + m.offset), m.widthBits, m.readWrite, m.writeOneToClear, m.selfClearing);
  }
}

}  // namespace

void ApplyRegisterMasks(PciFunction& f, uint16_t base, const RegisterTable& table) {
  DeclareTable(f, base, table, Traits{});
}

void ApplyPciExpressCapabilityMasks(PciFunction& f, uint8_t offset) {
  const uint16_t caps = static_cast<uint16_t>(f.Peek(offset + pcie::CapabilitiesRegister, 16));
  const PortType type = PortTypeOf(caps);
  const uint32_t devCap = f.Peek(offset + pcie::DeviceCapabilities, 32);
  const uint32_t linkCap = f.Peek(offset + pcie::LinkCapabilities, 32);
  const uint32_t devCap2 = f.Peek(offset + pcie::DeviceCapabilities2, 32);
  Traits t;
  t.downstream = IsDownstreamPort(type);
  t.switchPort = type == PortType::SwitchUpstream || type == PortType::SwitchDownstream;
  t.upstreamClockPm = !t.downstream && (linkCap & pcie::linkcap::ClockPowerManagement.Mask()) != 0;
  t.pcieToPciBridge = type == PortType::PcieToPciBridge;
  t.functionLevelReset = (devCap & pcie::devcap::FunctionLevelReset.Mask()) != 0 && !t.downstream;
  t.slot = t.downstream && (caps & pcie::caps::SlotImplemented.Mask()) != 0;
  t.root = type == PortType::RootPort || type == PortType::RootComplexEventCollector;
  t.ariForwarding = (devCap2 & pcie::devcap2::AriForwarding.Mask()) != 0;
  t.completionTimeoutRanges = (devCap2 & pcie::devcap2::CompletionTimeoutRanges.Mask()) != 0;
  t.completionTimeoutDisable = (devCap2 & pcie::devcap2::CompletionTimeoutDisable.Mask()) != 0;
  t.ltr = (devCap2 & pcie::devcap2::LtrMechanism.Mask()) != 0;
  t.obff = (devCap2 & pcie::devcap2::Obff.Mask()) != 0;
  t.linkOwner = t.downstream || f.function() == 0;
  DeclareTable(f, offset, PciExpressCapabilityRegisters(), t);
}

void ApplyPowerManagementCapabilityMasks(PciFunction& f, uint8_t offset) {
  DeclareTable(f, offset, PowerManagementCapabilityRegisters(), Traits{});
}

void ApplyVirtualChannelCapabilityMasks(PciFunction& f, uint16_t offset) {
  const unsigned extra = vc::portcap1::ExtendedVcCount.Of(f.Peek(offset + vc::PortCapability1, 32));
  DeclareTable(f, offset, VirtualChannelPortRegisters(), Traits{});
  for (unsigned n = 0; n <= extra; ++n) {
    Traits t;
    t.extendedVc = n != 0;
    DeclareTable(f, static_cast<uint16_t>(offset + vc::Resource0Capability + vc::ResourceStride * n),
                 VcResourceRegisters(), t);
  }
}

void ApplyLtrCapabilityMasks(PciFunction& f, uint16_t offset) {
  DeclareTable(f, offset, LtrCapabilityRegisters(), Traits{});
}

void ApplyL1PmSubstatesCapabilityMasks(PciFunction& f, uint16_t offset) {
  const std::optional<PortType> type = FindPortType(f);
  Traits t;
  t.downstream = type && IsDownstreamPort(*type);
  t.substates = f.Peek(offset + l1ss::Capabilities, 32);
  DeclareTable(f, offset, L1PmSubstatesRegisters(), t);
}

std::optional<uint8_t> FindPciExpressCapability(const PciFunction& f) {
  return FindStandardCapability(f, capid::PciExpress);
}

std::optional<PortType> FindPortType(const PciFunction& f) {
  const std::optional<uint8_t> at = FindPciExpressCapability(f);
  if (!at) return std::nullopt;
  return PortTypeOf(static_cast<uint16_t>(f.Peek(*at + pcie::CapabilitiesRegister, 16)));
}

void ApplyKnownCapabilityMasks(PciFunction& f) {
  for (const CapabilityEntry& e : StandardCapabilities(f)) {
    const auto offset = static_cast<uint8_t>(e.offset);
    if (e.id == capid::PciExpress) ApplyPciExpressCapabilityMasks(f, offset);
    if (e.id == capid::PowerManagement) ApplyPowerManagementCapabilityMasks(f, offset);
  }
  // The list is walked in whatever the function holds, extended space or not.
  for (const CapabilityEntry& e : ExtendedCapabilities([&f](uint16_t at, unsigned w) { return f.Peek(at, w); })) {
    if (e.id == capid::VirtualChannel) ApplyVirtualChannelCapabilityMasks(f, e.offset);
    if (e.id == capid::LatencyToleranceReporting) ApplyLtrCapabilityMasks(f, e.offset);
    if (e.id == capid::L1PmSubstates) ApplyL1PmSubstatesCapabilityMasks(f, e.offset);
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
    SetExtendedCapabilityHeader(f, chain[i], static_cast<uint16_t>(extcap::Id.Of(header)),
                                static_cast<uint8_t>(extcap::Version.Of(header)), i + 1 < count ? chain[i + 1] : 0);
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
  return MakeTyped(device, function, vendorId, deviceId, pci::ClassPciBridge, pci::HeaderLayoutBridge,
                   PortType::RootPort, config);
}

std::unique_ptr<PciFunction> MakeSwitchUpstreamPort(uint8_t device, uint8_t function, uint16_t vendorId,
                                                    uint16_t deviceId, PcieFunctionConfig config) {
  return MakeTyped(device, function, vendorId, deviceId, pci::ClassPciBridge, pci::HeaderLayoutBridge,
                   PortType::SwitchUpstream, config);
}

std::unique_ptr<PciFunction> MakeSwitchDownstreamPort(uint8_t device, uint8_t function, uint16_t vendorId,
                                                      uint16_t deviceId, PcieFunctionConfig config) {
  return MakeTyped(device, function, vendorId, deviceId, pci::ClassPciBridge, pci::HeaderLayoutBridge,
                   PortType::SwitchDownstream, config);
}

std::unique_ptr<PciFunction> MakePcieEndpoint(uint8_t device, uint8_t function, uint16_t vendorId, uint16_t deviceId,
                                              uint32_t classCode, PcieFunctionConfig config) {
  return MakeTyped(device, function, vendorId, deviceId, classCode, pci::HeaderLayoutEndpoint, PortType::Endpoint,
                   config);
}

}  // namespace sim

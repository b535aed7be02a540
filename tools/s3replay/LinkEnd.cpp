/*
 * Turns a function's captured registers into an End and decodes its fields into text, bytes and
 * time units. ReadEnd finds each register by name in a RegisterMap built for that snapshot, and
 * mostly keeps the raw field codes, which the small helpers translate when a verdict quotes them.
 * The two L1.2 functions take both ends of a link and combine the support and enable bits from
 * SupportedSubstates and EnabledSubstates into a list of reasons. Nothing is kept between calls.
 */
#include "tools/s3replay/LinkEnd.h"

#include "tools/s3replay/RegisterNames.h"

namespace replay::linkcheck {

namespace {
// Returns the first register of that name. An empty result means the map lists none, which differs
// from a register that reads zero. The offset is written only on a match, so the caller's default
// survives otherwise.
std::optional<uint32_t> RegisterValue(const sim::FunctionSnapshot& s, const RegisterMap& map, const std::string& name,
                                      uint16_t* offset = nullptr) {
  for (const auto& r : map.registers()) {
    if (r.name != name) continue;
    if (offset) *offset = r.offset;
    return s.Read(r.offset, r.width);
  }
  return std::nullopt;
}

// T_POWER_ON: a scale (2, 10, 100 us; 3 reserved) and a value.
uint64_t TPowerOnUs(unsigned scale, unsigned value) {
  // The mask keeps the index inside the four entries, and the reserved scale yields 0 us. Scale 1
  // with value 5 gives 50 us.
  static const unsigned kScaleUs[] = {2, 10, 100, 0};
  return static_cast<uint64_t>(value) * kScaleUs[scale & sim::l1ss::ctl2::TPowerOnScale.Max()];
}
}  // namespace

std::optional<End> ReadEnd(const Board& board, const sim::FunctionSnapshot& s,
                           const std::map<const sim::PciFunction*, std::string>& names) {
  const RegisterMap map(s);
  // This register doubles as the test for a PCI Express function: without it there is no End at
  // all.
  const auto caps = RegisterValue(s, map, "PCI Express Capabilities");
  if (!caps) return std::nullopt;
  End e;
  e.function = s.function;
  e.address = board.LabelOf(s.function);
  e.label = e.address.Text();
  if (auto it = names.find(s.function); it != names.end()) e.name = it->second;
  e.type = static_cast<sim::PortType>(sim::pcie::caps::PortType.Of(*caps));
  // From here on a missing register reads as zero, so its features come out unsupported and
  // disabled. A function without Device Capabilities 2, for instance, gets ltrSupported false, and
  // an absent Device Control gives payload code 0, which is 128 bytes.
  const uint32_t devCap = RegisterValue(s, map, "Device Capabilities").value_or(0);
  const uint32_t devCtl = RegisterValue(s, map, "Device Control").value_or(0);
  const uint32_t linkCap = RegisterValue(s, map, "Link Capabilities").value_or(0);
  const uint32_t linkCtl = RegisterValue(s, map, "Link Control", &e.linkControlOffset).value_or(0);
  const uint32_t devCap2 = RegisterValue(s, map, "Device Capabilities 2").value_or(0);
  const uint32_t devCtl2 = RegisterValue(s, map, "Device Control 2").value_or(0);
  e.mpsSupported = static_cast<uint8_t>(sim::pcie::devcap::MaxPayloadSupported.Of(devCap));
  e.mps = static_cast<uint8_t>(sim::pcie::devctl::MaxPayloadSize.Of(devCtl));
  e.aspmSupport = static_cast<uint8_t>(sim::pcie::linkcap::AspmSupport.Of(linkCap));
  // Masking without a shift is enough because ASPM Control occupies bits 1:0. The result has the
  // same coding as aspmSupport: bit 0 for L0s, bit 1 for L1.
  e.aspmControl = static_cast<uint8_t>(linkCtl & sim::pcie::linkctl::AspmControl.Mask());
  e.l0sExit = static_cast<uint8_t>(sim::pcie::linkcap::L0sExitLatency.Of(linkCap));
  e.l1Exit = static_cast<uint8_t>(sim::pcie::linkcap::L1ExitLatency.Of(linkCap));
  e.l0sAcceptable = static_cast<uint8_t>(sim::pcie::devcap::L0sAcceptableLatency.Of(devCap));
  e.l1Acceptable = static_cast<uint8_t>(sim::pcie::devcap::L1AcceptableLatency.Of(devCap));
  e.commonClock = (linkCtl & sim::pcie::linkctl::CommonClock.Mask()) != 0;
  e.clockPmCapable = (linkCap & sim::pcie::linkcap::ClockPowerManagement.Mask()) != 0;
  e.clockPmEnabled = (linkCtl & sim::pcie::linkctl::ClockPm.Mask()) != 0;
  e.ltrSupported = (devCap2 & sim::pcie::devcap2::LtrMechanism.Mask()) != 0;
  e.ltrEnabled = (devCtl2 & sim::pcie::devctl2::LtrEnable.Mask()) != 0;
  e.obffSupported = static_cast<uint8_t>(sim::pcie::devcap2::Obff.Of(devCap2));
  e.obffEnable = static_cast<uint8_t>(sim::pcie::devctl2::ObffEnable.Of(devCtl2));
  // These stay optional so that a missing capability can be told from one whose registers read
  // zero.
  e.l1ssCap = RegisterValue(s, map, "L1 PM Substates Capabilities");
  e.l1ssCtl1 = RegisterValue(s, map, "L1 PM Substates Control 1");
  e.l1ssCtl2 = RegisterValue(s, map, "L1 PM Substates Control 2");
  return e;
}

// Works by exclusion: a port type other than these two counts as having a link.
bool HasLink(sim::PortType t) {
  return t != sim::PortType::RootComplexIntegratedEndpoint && t != sim::PortType::RootComplexEventCollector;
}
bool IsDownstreamSide(sim::PortType t) { return t == sim::PortType::RootPort || t == sim::PortType::SwitchDownstream; }

const char* AspmText(uint8_t bits) {
  static const char* const kNames[] = {"disabled", "L0s", "L1", "L0s+L1"};
  // The two bits index the table directly, so 3 gives "L0s+L1".
  return kNames[bits & sim::pcie::linkctl::AspmControl.Max()];
}

std::string Bytes(uint8_t encoding) {
  // Each step doubles the size: code 0 is 128 bytes, 2 is 512 and 5 is 4096. The mask bounds the
  // shift at 7. The reserved codes 6 and 7 still print, as 8192 and 16384 bytes.
  return std::to_string(128u << (encoding & sim::pcie::devctl::MaxPayloadSize.Max())) + " bytes";
}

// Names follow the order of the add calls, not the bit positions, and other bits are ignored. With
// both L1.2 bits set the text is "PCI-PM_L1.2+ASPM_L1.2".
std::string L1ssText(uint32_t bits) {
  std::string s;
  auto add = [&](uint32_t bit, const char* name) {
    if (!(bits & bit)) return;
    if (!s.empty()) s += '+';
    s += name;
  };
  add(sim::l1ss::ctl1::PciPmL11Enable.Mask(), "PCI-PM_L1.1");
  add(sim::l1ss::ctl1::PciPmL12Enable.Mask(), "PCI-PM_L1.2");
  add(sim::l1ss::ctl1::AspmL11Enable.Mask(), "ASPM_L1.1");
  add(sim::l1ss::ctl1::AspmL12Enable.Mask(), "ASPM_L1.2");
  return s.empty() ? "none" : s;
}

// LTR_L1.2_THRESHOLD, Control 1: the value times the scale (x1, x32, x1024 ... ns).
uint64_t ThresholdNs(uint32_t ctl1) {
  return sim::LatencyNs(sim::l1ss::ctl1::LtrThresholdValue.Of(ctl1), sim::l1ss::ctl1::LtrThresholdScale.Of(ctl1));
}
uint64_t PortTPowerOnUs(uint32_t cap) {
  return TPowerOnUs(sim::l1ss::cap::PortTPowerOnScale.Of(cap), sim::l1ss::cap::PortTPowerOnValue.Of(cap));
}
uint64_t ProgrammedTPowerOnUs(uint32_t ctl2) {
  return TPowerOnUs(sim::l1ss::ctl2::TPowerOnScale.Of(ctl2), sim::l1ss::ctl2::TPowerOnValue.Of(ctl2));
}

uint32_t SupportedSubstates(const End& e) {
  // The substate bits count only when the capability's overall L1 PM Substates bit is set as well.
  if (!e.l1ssCap || !(*e.l1ssCap & sim::l1ss::cap::L1PmSubstates.Mask())) return 0u;
  return *e.l1ssCap & kL1ssEnables;
}
// An enable bit is returned even where the end doesn't support the substate, so callers must check
// SupportedSubstates too.
uint32_t EnabledSubstates(const End& e) { return e.l1ssCtl1.value_or(0) & kL1ssEnables; }

// Why the link cannot enter ASPM L1.2 as its registers stand (empty when
// it can): L1.2 is a substate of ASPM L1, so both ends need L1 supported
// and enabled, and ASPM L1.2 supported and enabled.
std::string AspmL12Blocked(const End& p, const End& d) {
  std::string why;
  auto add = [&](const std::string& reason) { why += (why.empty() ? "" : ", ") + reason; };
  // Neither end stops the search, so the text lists every obstacle, at most two for each end: one
  // for L1 and one for L1.2. A clear enable is reported only where support exists, since missing
  // support already explains it.
  for (const End* e : {&p, &d}) {
    if (!(e->aspmSupport & sim::pcie::aspm::L1.Mask())) {
      add(e->label + " reports no ASPM L1 support");
    } else if (!(e->aspmControl & sim::pcie::aspm::L1.Mask())) {
      add("ASPM L1 disabled at " + e->label);
    }
    if (!(SupportedSubstates(*e) & kAspmL12)) {
      add(e->label + " does not support ASPM L1.2");
    } else if (!(EnabledSubstates(*e) & kAspmL12)) {
      add("ASPM L1.2 Enable clear at " + e->label);
    }
  }
  return why;
}
// The same for PCI-PM L1.2, entered from the L1 of a device power state
// whatever ASPM Control says.
std::string PciPmL12Blocked(const End& p, const End& d) {
  std::string why;
  for (const End* e : {&p, &d}) {
    // The AND is nonzero only if this end both supports and enables the substate. Otherwise the
    // end adds a single reason, with missing support taking precedence over a clear enable.
    if (SupportedSubstates(*e) & EnabledSubstates(*e) & kPciPmL12) continue;
    why += (why.empty() ? "" : ", ") +
           std::string(SupportedSubstates(*e) & kPciPmL12 ? "PCI-PM L1.2 Enable clear at "
                                                          : "no PCI-PM L1.2 support at ") +
           e->label;
  }
  return why;
}

// A rule that binds only where L1.2 can be entered: FAIL there, else a

}  // namespace replay::linkcheck

#include "tools/s3replay/LinkCheck.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>

#include "sim/Capabilities.h"
#include "sim/RegisterTable.h"
#include "tools/s3replay/DeviceNames.h"
#include "tools/s3replay/Diagnostics.h"
#include "tools/s3replay/LinkEnd.h"
#include "tools/s3replay/LinkLatency.h"

namespace replay {

namespace {

using namespace linkcheck;

constexpr const char* kBaseSpecification = "PCI Express Base Specification";
constexpr unsigned kMaxDepth = 256;  // bus numbers bound a real hierarchy

// Bus number register: secondary 15:8, subordinate 23:16.
constexpr uint16_t kBusNumbers = sim::pci::PrimaryBus;
constexpr uint32_t kBusNumberFields = sim::pci::busnumbers::Secondary.Mask() | sim::pci::busnumbers::Subordinate.Mask();

class Checker {
 public:
  Checker(const Board& board, const sim::MachineSnapshot& state, const ReplayResult* replay)
      : board_(board), state_(state), replay_(replay), names_(NameFunctions(*board.machine)) {}

  CheckReport Run() {
    for (const auto& s : state_.functions) {
      if (auto e = ReadEnd(board_, s, names_)) ends_[s.function] = *e;
    }
    for (const auto& [function, e] : ends_) byAddress_[AddressKey(e.address)] = &e;
    for (const auto& s : state_.functions) {
      if (s.function->ForwardsConfiguration()) Bridge(s);
      if (!s.parent) continue;
      auto port = ends_.find(s.parent);
      auto device = ends_.find(s.function);
      if (port == ends_.end() || device == ends_.end()) continue;
      if (!IsDownstreamSide(port->second.type) || !HasLink(device->second.type)) continue;
      Link(port->second, device->second, s);
      ++report_.links;
    }
    for (const auto& v : report_.verdicts) ++report_.counts[static_cast<int>(v.verdict)];
    return report_;
  }

 private:
  void Add(const End& port, const End* device, const char* rule, Verdict verdict, const char* registers,
           const std::string& section, const std::string& detail) {
    LinkVerdict v;
    v.port = port.label;
    v.portName = port.name;
    if (device) {
      v.device = device->label;
      v.deviceName = device->name;
    }
    v.rule = rule;
    v.verdict = verdict;
    v.registers = registers;
    v.section = std::string(kBaseSpecification) + " " + section;
    v.detail = detail;
    report_.verdicts.push_back(v);
  }

  static uint32_t AddressKey(const FunctionLabel& l) {
    return static_cast<uint32_t>(l.bus) << 16 | static_cast<uint32_t>(l.device) << 8 | l.function;
  }

  // The function whose registers control the link of e. In a multi-function
  // device on an Upstream Port, function 0's LTR Mechanism Enable and L1 PM
  // Substates act for the whole component (the others' enable is RsvdP and
  // they may lack the L1 PM Substates capability).
  const End& LinkOwner(const End& e) const {
    if (IsDownstreamSide(e.type) || e.type == sim::PortType::PciToPcieBridge || e.address.function == 0) return e;
    FunctionLabel zero = e.address;
    zero.function = 0;
    auto it = byAddress_.find(AddressKey(zero));
    return it == byAddress_.end() ? e : *it->second;
  }

  void Link(const End& p, const End& d, const sim::FunctionSnapshot& deviceSnapshot) {
    Aspm(p, d);
    ExitLatencies(p, d, deviceSnapshot);
    CommonClock(p, d);
    Payload(p, d, deviceSnapshot);
    L1Substates(p, d);
    Ltr(p, d, deviceSnapshot);
    Obff(p, d);
    ClockPm(p, d);
  }

  // Software must not enable L0s in either direction unless both ends
  // support it, and enables L1 in the port only when the device below has
  // it enabled (the port is enabled after the device and disabled before).
  void Aspm(const End& p, const End& d) {
    const uint8_t both = p.aspmSupport & d.aspmSupport;
    const uint8_t beyond = (p.aspmControl | d.aspmControl) & ~both;
    char buf[256];
    std::snprintf(buf, sizeof buf, "port %s enables %s (supports %s), device %s enables %s (supports %s)",
                  p.label.c_str(), AspmText(p.aspmControl), AspmText(p.aspmSupport), d.label.c_str(),
                  AspmText(d.aspmControl), AspmText(d.aspmSupport));
    Add(p, &d, "ASPM only where both ends support it", beyond ? Verdict::Fail : Verdict::Pass,
        "Link Capabilities 11:10 ASPM Support, Link Control 1:0 ASPM Control", "5.4.1.3, 7.5.3.6, 7.5.3.7",
        beyond ? std::string(buf) + ": " + AspmText(beyond) + " enabled beyond what both ends support" : buf);
    Verdict agree = Verdict::Pass;
    std::string why = "both ends agree";
    if ((p.aspmControl & sim::pcie::aspm::L1.Mask()) && !(d.aspmControl & sim::pcie::aspm::L1.Mask())) {
      agree = Verdict::Fail;
      why = "L1 enabled in the port but not in the device below it";
    } else if (p.aspmControl != d.aspmControl) {
      agree = Verdict::Warn;
      why = "the two ends enable different states";
    }
    Add(p, &d, "ASPM the same at both ends", agree, "Link Control 1:0 ASPM Control", "5.4.1.3, 7.5.3.7",
        std::string(buf) + ": " + why);
  }

  // The Endpoint's acceptable latencies bound the exit latencies of every
  // link between it and the root port that is in L0s or L1: for L1 the
  // largest exit latency of those links plus 1 us per switch on the path
  // (the exits ripple up through each switch), for L0s each link on its own.
  void ExitLatencies(const End& p, const End& d, const sim::FunctionSnapshot& ds) {
    if (d.type != sim::PortType::Endpoint && d.type != sim::PortType::LegacyEndpoint) return;
    std::vector<PathLink> l0s, l1;
    unsigned switches = 0;
    const End* below = &d;
    const sim::PciFunction* up = ds.parent;
    for (unsigned depth = 0; up && depth < kMaxDepth; ++depth) {
      auto port = ends_.find(up);
      if (port == ends_.end()) break;
      const End& a = port->second;
      const uint8_t both = a.aspmControl & below->aspmControl;
      const uint8_t either = a.aspmControl | below->aspmControl;
      // L1 needs both ends (the upstream component asks, the port accepts);
      // each transmitter enters L0s on its own.
      l1.push_back({a.label, below->label, a.l1Exit, below->l1Exit, (both & sim::pcie::aspm::L1.Mask()) != 0});
      l0s.push_back({a.label, below->label, a.l0sExit, below->l0sExit, (either & sim::pcie::aspm::L0s.Mask()) != 0});
      if (a.type != sim::PortType::SwitchDownstream) break;
      // Up through the switch: its upstream port is the next link's lower end.
      const sim::FunctionSnapshot* as = state_.Find(up);
      const sim::PciFunction* upstream = as ? as->parent : nullptr;
      auto u = upstream ? ends_.find(upstream) : ends_.end();
      if (u == ends_.end()) break;
      ++switches;
      below = &u->second;
      const sim::FunctionSnapshot* us = state_.Find(upstream);
      up = us ? us->parent : nullptr;
    }
    const LatencyJudgement j1 = JudgeL1Path(l1, switches, d.label, d.l1Acceptable);
    if (j1.judged) {
      Add(p, &d, "L1 exit latency of the path within what the endpoint accepts",
          j1.withinLimit ? Verdict::Pass : Verdict::Warn,
          "Link Capabilities 17:15 L1 Exit Latency of each end of every link to the root port, Link Control 1:0 "
          "ASPM Control, Device Capabilities 11:9 Endpoint L1 Acceptable Latency",
          "5.4.1.2.2, 7.5.3.3, 7.5.3.6", j1.detail);
    }
    const LatencyJudgement j0 = JudgeL0sPath(l0s, d.label, d.l0sAcceptable);
    if (j0.judged) {
      Add(p, &d, "L0s exit latency of each link within what the endpoint accepts",
          j0.withinLimit ? Verdict::Pass : Verdict::Warn,
          "Link Capabilities 14:12 L0s Exit Latency of each end of every link to the root port, Link Control 1:0 "
          "ASPM Control, Device Capabilities 8:6 Endpoint L0s Acceptable Latency",
          "5.4.1.1, 7.5.3.3, 7.5.3.6", j0.detail);
    }
  }

  void CommonClock(const End& p, const End& d) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "port %s %s, device %s %s", p.label.c_str(), p.commonClock ? "set" : "clear",
                  d.label.c_str(), d.commonClock ? "set" : "clear");
    Add(p, &d, "Common Clock Configuration the same at both ends",
        p.commonClock == d.commonClock ? Verdict::Pass : Verdict::Fail, "Link Control 6 Common Clock Configuration",
        "7.5.3.7", buf);
    if (!replay_) return;
    // After changing the bit in both components, software retrains the
    // link from the port so that both report exit latencies for the new
    // clocking.
    const sim::FunctionSnapshot* pb = replay_->before.Find(p.function);
    const sim::FunctionSnapshot* db = replay_->before.Find(d.function);
    if (!pb || !db) return;
    const bool pChanged =
        ((pb->Read(p.linkControlOffset, 16) & sim::pcie::linkctl::CommonClock.Mask()) != 0) != p.commonClock;
    const bool dChanged =
        ((db->Read(d.linkControlOffset, 16) & sim::pcie::linkctl::CommonClock.Mask()) != 0) != d.commonClock;
    if (!pChanged && !dChanged) {
      Add(p, &d, "Retrain Link after a Common Clock Configuration change", Verdict::Pass,
          "Link Control 6 Common Clock Configuration, 5 Retrain Link (the replay's writes)", "7.5.3.7",
          "Common Clock Configuration not changed by the replay");
      return;
    }
    // The bit as each write leaves it, from the value before the replay: a
    // write changes it only when it flips it.
    bool current[2] = {(pb->Read(p.linkControlOffset, 16) & sim::pcie::linkctl::CommonClock.Mask()) != 0,
                       (db->Read(d.linkControlOffset, 16) & sim::pcie::linkctl::CommonClock.Mask()) != 0};
    std::optional<size_t> lastChange, retrain;
    for (size_t k = 0; k < replay_->accesses.size() && k < replay_->targets.size(); ++k) {
      const sim::Access& a = replay_->accesses[k];
      const AccessTarget& t = replay_->targets[k];
      if (a.kind != sim::AccessKind::MmioWrite || t.space != Space::Config || !t.function) continue;
      const End* end = t.function == p.function ? &p : t.function == d.function ? &d : nullptr;
      if (!end) continue;
      const unsigned bytes = a.width / 8;
      if (end->linkControlOffset < t.offset || end->linkControlOffset >= t.offset + bytes) continue;
      const uint32_t linkControl = a.value >> (8 * (end->linkControlOffset - t.offset));
      const bool written = (linkControl & sim::pcie::linkctl::CommonClock.Mask()) != 0;
      bool& bit = current[end == &p ? 0 : 1];
      if (written != bit) {
        bit = written;
        lastChange = k;
        retrain.reset();  // a retrain counts only after the last change
      }
      if (end == &p && (linkControl & sim::pcie::linkctl::RetrainLink.Mask()) && lastChange) retrain = k;
    }
    char detail[200];
    if (retrain) {
      std::snprintf(
          detail, sizeof detail,
          "Common Clock Configuration changed (last write: access %zu); Retrain Link written to port %s at access %zu",
          static_cast<size_t>(replay_->SeqOf(*lastChange)), p.label.c_str(),
          static_cast<size_t>(replay_->SeqOf(*retrain)));
    } else {
      std::snprintf(detail, sizeof detail,
                    "Common Clock Configuration changed but no Retrain Link was written to port %s after it",
                    p.label.c_str());
    }
    Add(p, &d, "Retrain Link after a Common Clock Configuration change", retrain ? Verdict::Pass : Verdict::Fail,
        "Link Control 6 Common Clock Configuration, 5 Retrain Link (the replay's writes)", "7.5.3.7", detail);
  }

  // A receiver treats a TLP larger than its own Max_Payload_Size as
  // malformed, so every function on the path from the root port needs the
  // same size, and none may be set above what it supports.
  void Payload(const End& p, const End& d, const sim::FunctionSnapshot& ds) {
    std::string detail;
    bool beyond = false;
    for (const End* e : {&p, &d}) {
      if (!detail.empty()) detail += ", ";
      detail += e->label + " " + Bytes(e->mps) + " (supports " + Bytes(e->mpsSupported) + ")";
      beyond |= e->mps > e->mpsSupported;
    }
    Add(p, &d, "Max_Payload_Size within what each function supports", beyond ? Verdict::Fail : Verdict::Pass,
        "Device Capabilities 2:0 Max_Payload_Size Supported, Device Control 7:5 Max_Payload_Size", "7.5.3.3, 7.5.3.4",
        detail);
    std::string path = d.label + " " + Bytes(d.mps);
    bool differs = false;
    const sim::PciFunction* up = ds.parent;
    for (unsigned depth = 0; up && depth < kMaxDepth; ++depth) {
      auto it = ends_.find(up);
      if (it == ends_.end()) break;
      path += ", " + it->second.label + " " + Bytes(it->second.mps);
      differs |= it->second.mps != d.mps;
      const sim::FunctionSnapshot* s = state_.Find(up);
      up = s ? s->parent : nullptr;
    }
    Add(p, &d, "Max_Payload_Size the same along the path from the root port", differs ? Verdict::Fail : Verdict::Pass,
        "Device Control 7:5 Max_Payload_Size of every function up to the root port", "2.2.2, 7.5.3.4", path);
  }

  // WARN that says why the link never gets there.
  static Verdict InContext(bool holds, const std::string& blocked, std::string& detail) {
    if (holds) return Verdict::Pass;
    if (blocked.empty()) return Verdict::Fail;
    detail += " (not binding now, L1.2 cannot be entered: " + blocked + ")";
    return Verdict::Warn;
  }

  void L1Substates(const End& p, const End& device) {
    const char* regs = "L1 PM Substates Capabilities 4:0, Control 1 3:0";
    if (!p.l1ssCap && !device.l1ssCap && !LinkOwner(device).l1ssCap) return;  // no end has the capability
    // The device end as the link sees it: in a multi-function device its
    // function 0's L1 PM Substates and LTR enable.
    End d = device;
    const End& owner = LinkOwner(device);
    std::string ownerNote;
    if (&owner != &device) {
      if (!d.l1ssCap && owner.l1ssCap) {
        d.l1ssCap = owner.l1ssCap;
        d.l1ssCtl1 = owner.l1ssCtl1;
        d.l1ssCtl2 = owner.l1ssCtl2;
        ownerNote = "; L1 PM Substates of " + owner.label + ", which controls the link";
      }
      d.ltrEnabled = owner.ltrEnabled;
    }
    const uint32_t pEn = EnabledSubstates(p), dEn = EnabledSubstates(d);
    const uint32_t both = SupportedSubstates(p) & SupportedSubstates(d);
    const uint32_t beyond = (pEn | dEn) & ~both;
    const std::string values = "port " + p.label + " enables " + L1ssText(pEn) + " (supports " +
                               L1ssText(SupportedSubstates(p)) + "), device " + d.label + " enables " + L1ssText(dEn) +
                               " (supports " + L1ssText(SupportedSubstates(d)) + ")" + ownerNote;
    Add(p, &d, "L1 PM Substates only where both ends support them", beyond ? Verdict::Fail : Verdict::Pass, regs,
        "5.5.4, 7.8.3.2, 7.8.3.3",
        beyond ? values + ": " + L1ssText(beyond) + " beyond what both ends support" : values);
    Add(p, &d, "L1 PM Substates the same at both ends", pEn == dEn ? Verdict::Pass : Verdict::Warn, regs,
        "5.5.4, 7.8.3.3", values);
    if (!p.l1ssCtl1 || !d.l1ssCtl1) return;
    const std::string aspmBlocked = AspmL12Blocked(p, d);
    const uint64_t pThr = ThresholdNs(*p.l1ssCtl1), dThr = ThresholdNs(*d.l1ssCtl1);
    std::string thrDetail =
        "port " + p.label + " " + std::to_string(pThr) + " ns, device " + d.label + " " + std::to_string(dThr) + " ns";
    const Verdict thr = InContext(pThr == dThr, aspmBlocked, thrDetail);
    Add(p, &d, "LTR_L1.2_THRESHOLD the same at both ends", thr,
        "L1 PM Substates Control 1 25:16 LTR_L1.2_THRESHOLD_Value, 31:29 LTR_L1.2_THRESHOLD_Scale; Link Control 1:0 "
        "ASPM Control",
        "5.5.4, 7.8.3.3", thrDetail);
    if (!((pEn | dEn) & kL12Enables)) return;
    // L1.2 by either road: blocked only when both are.
    const std::string pciPmBlocked = PciPmL12Blocked(p, d);
    const std::string l12Blocked =
        aspmBlocked.empty() || pciPmBlocked.empty() ? "" : "ASPM: " + aspmBlocked + "; PCI-PM: " + pciPmBlocked;
    // L1.2 exit: each end waits its T_POWER_ON before driving the link, and
    // the other end's Port T_POWER_ON says how long that must be.
    const uint64_t pNeeds = PortTPowerOnUs(p.l1ssCap.value_or(0)), dNeeds = PortTPowerOnUs(d.l1ssCap.value_or(0));
    const uint64_t pTon = ProgrammedTPowerOnUs(p.l1ssCtl2.value_or(0)),
                   dTon = ProgrammedTPowerOnUs(d.l1ssCtl2.value_or(0));
    std::string tonDetail = "port " + p.label + " waits " + std::to_string(pTon) + " us, device " + d.label +
                            " needs " + std::to_string(dNeeds) + " us; device " + d.label + " waits " +
                            std::to_string(dTon) + " us, port " + p.label + " needs " + std::to_string(pNeeds) + " us";
    const Verdict ton = InContext(pTon >= dNeeds && dTon >= pNeeds, l12Blocked, tonDetail);
    Add(p, &d, "T_POWER_ON at least what the other end needs", ton,
        "L1 PM Substates Capabilities 17:16, 23:19 Port T_POWER_ON; Control 2 1:0, 7:3 T_POWER_ON",
        "5.5.4, 7.8.3.2, 7.8.3.4", tonDetail);
    const uint64_t cmNeed = std::max(sim::l1ss::cap::CommonModeRestoreTime.Of(p.l1ssCap.value_or(0)),
                                     sim::l1ss::cap::CommonModeRestoreTime.Of(d.l1ssCap.value_or(0)));
    const uint64_t cm = sim::l1ss::ctl1::CommonModeRestoreTime.Of(*p.l1ssCtl1);
    std::string cmDetail =
        "port " + p.label + " " + std::to_string(cm) + " us, the ends need " + std::to_string(cmNeed) + " us";
    const Verdict cmVerdict = InContext(cm >= cmNeed, l12Blocked, cmDetail);
    Add(p, &d, "Common_Mode_Restore_Time at least what each end needs", cmVerdict,
        "L1 PM Substates Capabilities 15:8 Port Common_Mode_Restore_Time; the port's Control 1 15:8",
        "5.5.4, 7.8.3.2, 7.8.3.3", cmDetail);
    if ((pEn | dEn) & kAspmL12) {
      std::string ltrDetail = std::string("LTR Mechanism Enable: port ") + p.label +
                              (p.ltrEnabled ? " set" : " clear") + ", device " + d.label +
                              (d.ltrEnabled ? " set" : " clear") +
                              (&owner != &device ? " (that of " + owner.label + ", which controls the link)" : "");
      const Verdict ltr = InContext(p.ltrEnabled && d.ltrEnabled, aspmBlocked, ltrDetail);
      Add(p, &d, "ASPM L1.2 only with LTR enabled", ltr,
          "L1 PM Substates Control 1 2 ASPM L1.2 Enable, Device Control 2 10 LTR Mechanism Enable; Link Control 1:0 "
          "ASPM Control",
          "5.5.1, 6.18, 7.8.3.3", ltrDetail);
    }
  }

  // An Endpoint's LTR messages travel up to the root: LTR is enabled in a
  // function only where it is supported and every port above has it enabled.
  void Ltr(const End& p, const End& d, const sim::FunctionSnapshot& ds) {
    const char* regs = "Device Capabilities 2 11 LTR Mechanism Supported, Device Control 2 10 LTR Mechanism Enable";
    for (const End* e : {&p, &d}) {
      if (!e->ltrEnabled || e->ltrSupported) continue;
      Add(p, &d, "LTR only where supported", Verdict::Fail, regs, "6.18, 7.5.3.15, 7.5.3.16",
          e->label + " has LTR Mechanism Enable set without LTR Mechanism Supported");
    }
    if (!d.ltrEnabled) {
      Add(p, &d, "LTR only below ports that have it", Verdict::Pass, regs, "6.18, 7.5.3.16",
          "LTR Mechanism Enable clear on " + d.label);
      return;
    }
    std::string missing;
    const sim::PciFunction* up = ds.parent;
    for (unsigned depth = 0; up && depth < kMaxDepth; ++depth) {
      auto it = ends_.find(up);
      if (it == ends_.end()) break;
      if (!it->second.ltrEnabled) missing += (missing.empty() ? "" : ", ") + it->second.label;
      const sim::FunctionSnapshot* s = state_.Find(up);
      up = s ? s->parent : nullptr;
    }
    Add(p, &d, "LTR only below ports that have it", missing.empty() ? Verdict::Pass : Verdict::Fail, regs,
        "6.18, 7.5.3.16",
        missing.empty() ? "LTR Mechanism Enable set on " + d.label + " and every port above it"
                        : "LTR Mechanism Enable set on " + d.label + " but clear on " + missing);
  }

  void Obff(const End& p, const End& d) {
    std::string detail;
    bool bad = false;
    for (const End* e : {&p, &d}) {
      // The signalling the enable selects, as OBFF Supported bits.
      const uint32_t needs = e->obffEnable == 0 ? 0
                             : e->obffEnable == sim::pcie::devctl2::ObffEnableWake
                                 ? sim::pcie::devcap2::ObffWake.Mask()
                                 : sim::pcie::devcap2::ObffMessage.Mask();
      static const char* const kEnable[] = {"disabled", "message variation A", "message variation B", "WAKE#"};
      static const char* const kSupport[] = {"none", "message", "WAKE#", "message and WAKE#"};
      if (!detail.empty()) detail += ", ";
      detail += e->label + " " + kEnable[e->obffEnable] + " (supports " + kSupport[e->obffSupported] + ")";
      bad |= (needs & sim::pcie::devcap2::Obff.Place(e->obffSupported)) != needs;
    }
    Add(p, &d, "OBFF only where supported", bad ? Verdict::Fail : Verdict::Pass,
        "Device Capabilities 2 19:18 OBFF Supported, Device Control 2 14:13 OBFF Enable", "6.19, 7.5.3.15, 7.5.3.16",
        detail);
  }

  void ClockPm(const End& p, const End& d) {
    std::string detail;
    bool bad = false;
    for (const End* e : {&p, &d}) {
      if (!detail.empty()) detail += ", ";
      detail += e->label + (e->clockPmEnabled ? " enabled" : " disabled") +
                (e->clockPmCapable ? " (capable)" : " (not capable)");
      bad |= e->clockPmEnabled && !e->clockPmCapable;
    }
    Add(p, &d, "Clock Power Management only where supported", bad ? Verdict::Fail : Verdict::Pass,
        "Link Capabilities 18 Clock Power Management, Link Control 8 Enable Clock Power Management", "7.5.3.6, 7.5.3.7",
        detail);
  }

  // A resume leaves bridges as the reset left them or as the boot numbered
  // them; numbers given during the replay and not taken back route
  // configuration requests to buses nobody enumerated.
  void Bridge(const sim::FunctionSnapshot& s) {
    End self;
    if (auto it = ends_.find(s.function); it != ends_.end()) {
      self = it->second;
    } else {
      self.label = board_.LabelOf(s.function).Text();
      if (auto n = names_.find(s.function); n != names_.end()) self.name = n->second;
    }
    const uint32_t now = s.Read(kBusNumbers, 32);
    const unsigned secondary = sim::pci::busnumbers::Secondary.Of(now),
                   subordinate = sim::pci::busnumbers::Subordinate.Of(now);
    char detail[160];
    std::snprintf(detail, sizeof detail, "secondary %u, subordinate %u", secondary, subordinate);
    Verdict v = Verdict::Pass;
    std::string why;
    if (secondary != 0 && subordinate < secondary) {
      v = Verdict::Fail;
      why = ": the subordinate bus is below the secondary one";
    }
    if (replay_) {
      const sim::FunctionSnapshot* b = replay_->before.Find(s.function);
      const uint32_t then = b ? b->Read(kBusNumbers, 32) : 0;
      if ((now & kBusNumberFields) != 0 && (now & kBusNumberFields) != (then & kBusNumberFields)) {
        v = Verdict::Fail;
        why = ": bus numbers given during the replay are left in place (before: secondary " +
              std::to_string(sim::pci::busnumbers::Secondary.Of(then)) + ", subordinate " +
              std::to_string(sim::pci::busnumbers::Subordinate.Of(then)) + ")";
      } else if ((now & kBusNumberFields) == 0 && (then & kBusNumberFields) != 0) {
        why = " (the boot's numbers were cleared, as after a reset)";
      }
    }
    Add(self, nullptr, "no leftover bus numbers", v, "Bus Numbers 15:8 Secondary, 23:16 Subordinate Bus Number",
        "7.5.1.3", detail + why);
  }

  const Board& board_;
  const sim::MachineSnapshot& state_;
  const ReplayResult* replay_;
  std::map<const sim::PciFunction*, std::string> names_;
  std::map<const sim::PciFunction*, End> ends_;
  std::map<uint32_t, const End*> byAddress_;  // by the address the board's firmware gave
  CheckReport report_;
};

}  // namespace

CheckReport CheckLinks(const Board& board, const sim::MachineSnapshot& state, const ReplayResult* replay) {
  CheckReport report = Checker(board, state, replay).Run();
  if (!replay) return report;
  report.replayed = true;
  // The same rules on the state before the replay: a verdict the machine
  // already earned as captured is not the replay's doing. Verdicts are
  // matched by link and rule, in order where one rule speaks twice.
  const CheckReport before = Checker(board, replay->before, nullptr).Run();
  std::map<std::string, std::vector<Verdict>> earlier;
  for (const auto& v : before.verdicts) earlier[v.port + "|" + v.device + "|" + v.rule].push_back(v.verdict);
  std::map<std::string, size_t> seen;
  for (auto& v : report.verdicts) {
    const std::string key = v.port + "|" + v.device + "|" + v.rule;
    const size_t n = seen[key]++;
    auto it = earlier.find(key);
    v.introduced = it == earlier.end() || n >= it->second.size() || it->second[n] != v.verdict;
    if (v.introduced && v.verdict != Verdict::Pass) ++report.introducedFindings;
  }
  return report;
}

}  // namespace replay

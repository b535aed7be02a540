#include "tools/s3replay/ScriptGenerator.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "include/ResumeScript.h"
#include "sim/Capabilities.h"
#include "sim/LspciImport.h"
#include "sim/PciTree.h"
#include "sim/RegisterTable.h"
#include "tools/s3replay/DeviceNames.h"
#include "tools/s3replay/Diagnostics.h"
#include "tools/s3replay/MachineView.h"
#include "tools/s3replay/RegisterNames.h"
#include "tools/s3replay/YamlReader.h"

namespace replay {

namespace {

constexpr unsigned kMaxDepth = 256;  // bus numbers bound a real hierarchy
constexpr unsigned kLastBus = 255;
constexpr uint32_t kAspmAutomatic = 4;
constexpr uint8_t kOptionsLtrEnable = 0x01;
constexpr uint8_t kOptionsObffEnable = 0x02;
// Max Snoop / No-Snoop Latency bound of the options record: 3 x 1 048 576 ns
// (value 3, scale 4) with bit 15 marking it present; about 3 ms, which no
// device's tolerance reaches, so the bound only fills in for functions that
// report none.
constexpr uint16_t kDefaultLatencyBound = 0x9003;
// Latency modes 2: the root port's register 0x404 marks both halves valid
// and the latency gathered from the hierarchy stays.
constexpr uint8_t kLatencyModeGathered = 2;
constexpr const char* kOptionsName = "policy";

using Bus = std::vector<std::unique_ptr<sim::PciFunction>>;

bool IsRootPort(const sim::PciFunction& f) { return sim::FindPortType(f) == sim::PortType::RootPort; }

// The hierarchy bring-up reads a root port's Slot Status at the fixed
// offset 0x5A, which is where it lies with the PCI Express capability at
// 0x40; a recorder records no bring-up for a port built otherwise.
bool BringUpReadsSlotStatus(const sim::PciFunction& port) {
  sim::FunctionSnapshot s;
  s.function = &port;
  for (uint16_t offset = 0; offset < sim::pci::ExtendedConfigSize; offset += 4) {
    const uint32_t v = port.Peek(offset, 32);
    for (unsigned i = 0; i < 4; ++i) s.config[offset + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  const RegisterMap map(s);
  for (const auto& r : map.registers()) {
    if (r.name == "PCI Express Capability List") return r.offset == sim::rootport::PciExpressCapability;
  }
  return false;
}

const sim::PciFunction* PortAt(const Board& board, const PortBuses& p) {
  const Bus* bus = &board.machine->bus0();
  if (p.bus != 0) bus = &board.machine->other_root_buses().at(p.bus);
  for (const auto& f : *bus) {
    if (f->device() == p.device && f->function() == p.function) return f.get();
  }
  return nullptr;
}

// Bridges at and below f: each needs a bus number of its own.
unsigned BridgesBelow(const sim::PciFunction& f, unsigned depth) {
  if (depth > kMaxDepth) return 0;
  unsigned n = 0;
  for (const auto& c : f.children) {
    if (c->ForwardsConfiguration()) n += 1 + BridgesBelow(*c, depth + 1);
  }
  return n;
}

// The largest bus number the boot gave anything below f, by the board's labels.
unsigned HighestLabelBus(const Board& board, const sim::PciFunction& f, unsigned depth) {
  unsigned highest = 0;
  if (depth > kMaxDepth) return highest;
  for (const auto& c : f.children) {
    const FunctionLabel l = board.LabelOf(c.get());
    if (l.device != 0xFF) highest = std::max<unsigned>(highest, l.bus);
    highest = std::max(highest, HighestLabelBus(board, *c, depth + 1));
  }
  return highest;
}

unsigned HighestBusInUse(const Bus& bus, unsigned depth) {
  unsigned highest = 0;
  if (depth > kMaxDepth) return highest;
  for (const auto& f : bus) {
    if (f->ForwardsConfiguration())
      highest = std::max<unsigned>({highest, f->SecondaryBusNumber(), f->SubordinateBusNumber()});
    highest = std::max(highest, HighestBusInUse(f->children, depth + 1));
  }
  return highest;
}

std::string Bdf(unsigned bus, unsigned device, unsigned function) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02x:%02x.%x", bus, device, function);
  return buf;
}

std::string Describe(const sim::PciFunction& f, const std::string& boardName) {
  const uint16_t vendor = static_cast<uint16_t>(f.Peek(sim::pci::VendorId, 16));
  const uint16_t device = static_cast<uint16_t>(f.Peek(sim::pci::DeviceId, 16));
  char ids[16];
  std::snprintf(ids, sizeof ids, "%04x:%04x", vendor, device);
  std::string s = ids;
  const std::string name = DeviceName(vendor, device);
  if (!name.empty()) s += " " + name;
  if (!boardName.empty() && boardName != name) s += " (" + boardName + ")";
  return s;
}

const char* AspmPolicyName(uint32_t setting) {
  switch (setting) {
    case kAspmAutomatic:
      return "automatic: from the hierarchy's capabilities, overrides and latencies";
    case 0:
      return "off";
    case 1:
      return "L0s where the root port supports it";
    case 2:
      return "L1 where the root port supports it";
    case 3:
      return "L0s and L1 where the root port supports them";
  }
  return "mask";
}

const char* L1ssPolicyName(uint32_t mode) {
  switch (mode) {
    case 0:
      return "none";
    case 1:
      return "PCI-PM L1.1, ASPM L1.1 and L1.2";
    case 2:
      return "PCI-PM L1.2, ASPM L1.1 and L1.2";
  }
  return "all four substates";
}

struct Extras {
  std::vector<EntrySpec> entries;
};

// Codec verbs and sideband changes to append: a YAML file holding only
// `entries:`, each of type hda-verb or sideband-rmw, in the script's format.
Extras LoadExtras(const std::string& path) {
  Extras out;
  YAML::Node root = LoadYamlFile(path);
  if (!root.IsMap()) throw InputError(path, LineOf(root), "expected a mapping with 'entries'");
  for (const auto& key : root) {
    const std::string k = key.first.Scalar();
    if (k != "entries") throw InputError(path, LineOf(key.first), "unknown key '" + k + "' (only 'entries' is read)");
  }
  // The entries are read by the script's own reader, so they take exactly
  // its keys and ranges; the table address given here is never used, and
  // appended after the file's text it keeps the file's line numbers.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const ScriptSpec parsed = ParseScript(text.str() + "\ntable: 0\n", path);
  for (size_t i = 0; i < parsed.entries.size(); ++i) {
    const EntrySpec& e = parsed.entries[i];
    if (e.raw || (e.type != ResumeEntryHdaVerb && e.type != ResumeEntrySidebandRmw)) {
      const int line = i < root["entries"].size() ? LineOf(root["entries"][i]) : 0;
      throw InputError(path, line,
                       "entry " + std::to_string(i) + ": only hda-verb and sideband-rmw entries can be appended");
    }
    out.entries.push_back(e);
  }
  return out;
}

FieldValue Value(uint64_t v) {
  FieldValue f;
  f.value = v;
  return f;
}
FieldValue Ref(const std::string& name) {
  FieldValue f;
  f.ref = name;
  return f;
}

}  // namespace

uint32_t ParseAspmPolicy(const std::string& text) {
  if (text == "auto") return kAspmAutomatic;
  if (text == "off") return 0;
  if (text == "l0s") return 1;
  if (text == "l1") return 2;
  if (text == "l0s-l1") return 3;
  throw InputError("command line", 0, "--aspm: '" + text + "' is not one of auto, off, l0s, l1, l0s-l1");
}

uint32_t ParseL1ssPolicy(const std::string& text) {
  if (text == "off") return 0;
  if (text == "1") return 1;
  if (text == "2") return 2;
  if (text == "all") return 3;
  throw InputError("command line", 0, "--l1ss: '" + text + "' is not one of off, 1, 2, all");
}

std::vector<PortBuses> PlanRootPorts(const Board& board) {
  const sim::Machine& m = *board.machine;
  struct Port {
    const sim::PciFunction* f;
    uint8_t rootBus;
  };
  std::vector<Port> ports;
  auto collect = [&](const Bus& bus, uint8_t number) {
    std::vector<const sim::PciFunction*> sorted;
    for (const auto& f : bus) sorted.push_back(f.get());
    std::stable_sort(sorted.begin(), sorted.end(), [](const sim::PciFunction* a, const sim::PciFunction* b) {
      return (a->device() << 3 | a->function()) < (b->device() << 3 | b->function());
    });
    // A root port with nothing below it has no link to bring up.
    for (const sim::PciFunction* f : sorted) {
      if (IsRootPort(*f) && !f->children.empty()) ports.push_back({f, number});
    }
  };
  collect(m.bus0(), 0);
  for (const auto& [number, functions] : m.other_root_buses()) collect(functions, number);

  unsigned nextFree = HighestBusInUse(m.bus0(), 0);
  for (const auto& [number, functions] : m.other_root_buses()) {
    nextFree = std::max<unsigned>({nextFree, number, HighestBusInUse(functions, 0)});
  }
  std::vector<PortBuses> out;
  std::vector<std::pair<unsigned, unsigned>> taken;
  for (const auto& p : ports) nextFree = std::max(nextFree, HighestLabelBus(board, *p.f, 0));
  nextFree += 1;

  auto overlaps = [&](unsigned lo, unsigned hi) {
    for (const auto& [a, b] : taken) {
      if (lo <= b && a <= hi) return true;
    }
    return false;
  };
  for (const auto& p : ports) {
    PortBuses pb;
    pb.bus = p.rootBus;
    pb.device = p.f->device();
    pb.function = p.f->function();
    const unsigned need = BridgesBelow(*p.f, 0);  // buses beyond the secondary one
    unsigned lo = p.f->SecondaryBusNumber(), hi = p.f->SubordinateBusNumber();
    if (lo != 0 && hi >= lo && !overlaps(lo, hi)) {
      pb.source = "the port's own Secondary and Subordinate Bus Number";
    } else {
      lo = board.LabelOf(p.f->children.front().get()).bus;
      hi = HighestLabelBus(board, *p.f, 0);
      if (lo != 0 && lo != 0xFF && hi >= lo && hi - lo >= need && !overlaps(lo, hi)) {
        pb.source = "the bus numbers the boot gave the functions below";
      } else {
        lo = nextFree;
        hi = nextFree + need;
        if (hi > kLastBus) {
          throw InputError(board.spec.file, 0,
                           "no free bus numbers left for the root port " + Bdf(pb.bus, pb.device, pb.function));
        }
        nextFree = hi + 1;
        pb.source = "free bus numbers (the machine gives none), one per bridge below";
      }
    }
    pb.secondary = static_cast<uint8_t>(lo);
    pb.subordinate = static_cast<uint8_t>(hi);
    taken.emplace_back(lo, hi);
    out.push_back(pb);
  }
  return out;
}

namespace {

// What the generated script holds for the machine: the ports, the policy of
// each, the options records they share, and what the machine cannot take.
struct Plan {
  MachineView view;
  bool seriesB = false;
  std::vector<PortBuses> ports;
  std::vector<PortPolicy> policies;        // one per port
  std::vector<size_t> optionsOf;           // per port: its options record
  std::vector<PortPolicy> optionsRecords;  // the distinct Flags and latency bounds
  std::vector<std::string> warnings;
};

bool SameOptions(const PortPolicy& a, const PortPolicy& b) {
  return a.ltr == b.ltr && a.obff == b.obff && a.maxSnoopLatency == b.maxSnoopLatency &&
         a.maxNoSnoopLatency == b.maxNoSnoopLatency;
}

std::string OptionsName(const Plan& plan, size_t index) {
  return plan.optionsRecords.size() == 1 ? kOptionsName : std::string(kOptionsName) + "-" + std::to_string(index);
}

// The reason the machine's own note gives, where it has one.
std::string NoConfigSpaceReason(const MachineView& view) {
  for (const auto& n : view.notes) {
    if (n.text.find("reaches no configuration space") != std::string::npos) return n.text;
  }
  return "host bridge 0x60 places the configuration window where nothing decodes it";
}

Plan MakePlan(const Board& board, const ScriptPolicy& policy) {
  Plan plan;
  plan.view = InspectMachine(board);
  plan.seriesB = plan.view.lpcBridge && plan.view.series == "series B";
  plan.ports = PlanRootPorts(board);
  PortPolicy defaults;
  defaults.aspmSetting = policy.aspmSetting;
  defaults.ltr = policy.ltr;
  defaults.obff = policy.obff;
  defaults.maxSnoopLatency = defaults.maxNoSnoopLatency = kDefaultLatencyBound;
  // L1 PM Substates are programmed on series B only; a recorder on
  // another series, or on a machine whose series is unknown, leaves the
  // field out.
  if (plan.seriesB) defaults.l1SubstatesMode = policy.l1SubstatesMode;
  for (const auto& p : plan.ports) {
    const sim::PciFunction* rp = PortAt(board, p);
    PortPolicy pp = policy.asCaptured && rp ? CapturedPortPolicy(board, *rp, plan.seriesB, defaults) : defaults;
    if (pp.ltr && rp) {
      for (const auto& w : LtrBelowPortsWithout(board, *rp)) plan.warnings.push_back("LTR on: " + w);
    }
    size_t record = 0;
    while (record < plan.optionsRecords.size() && !SameOptions(plan.optionsRecords[record], pp)) ++record;
    if (record == plan.optionsRecords.size()) plan.optionsRecords.push_back(pp);
    plan.optionsOf.push_back(record);
    plan.policies.push_back(std::move(pp));
  }
  if (plan.optionsRecords.empty()) plan.optionsRecords.push_back(defaults);
  return plan;
}

ScriptSpec SpecOf(const Board& board, const ScriptPolicy& policy, const Plan& plan) {
  ScriptSpec s;
  s.file = "generated";
  s.table = policy.table.value_or(board.spec.ram.empty() ? 0x10000000u : board.spec.ram.front().first);
  for (const auto& p : plan.ports) {
    const sim::PciFunction* rp = PortAt(board, p);
    if (!rp || !BringUpReadsSlotStatus(*rp)) continue;
    EntrySpec e;
    e.type = ResumeEntryDownstreamInit;
    e.fields["RootPortBus"] = Value(p.bus);
    e.fields["RootPortDevice"] = Value(p.device);
    e.fields["RootPortFunction"] = Value(p.function);
    e.fields["SecondaryBus"] = Value(p.secondary);
    e.fields["SubordinateBus"] = Value(p.subordinate);
    s.entries.push_back(e);
  }
  for (size_t i = 0; i < plan.ports.size(); ++i) {
    const PortBuses& p = plan.ports[i];
    const PortPolicy& pp = plan.policies[i];
    EntrySpec e;
    e.type = ResumeEntryPortPm;
    e.fields["RootPortBus"] = Value(p.bus);
    e.fields["RootPortDevice"] = Value(p.device);
    e.fields["RootPortFunction"] = Value(p.function);
    e.fields["AspmSetting"] = Value(pp.aspmSetting);
    e.fields["TempSecondaryBus"] = Value(p.secondary);
    e.fields["TempSubordinateBus"] = Value(p.subordinate);
    e.fields["Options"] = Ref(OptionsName(plan, plan.optionsOf[i]));
    if (pp.l1SubstatesMode) e.fields["L1SubstatesMode"] = Value(*pp.l1SubstatesMode);
    e.fields["PolicyRevision"] = Value(policy.policyRevision);
    s.entries.push_back(e);
  }
  if (!policy.appendFile.empty()) {
    for (const auto& e : LoadExtras(policy.appendFile).entries) s.entries.push_back(e);
  }
  if (s.entries.empty()) {
    // A table without entries gives the dispatcher nothing to stop at.
    throw InputError(board.spec.file, 0,
                     "nothing to record: no root port has a device below it, and no entries are appended");
  }
  if (!plan.ports.empty() && !plan.view.reachesConfigSpace) {
    // Every downstream-init and port-pm entry would read all ones and do nothing.
    throw InputError(board.spec.file, 0, "no script written: " + NoConfigSpaceReason(plan.view));
  }
  for (size_t r = 0; r < plan.optionsRecords.size(); ++r) {
    const PortPolicy& pp = plan.optionsRecords[r];
    RecordSpec options;
    options.kind = RecordKind::Options;
    options.name = OptionsName(plan, r);
    FieldValues o;
    o["Flags"] = Value((pp.ltr ? kOptionsLtrEnable : 0) | (pp.obff ? kOptionsObffEnable : 0));
    o["MaxSnoopLatency"] = Value(pp.maxSnoopLatency);
    o["MaxNoSnoopLatency"] = Value(pp.maxNoSnoopLatency);
    o["SnoopLatencyMode"] = Value(kLatencyModeGathered);
    o["NoSnoopLatencyMode"] = Value(kLatencyModeGathered);
    options.items.push_back(o);
    s.records.push_back(options);
  }
  return s;
}

std::string LatencyComment(uint16_t encoding) {
  return Hex(encoding, 4) + " = " + std::to_string(sim::ltr::latency::Value.Of(encoding)) + " x " +
         std::to_string(sim::LatencyNs(1, sim::ltr::latency::Scale.Of(encoding))) + " ns";
}

std::string ChipsetLine(const Plan& plan) {
  if (!plan.view.lpcBridge) {
    return "# chipset series unknown: no LPC bridge answers at 00:1f.0 (the module reads Device ID 0xFFFF there),\n"
           "#   so no series-specific field is written";
  }
  if (!plan.seriesB && plan.view.series != "series A") {
    return "# chipset series unknown: LPC Device ID " + Hex(plan.view.lpcDeviceId, 4) +
           " belongs to no series the module knows,\n#   so no series-specific field is written";
  }
  return "# chipset " + plan.view.series + " (LPC Device ID " + Hex(plan.view.lpcDeviceId, 4) + ")";
}

std::string PolicyLine(const ScriptPolicy& policy, const Plan& plan) {
  std::ostringstream out;
  if (policy.asCaptured) {
    out << "# Policy: ASPM, L1 PM Substates and LTR as the machine holds them (each port-pm entry says what it\n"
        << "#   cannot reproduce); OBFF " << (policy.obff ? "on" : "off") << "; policy revision "
        << unsigned(policy.policyRevision) << ".\n";
    return out.str();
  }
  out << "# Policy: ASPM " << AspmPolicyName(policy.aspmSetting) << "; L1 PM Substates "
      << (plan.seriesB ? L1ssPolicyName(policy.l1SubstatesMode) : "none (series B only)") << "; LTR "
      << (policy.ltr ? "on" : "off") << "; OBFF " << (policy.obff ? "on" : "off") << "; policy revision "
      << unsigned(policy.policyRevision) << ".\n";
  return out.str();
}

}  // namespace

GeneratedScript GenerateScript(const Board& board, const ScriptPolicy& policy) {
  const Plan plan = MakePlan(board, policy);
  GeneratedScript out;
  out.spec = SpecOf(board, policy, plan);
  out.warnings = plan.warnings;
  const ScriptSpec& spec = out.spec;
  const std::vector<PortBuses>& ports = plan.ports;

  // What each entry is for, by its index: the bring-ups of the ports that
  // have one, the policies of every port, then the appended entries.
  std::vector<std::string> why;
  std::vector<std::string> skipped;
  auto describePort = [&](const PortBuses& p, const sim::PciFunction* rp) {
    std::string port = "root port " + Bdf(p.bus, p.device, p.function);
    if (rp) port += " " + Describe(*rp, board.LabelOf(rp).name);
    return port;
  };
  auto busesOf = [](const PortBuses& p) {
    return "buses " + std::to_string(p.secondary) + ".." + std::to_string(p.subordinate) + " from " + p.source;
  };
  for (const auto& p : ports) {
    const sim::PciFunction* rp = PortAt(board, p);
    if (!rp || !BringUpReadsSlotStatus(*rp)) {
      skipped.push_back(Bdf(p.bus, p.device, p.function));
      continue;
    }
    const sim::PciFunction* below = rp->children.front().get();
    why.push_back("  # Bring up the link below " + describePort(p, rp) + "\n  #   to " +
                  Describe(*below, board.LabelOf(below).name) +
                  ": bus numbers, payload size, common clock,\n  #   clock power management; " + busesOf(p) + ".\n");
  }
  for (size_t i = 0; i < ports.size(); ++i) {
    const PortBuses& p = ports[i];
    std::string text = "  # Power-management policy of " + describePort(p, PortAt(board, p)) +
                       " and everything below it\n  #   (ASPM, LTR, OBFF, L1 PM Substates); " + busesOf(p) + ".\n";
    for (const auto& note : plan.policies[i].notes) text += "  #   Not as captured: " + note + ".\n";
    why.push_back(text);
  }
  while (why.size() < spec.entries.size()) {
    why.push_back(spec.entries[why.size()].type == ResumeEntryHdaVerb
                      ? "  # Codec verb from " + policy.appendFile + ".\n"
                      : "  # Sideband change from " + policy.appendFile + ".\n");
  }

  std::ostringstream body;
  WriteScriptYaml(spec, body);
  std::string text = body.str();
  for (size_t i = spec.entries.size(); i-- > 0;) {
    const std::string marker = "  # entry " + std::to_string(i) + "\n";
    const size_t at = text.find(marker);
    if (at != std::string::npos) text.replace(at, marker.size(), why[i]);
  }
  // The latency bounds in words, beside their encoding.
  for (const char* field : {"MaxSnoopLatency: ", "MaxNoSnoopLatency: "}) {
    for (size_t at = text.find(field); at != std::string::npos; at = text.find(field, at + 1)) {
      const size_t end = text.find('\n', at);
      const uint16_t value = static_cast<uint16_t>(std::stoul(text.substr(at + std::strlen(field), 6), nullptr, 16));
      text.insert(end, "  # " + LatencyComment(value));
    }
  }

  std::ostringstream head;
  const std::string boardName = board.spec.name.empty() ? board.spec.file : board.spec.name;
  head << "# Resume script for " << boardName << ", made by s3replay script from the machine:\n";
  head << ChipsetLine(plan) << "; " << ports.size() << " root port" << (ports.size() == 1 ? "" : "s")
       << " with a device below.\n";
  head << PolicyLine(policy, plan);
  for (const auto& bdf : skipped) {
    head << "# No bring-up entry for root port " << bdf
         << ": its PCI Express capability is not at 0x40, where the bring-up reads Slot Status.\n";
  }
  for (const auto& w : out.warnings) head << "# Warning: " << w << ".\n";
  head << "# The options record"
       << (plan.optionsRecords.size() == 1 ? " '" + OptionsName(plan, 0) + "' holds" : "s hold")
       << " the LTR and OBFF switches and the latency bounds.\n";
  out.text = head.str() + text;
  return out;
}

ScriptSpec GenerateScriptSpec(const Board& board, const ScriptPolicy& policy) {
  return GenerateScript(board, policy).spec;
}

}  // namespace replay

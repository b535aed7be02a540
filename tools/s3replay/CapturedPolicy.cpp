#include "tools/s3replay/CapturedPolicy.h"

#include <bit>

#include "sim/Capabilities.h"
#include "sim/PciTree.h"
#include "sim/RegisterTable.h"
#include "tools/s3replay/Diagnostics.h"

namespace replay {

namespace {

constexpr unsigned kMaxDepth = 256;  // bus numbers bound a real hierarchy
// The bits of an LTR latency encoding the walk writes (value and scale);
// bits 15:13 of the Max Snoop / No-Snoop Latency registers are reserved.
constexpr uint16_t kLatencyEncoding =
    static_cast<uint16_t>(sim::ltr::latency::Value.Mask() | sim::ltr::latency::Scale.Mask());
// L1 PM Substates Control 1 enables, bits 3:0.
constexpr uint32_t kSubstateEnables = sim::l1ss::ctl1::PciPmL12Enable.Mask() | sim::l1ss::ctl1::PciPmL11Enable.Mask() |
                                      sim::l1ss::ctl1::AspmL12Enable.Mask() | sim::l1ss::ctl1::AspmL11Enable.Mask();

// The enables each L1SubstatesMode writes into Control 1 (mode 0 writes none).
struct SubstatesMode {
  uint32_t mode;
  uint32_t enables;
};
constexpr SubstatesMode kSubstatesModes[] = {
    {1, sim::l1ss::ctl1::PciPmL11Enable.Mask() | sim::l1ss::ctl1::AspmL12Enable.Mask() |
            sim::l1ss::ctl1::AspmL11Enable.Mask()},
    {2, sim::l1ss::ctl1::PciPmL12Enable.Mask() | sim::l1ss::ctl1::AspmL12Enable.Mask() |
            sim::l1ss::ctl1::AspmL11Enable.Mask()},
    {3, kSubstateEnables},
};

const char* AspmText(unsigned bits) {
  static const char* const kNames[] = {"off", "L0s", "L1", "L0s L1"};
  return kNames[bits & sim::pcie::linkctl::AspmControl.Mask()];
}

std::string SubstatesText(uint32_t enables) {
  std::string s;
  auto add = [&](const sim::Field& bit, const char* name) {
    if (!(enables & bit.Mask())) return;
    if (!s.empty()) s += " ";
    s += name;
  };
  add(sim::l1ss::ctl1::PciPmL11Enable, "PCI-PM L1.1");
  add(sim::l1ss::ctl1::PciPmL12Enable, "PCI-PM L1.2");
  add(sim::l1ss::ctl1::AspmL11Enable, "ASPM L1.1");
  add(sim::l1ss::ctl1::AspmL12Enable, "ASPM L1.2");
  return s.empty() ? "none" : s;
}

std::string LatencyText(uint16_t encoding) {
  return Hex(encoding, 4) + " (" + std::to_string(sim::LtrLatencyNs(encoding)) + " ns)";
}

// LTR Mechanism Enable is RsvdP in functions other than 0 of a
// multi-function device on an upstream port: function 0's bit governs the
// device, so only it counts. Each root port and switch downstream port has
// its own.
bool OwnsLtrEnable(const sim::PciFunction& f) {
  const auto type = sim::FindPortType(f);
  return f.function() == 0 || type == sim::PortType::RootPort || type == sim::PortType::SwitchDownstream;
}

bool LtrSupported(const sim::PciFunction& f) {
  const auto cap = sim::FindPciExpressCapability(f);
  return cap && sim::pcie::devcap2::LtrMechanism.Of(f.Peek(*cap + sim::pcie::DeviceCapabilities2, 32)) != 0;
}

// Every function the walk visits below a port, in slot order, depth first.
void CollectBelow(const sim::PciFunction& port, std::vector<const sim::PciFunction*>& out, unsigned depth) {
  if (depth > kMaxDepth) return;
  std::vector<const sim::PciFunction*> bus;
  for (const auto& c : port.children) bus.push_back(c.get());
  std::stable_sort(bus.begin(), bus.end(), [](const sim::PciFunction* a, const sim::PciFunction* b) {
    return (a->device() << 3 | a->function()) < (b->device() << 3 | b->function());
  });
  for (const sim::PciFunction* f : bus) {
    out.push_back(f);
    if (f->ForwardsConfiguration()) CollectBelow(*f, out, depth + 1);
  }
}

struct Captured {
  const sim::PciFunction* function;
  std::string label;
  sim::LinkState state;
};

// The port itself first, then everything below it with a PCI Express capability.
std::vector<Captured> Hierarchy(const Board& board, const sim::PciFunction& rootPort) {
  std::vector<const sim::PciFunction*> functions{&rootPort};
  CollectBelow(rootPort, functions, 0);
  std::vector<Captured> out;
  for (const sim::PciFunction* f : functions) {
    sim::LinkState s = sim::ReadLinkState(*f);
    if (s.portType) out.push_back({f, board.LabelOf(f).Text(), s});
  }
  return out;
}

// Forced ASPM: the mask, narrowed by the port's ASPM Support and by that of
// every function the walk meets, is written into every Link Control.
void CaptureAspm(const std::vector<Captured>& hierarchy, PortPolicy& p) {
  const Captured& port = hierarchy.front();
  p.aspmSetting = port.state.aspmControl;
  unsigned applied = p.aspmSetting;
  for (const Captured& c : hierarchy) applied &= c.state.aspmSupport;
  for (const Captured& c : hierarchy) {
    if (c.state.aspmControl == applied) continue;
    p.notes.push_back("ASPM of " + c.label + " is captured as " + AspmText(c.state.aspmControl) + "; AspmSetting " +
                      std::to_string(p.aspmSetting) + " gives every link below the port " + AspmText(applied) +
                      " (the port's value, narrowed by what each end supports)");
  }
}

// The substates mode whose enables are the root port's captured ones, or
// the nearest (fewest enables differing, then fewest added).
void CaptureSubstates(const std::vector<Captured>& hierarchy, bool seriesB, PortPolicy& p) {
  const Captured& port = hierarchy.front();
  const uint32_t captured = port.state.l1ssControl1.value_or(0) & kSubstateEnables;
  if (!seriesB) {
    p.l1SubstatesMode.reset();
    for (const Captured& c : hierarchy) {
      const uint32_t enables = c.state.l1ssControl1.value_or(0) & kSubstateEnables;
      if (enables == 0) continue;
      p.notes.push_back("L1 PM Substates of " + c.label + " are captured as " + SubstatesText(enables) +
                        "; only series B programs them, so the script leaves them as they are");
    }
    return;
  }
  p.l1SubstatesMode = 0;
  uint32_t written = 0;
  if (captured != 0) {
    unsigned best = ~0u;
    for (const SubstatesMode& m : kSubstatesModes) {
      const unsigned score = 2 * std::popcount(m.enables ^ captured) + std::popcount(m.enables & ~captured);
      if (score >= best) continue;
      best = score;
      p.l1SubstatesMode = m.mode;
      written = m.enables;
    }
    if (written != captured) {
      p.notes.push_back("L1 PM Substates of " + port.label + " are captured as " + SubstatesText(captured) +
                        "; no L1SubstatesMode writes exactly those, mode " + std::to_string(*p.l1SubstatesMode) +
                        " enables " + SubstatesText(written));
    }
  }
  for (size_t i = 1; i < hierarchy.size(); ++i) {
    const Captured& c = hierarchy[i];
    if (!c.state.l1ssControl1) continue;
    const uint32_t enables = *c.state.l1ssControl1 & kSubstateEnables;
    if (enables == written) continue;
    p.notes.push_back("L1 PM Substates of " + c.label + " are captured as " + SubstatesText(enables) +
                      "; the entry gives the functions below that qualify the port's " + SubstatesText(written));
  }
}

// LtrEnable is one switch for the hierarchy; the walk writes one pair of
// maximum latencies into every LTR capability below the port.
void CaptureLtr(const std::vector<Captured>& hierarchy, PortPolicy& p) {
  p.ltr = false;
  for (const Captured& c : hierarchy) p.ltr = p.ltr || (OwnsLtrEnable(*c.function) && c.state.ltrEnabled);
  for (const Captured& c : hierarchy) {
    if (c.state.ltrEnabled == p.ltr || !OwnsLtrEnable(*c.function) || !LtrSupported(*c.function)) continue;
    p.notes.push_back("LTR Mechanism Enable of " + c.label + " is captured as " + (c.state.ltrEnabled ? "1" : "0") +
                      "; LtrEnable " + (p.ltr ? "on" : "off") +
                      " applies to every function below the port that "
                      "supports LTR");
  }
  // The latencies of functions that use LTR count first; among them the lowest,
  // which no device below is less tolerant than.
  const Captured* chosen = nullptr;
  for (const Captured& c : hierarchy) {
    if (!c.state.maxSnoopLatency) continue;
    if (chosen && chosen->state.ltrEnabled && !c.state.ltrEnabled) continue;
    const bool preferred = chosen && c.state.ltrEnabled && !chosen->state.ltrEnabled;
    if (!chosen || preferred ||
        sim::LtrLatencyNs(*c.state.maxSnoopLatency & kLatencyEncoding) <
            sim::LtrLatencyNs(*chosen->state.maxSnoopLatency & kLatencyEncoding)) {
      chosen = &c;
    }
  }
  if (!chosen) return;
  p.maxSnoopLatency = *chosen->state.maxSnoopLatency & kLatencyEncoding;
  p.maxNoSnoopLatency = *chosen->state.maxNoSnoopLatency & kLatencyEncoding;
  for (const Captured& c : hierarchy) {
    if (!c.state.maxSnoopLatency) continue;
    const uint16_t snoop = *c.state.maxSnoopLatency & kLatencyEncoding;
    const uint16_t noSnoop = *c.state.maxNoSnoopLatency & kLatencyEncoding;
    if (snoop == p.maxSnoopLatency && noSnoop == p.maxNoSnoopLatency) continue;
    p.notes.push_back("the LTR maximum latencies of " + c.label + " are captured as " + LatencyText(snoop) + " and " +
                      LatencyText(noSnoop) + "; every function below the port gets those of " + chosen->label);
  }
}

void LtrPath(const Board& board, const sim::PciFunction& port, const std::string& without,
             std::vector<std::string>& out, unsigned depth) {
  if (depth > kMaxDepth) return;
  for (const auto& c : port.children) {
    const bool supported = LtrSupported(*c);
    if (supported && OwnsLtrEnable(*c) && !without.empty()) {
      out.push_back(board.LabelOf(c.get()).Text() + " supports LTR and gets LTR Mechanism Enable, but " + without +
                    " above it reports no LTR support (Device Capabilities 2 bit 11): its LTR messages have no "
                    "port to go to");
    }
    if (!c->ForwardsConfiguration()) continue;
    const bool blocks = without.empty() && !supported && sim::FindPciExpressCapability(*c);
    LtrPath(board, *c, blocks ? "port " + board.LabelOf(c.get()).Text() : without, out, depth + 1);
  }
}

}  // namespace

PortPolicy CapturedPortPolicy(const Board& board, const sim::PciFunction& rootPort, bool seriesB,
                              const PortPolicy& defaults) {
  PortPolicy p = defaults;
  p.notes.clear();
  const std::vector<Captured> hierarchy = Hierarchy(board, rootPort);
  if (hierarchy.empty()) return p;
  CaptureAspm(hierarchy, p);
  CaptureSubstates(hierarchy, seriesB, p);
  CaptureLtr(hierarchy, p);
  return p;
}

std::vector<std::string> LtrBelowPortsWithout(const Board& board, const sim::PciFunction& rootPort) {
  std::vector<std::string> out;
  LtrPath(board, rootPort, LtrSupported(rootPort) ? "" : "root port " + board.LabelOf(&rootPort).Text(), out, 0);
  return out;
}

}  // namespace replay

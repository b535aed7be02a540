#include "sim/PciTree.h"

#include <algorithm>
#include <cstdio>

#include "sim/CapabilityList.h"
#include "sim/LspciImport.h"
#include "sim/RegisterTable.h"

namespace sim {

namespace {

constexpr unsigned kMaxDepth = 256;  // bus numbers bound a real hierarchy

// L1 PM Substates Control 1.
constexpr uint32_t kPciPmL12Enable = l1ss::ctl1::PciPmL12Enable.Mask();
constexpr uint32_t kPciPmL11Enable = l1ss::ctl1::PciPmL11Enable.Mask();
constexpr uint32_t kAspmL12Enable = l1ss::ctl1::AspmL12Enable.Mask();
constexpr uint32_t kAspmL11Enable = l1ss::ctl1::AspmL11Enable.Mask();

std::string Hex(unsigned value, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*x", digits, value);
  return buf;
}

uint8_t FindStandard(const PciFunction& f, uint8_t id) { return FindStandardCapability(f, id).value_or(0); }

uint16_t FindExtended(const PciFunction& f, uint16_t id) { return FindExtendedCapability(f, id).value_or(0); }

const char* AspmName(uint8_t bits) {
  static const char* const kNames[] = {"off", "L0s", "L1", "L0s+L1"};
  return kNames[bits & 3];
}

const char* PortTypeName(PortType type) {
  switch (type) {
    case PortType::Endpoint:
      return "endpoint";
    case PortType::LegacyEndpoint:
      return "legacy endpoint";
    case PortType::RootPort:
      return "root port";
    case PortType::SwitchUpstream:
      return "upstream port";
    case PortType::SwitchDownstream:
      return "downstream port";
    case PortType::PcieToPciBridge:
      return "PCIe-to-PCI bridge";
    case PortType::PciToPcieBridge:
      return "PCI-to-PCIe bridge";
    case PortType::RootComplexIntegratedEndpoint:
      return "integrated endpoint";
    case PortType::RootComplexEventCollector:
      return "event collector";
  }
  return "PCI Express function";
}

bool HasLink(PortType type) {
  return type != PortType::RootComplexIntegratedEndpoint && type != PortType::RootComplexEventCollector;
}

std::string L1ssEnables(uint32_t control1) {
  std::string s;
  auto add = [&](uint32_t bit, const char* name) {
    if (!(control1 & bit)) return;
    if (!s.empty()) s += '+';
    s += name;
  };
  add(kPciPmL11Enable, "PCI-PM_L1.1");
  add(kPciPmL12Enable, "PCI-PM_L1.2");
  add(kAspmL11Enable, "ASPM_L1.1");
  add(kAspmL12Enable, "ASPM_L1.2");
  return s.empty() ? "off" : s;
}

// LTR_L1.2_THRESHOLD: the value times the scale (1, 32, 1024 ... ns).
uint64_t L12ThresholdNs(uint32_t control1) {
  return LatencyNs(l1ss::ctl1::LtrThresholdValue.Of(control1), l1ss::ctl1::LtrThresholdScale.Of(control1));
}

// T_POWER_ON: the value times the scale (2, 10, 100 us).
uint64_t TPowerOnUs(uint32_t control2) {
  static const unsigned kScaleUs[] = {2, 10, 100, 0};
  return static_cast<uint64_t>(l1ss::ctl2::TPowerOnValue.Of(control2)) *
         kScaleUs[l1ss::ctl2::TPowerOnScale.Of(control2)];
}

class Renderer {
 public:
  Renderer(const Machine& machine, const LinkSnapshot* before, const TreeDecorations* decorations)
      : machine_(machine), before_(before), deco_(decorations) {}

  std::string Tree() {
    std::string out;
    if (deco_ && deco_->root) {
      out += "-";
      Function(out, *deco_->root, " ", 0);
      return out;
    }
    const auto roots = Roots();
    for (size_t r = 0; r < roots.size(); ++r) {
      const std::string head = "-[0000:" + Hex(roots[r].first, 2) + "]-";
      out += head;
      Children(out, *roots[r].second, std::string(head.size(), ' '), 0);
    }
    return out;
  }

  std::string Dot() {
    std::string out = "digraph pci {\n  rankdir=TB;\n  nodesep=0.3;\n  ranksep=0.45;\n";
    out += "  node [shape=box, style=\"rounded\", fontname=\"DejaVu Sans\", fontsize=11, margin=\"0.12,0.06\"];\n";
    out += "  edge [fontname=\"DejaVu Sans\", fontsize=11, arrowsize=0.6];\n";
    out += "  labelloc=t;\n  fontname=\"DejaVu Sans\";\n  label=<" + TitleAndLegend() + ">;\n";
    if (deco_ && deco_->root) {
      const PciFunction& r = *deco_->root;
      out += "  top [label=\"subtree\", shape=ellipse, style=solid];\n";
      DotNode(out, "top", r, 0, false, 0);
      out += "}\n";
      return out;
    }
    for (const auto& [bus, functions] : Roots()) {
      const std::string root = "bus" + Hex(bus, 2);
      out += "  " + root + " [label=\"root bus " + Hex(bus, 2) + "\", shape=ellipse, style=solid];\n";
      for (const PciFunction* f : InSlotOrder(*functions)) DotNode(out, root, *f, bus, true, 0);
    }
    out += "}\n";
    return out;
  }

 private:
  using Bus = std::vector<std::unique_ptr<PciFunction>>;

  std::vector<std::pair<uint8_t, const Bus*>> Roots() const {
    std::vector<std::pair<uint8_t, const Bus*>> roots;
    roots.emplace_back(0, &machine_.bus0());
    for (const auto& [bus, functions] : machine_.other_root_buses()) roots.emplace_back(bus, &functions);
    return roots;
  }

  // Bus 0's siblings go on lines of their own; the first child of a list
  // continues the line that introduced it, as lspci -t draws it.
  void Children(std::string& out, const Bus& unordered, const std::string& indent, unsigned depth) {
    const std::vector<const PciFunction*> bus = InSlotOrder(unordered);
    if (bus.empty()) {
      out += "\n";
      return;
    }
    for (size_t i = 0; i < bus.size(); ++i) {
      const bool last = i + 1 == bus.size();
      if (i > 0) out += indent;
      out += bus.size() == 1 ? "--" : (i == 0 ? "+-" : (last ? "\\-" : "+-"));
      Function(out, *bus[i], indent + (last ? "  " : "| "), depth);
    }
  }

  static std::vector<const PciFunction*> InSlotOrder(const Bus& bus) {
    std::vector<const PciFunction*> ordered;
    for (const auto& f : bus) ordered.push_back(f.get());
    std::stable_sort(ordered.begin(), ordered.end(), [](const PciFunction* a, const PciFunction* b) {
      return (a->device() << 3 | a->function()) < (b->device() << 3 | b->function());
    });
    return ordered;
  }

  void Function(std::string& out, const PciFunction& f, const std::string& indent, unsigned depth) {
    out += Hex(f.device(), 2) + "." + Hex(f.function(), 1);
    if (f.ForwardsConfiguration()) out += "-[" + BusRange(f) + "]";
    out += "  " + Describe(f) + "\n";
    if (!f.ForwardsConfiguration() || f.children.empty() || depth >= kMaxDepth) return;
    out += indent + "\\-";
    Children(out, f.children, indent + "  ", depth + 1);
  }

  static std::string BusRange(const PciFunction& f) {
    const uint8_t secondary = f.SecondaryBusNumber();
    const uint8_t subordinate = f.SubordinateBusNumber();
    if (secondary == 0) return "--";
    if (subordinate <= secondary) return Hex(secondary, 2);
    return Hex(secondary, 2) + "-" + Hex(subordinate, 2);
  }

  // Where the function sits: its bus as the bridges above route it now,
  // else (bus numbers cleared) as captured.
  static std::string Address(const PciFunction& f, uint8_t busNumber, bool known) {
    std::string bus = "??";
    if (known) {
      bus = Hex(busNumber, 2);
    } else if (auto* captured = dynamic_cast<const CapturedFunction*>(&f)) {
      bus = Hex(captured->captured_bus(), 2);
    }
    return bus + ":" + Hex(f.device(), 2) + "." + Hex(f.function(), 1);
  }

  std::string Identity(const PciFunction& f) const {
    std::string s = Hex(f.Peek(pci::VendorId, 16), 4) + ":" + Hex(f.Peek(pci::DeviceId, 16), 4);
    const LinkState now = ReadLinkState(f);
    if (now.portType) s += std::string(" ") + PortTypeName(*now.portType);
    if (deco_) {
      if (auto it = deco_->names.find(&f); it != deco_->names.end()) s += " " + it->second;
    }
    if (!f.name.empty()) s += " (" + f.name + ")";
    return s;
  }

  std::string Annotation(const PciFunction& f) const {
    const auto now = DescribeLinkState(ReadLinkState(f));
    std::vector<std::pair<std::string, std::string>> then;
    if (before_) {
      if (auto it = before_->find(&f); it != before_->end()) then = DescribeLinkState(it->second);
    }
    std::string s;
    for (const auto& [field, value] : now) {
      std::string shown = value;
      for (const auto& [oldField, oldValue] : then) {
        if (oldField == field && oldValue != value) shown = oldValue + "->" + value;
      }
      if (!s.empty()) s += ' ';
      s += field + "=" + shown;
    }
    return s;
  }

  std::string Describe(const PciFunction& f) const {
    std::string s = Identity(f);
    const std::string annotation = Annotation(f);
    if (!annotation.empty()) s += "  " + annotation;
    return s;
  }

  bool Changed(const PciFunction& f) const {
    if (deco_ && deco_->changed.count(&f)) return true;
    if (!before_) return false;
    auto it = before_->find(&f);
    return it != before_->end() && !(it->second == ReadLinkState(f));
  }

  // The title lines the caller gives, then the legend of colours.
  std::string TitleAndLegend() const {
    std::string html = "<TABLE BORDER=\"0\" CELLSPACING=\"2\">";
    bool first = true;
    if (deco_) {
      for (const auto& line : deco_->title) {
        html += std::string("<TR><TD COLSPAN=\"6\">") +
                (first ? "<FONT FACE=\"DejaVu Sans Bold\" POINT-SIZE=\"16\">" : "") + HtmlEscape(line) +
                (first ? "</FONT>" : "") + "</TD></TR>";
        first = false;
      }
    }
    // The yellow fill means something only where a replay ran.
    html += "<TR>";
    if (before_) {
      html +=
          "<TD BORDER=\"1\" STYLE=\"rounded\" BGCOLOR=\"#fff2a8\" WIDTH=\"24\"> </TD>"
          "<TD ALIGN=\"LEFT\">registers the replay changed</TD>";
    }
    html +=
        "<TD><FONT COLOR=\"red\">&#9473;&#9473;&#9473;</FONT></TD><TD ALIGN=\"LEFT\">link that fails a rule "
        "(named on it)</TD>"
        "<TD><FONT COLOR=\"orange\">&#9473;&#9473;&#9473;</FONT></TD><TD ALIGN=\"LEFT\">link with a "
        "warning</TD></TR>";
    if (before_) {
      html += "<TR><TD COLSPAN=\"6\">Each box lists the fields that changed, as before &#8594; after.</TD></TR>";
    }
    return html + "</TABLE>";
  }

  static std::string HtmlEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
      switch (c) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&quot;";
          break;
        default:
          out += c;
      }
    }
    return out;
  }

  // A field of DescribeLinkState as a reader names it.
  static std::string FieldTitle(const std::string& field) {
    static const std::map<std::string, std::string> kTitles = {
        {"ASPM", "ASPM"},
        {"ASPMcap", "ASPM supported"},
        {"MPS", "Max payload"},
        {"MPScap", "Max payload supported"},
        {"CommClk", "Common clock"},
        {"L1SS", "L1 PM Substates"},
        {"Tcm", "Common_Mode_Restore_Time"},
        {"L1.2thr", "LTR_L1.2_THRESHOLD"},
        {"Ton", "T_POWER_ON"},
        {"LTR", "LTR"},
        {"snoop", "Max snoop latency"},
        {"nosnoop", "Max no-snoop latency"},
    };
    const auto it = kTitles.find(field);
    return it == kTitles.end() ? field : it->second;
  }

  // Its value in words: "L0s L1", "on", "256 bytes", "98.3 us".
  static std::string FieldValue(const std::string& field, const std::string& value) {
    if (value == "+") return "on";
    if (value == "-") return "off";
    if (field == "MPS" || field == "MPScap") return value + " bytes";
    if (field == "L1SS") {
      if (value == "off") return "none";
      std::string pciPm, aspm;
      for (const char* s : {"L1.1", "L1.2"}) {
        if (value.find(std::string("PCI-PM_") + s) != std::string::npos) pciPm += std::string(" ") + s;
        if (value.find(std::string("ASPM_") + s) != std::string::npos) aspm += std::string(" ") + s;
      }
      std::string out;
      if (!pciPm.empty()) out += "PCI-PM" + pciPm;
      if (!aspm.empty()) out += std::string(out.empty() ? "" : ", ") + "ASPM" + aspm;
      return out;
    }
    if (value.size() > 2 && value.compare(value.size() - 2, 2, "ns") == 0) {
      const uint64_t ns = std::stoull(value.substr(0, value.size() - 2));
      char buf[32];
      if (ns >= 1000000) {
        std::snprintf(buf, sizeof buf, "%.1f ms", static_cast<double>(ns) / 1e6);
      } else if (ns >= 1000) {
        std::snprintf(buf, sizeof buf, "%.1f us", static_cast<double>(ns) / 1e3);
      } else {
        std::snprintf(buf, sizeof buf, "%llu ns", static_cast<unsigned long long>(ns));
      }
      return buf;
    }
    if (value.size() > 2 && value.compare(value.size() - 2, 2, "us") == 0)
      return value.substr(0, value.size() - 2) + " us";
    std::string out = value;
    for (char& c : out) {
      if (c == '+') c = ' ';
    }
    return out;
  }

  // One line per field; with the state before, one per changed field.
  std::vector<std::string> FieldLines(const PciFunction& f) const {
    const auto now = DescribeLinkState(ReadLinkState(f));
    std::vector<std::pair<std::string, std::string>> then;
    if (before_) {
      if (auto it = before_->find(&f); it != before_->end()) then = DescribeLinkState(it->second);
    }
    std::vector<std::string> lines;
    for (const auto& [field, value] : now) {
      std::string line = FieldTitle(field) + ": ";
      if (!before_) {
        lines.push_back(line + FieldValue(field, value));
        continue;
      }
      for (const auto& [oldField, oldValue] : then) {
        if (oldField == field && oldValue != value) {
          lines.push_back(line + FieldValue(field, oldValue) + " \xE2\x86\x92 " + FieldValue(field, value));
        }
      }
    }
    return lines;
  }

  std::string NodeLabel(const PciFunction& f, const std::string& address) const {
    std::string kind;
    const LinkState now = ReadLinkState(f);
    if (now.portType) kind = PortTypeName(*now.portType);
    std::string ids = Hex(f.Peek(pci::VendorId, 16), 4) + ":" + Hex(f.Peek(pci::DeviceId, 16), 4);
    if (deco_) {
      if (auto it = deco_->names.find(&f); it != deco_->names.end()) ids += " " + it->second;
    }
    std::string html = "<TABLE BORDER=\"0\" CELLSPACING=\"0\" CELLPADDING=\"1\">";
    html += "<TR><TD ALIGN=\"LEFT\"><FONT FACE=\"DejaVu Sans Bold\">" + HtmlEscape(address) + "</FONT>" +
            (f.name.empty() ? "" : "  " + HtmlEscape(f.name)) + "</TD></TR>";
    html += "<TR><TD ALIGN=\"LEFT\"><FONT POINT-SIZE=\"9\" COLOR=\"#555555\">" + HtmlEscape(ids) +
            (kind.empty() ? "" : ", " + HtmlEscape(kind)) + "</FONT></TD></TR>";
    for (const auto& line : FieldLines(f)) html += "<TR><TD ALIGN=\"LEFT\">" + HtmlEscape(line) + "</TD></TR>";
    return html + "</TABLE>";
  }

  void DotNode(std::string& out, const std::string& parent, const PciFunction& f, uint8_t busNumber, bool known,
               unsigned depth) {
    const std::string id = "f" + std::to_string(nextId_++);
    std::string address = Address(f, busNumber, known);
    if (deco_ && !known) {
      if (auto it = deco_->addresses.find(&f); it != deco_->addresses.end()) address = it->second;
    }
    std::string nodeStyle;
    if (Changed(f)) nodeStyle = ", style=\"rounded,filled\", fillcolor=\"#fff2a8\"";
    out += "  " + id + " [label=<" + NodeLabel(f, address) + ">" + nodeStyle + "];\n";
    std::string edge;
    if (deco_ && (deco_->failingLinks.count(&f) || deco_->warningLinks.count(&f))) {
      const bool fail = deco_->failingLinks.count(&f) != 0;
      const char* colour = fail ? "red" : "orange";
      std::string rules;
      if (auto it = deco_->linkRules.find(&f); it != deco_->linkRules.end()) {
        for (const auto& rule : it->second) rules += HtmlEscape(rule) + "<BR/>";
      }
      edge = std::string("color=") + colour + ", fontcolor=" + colour + ", penwidth=2.5";
      if (!rules.empty()) edge += ", label=<" + rules + ">";
    }
    out += "  " + parent + " -> " + id + (edge.empty() ? "" : " [" + edge + "]") + ";\n";
    if (!f.ForwardsConfiguration() || depth >= kMaxDepth) return;
    const uint8_t secondary = f.SecondaryBusNumber();
    for (const PciFunction* child : InSlotOrder(f.children)) {
      DotNode(out, id, *child, secondary, secondary != 0, depth + 1);
    }
  }

  const Machine& machine_;
  const LinkSnapshot* before_;
  const TreeDecorations* deco_;
  unsigned nextId_ = 0;
};

void Snapshot(const std::vector<std::unique_ptr<PciFunction>>& bus, LinkSnapshot& out, unsigned depth) {
  if (depth > kMaxDepth) return;
  for (const auto& f : bus) {
    out[f.get()] = ReadLinkState(*f);
    Snapshot(f->children, out, depth + 1);
  }
}

}  // namespace

uint64_t LtrLatencyNs(uint16_t value) {
  return LatencyNs(ltr::latency::Value.Of(value), ltr::latency::Scale.Of(value));
}

LinkState ReadLinkState(const PciFunction& f) {
  LinkState s;
  const uint8_t pcie = FindStandard(f, capid::PciExpress);
  if (pcie == 0) return s;
  s.portType = static_cast<PortType>(pcie::caps::PortType.Of(f.Peek(pcie + pcie::CapabilitiesRegister, 16)));
  s.maxPayloadSupported =
      static_cast<uint8_t>(pcie::devcap::MaxPayloadSupported.Of(f.Peek(pcie + pcie::DeviceCapabilities, 32)));
  s.maxPayload = static_cast<uint8_t>(pcie::devctl::MaxPayloadSize.Of(f.Peek(pcie + pcie::DeviceControl, 16)));
  s.aspmSupport = static_cast<uint8_t>(pcie::linkcap::AspmSupport.Of(f.Peek(pcie + pcie::LinkCapabilities, 32)));
  const uint16_t linkControl = static_cast<uint16_t>(f.Peek(pcie + pcie::LinkControl, 16));
  s.aspmControl = static_cast<uint8_t>(linkControl & pcie::linkctl::AspmControl.Mask());
  s.commonClock = (linkControl & pcie::linkctl::CommonClock.Mask()) != 0;
  s.ltrEnabled = (f.Peek(pcie + pcie::DeviceControl2, 16) & pcie::devctl2::LtrEnable.Mask()) != 0;
  if (const uint16_t l1ss = FindExtended(f, capid::L1PmSubstates)) {
    s.l1ssControl1 = f.Peek(l1ss + l1ss::Control1, 32);
    s.l1ssControl2 = f.Peek(l1ss + l1ss::Control2, 32);
  }
  if (const uint16_t ltr = FindExtended(f, capid::LatencyToleranceReporting)) {
    s.maxSnoopLatency = static_cast<uint16_t>(f.Peek(ltr + ltr::MaxSnoopLatency, 16));
    s.maxNoSnoopLatency = static_cast<uint16_t>(f.Peek(ltr + ltr::MaxNoSnoopLatency, 16));
  }
  return s;
}

std::vector<std::pair<std::string, std::string>> DescribeLinkState(const LinkState& s) {
  std::vector<std::pair<std::string, std::string>> fields;
  if (!s.portType) return fields;
  if (HasLink(*s.portType)) {
    fields.emplace_back("ASPM", AspmName(s.aspmControl));
    fields.emplace_back("ASPMcap", AspmName(s.aspmSupport));
  }
  fields.emplace_back("MPS", std::to_string(128u << s.maxPayload));
  fields.emplace_back("MPScap", std::to_string(128u << s.maxPayloadSupported));
  if (HasLink(*s.portType)) fields.emplace_back("CommClk", s.commonClock ? "+" : "-");
  if (s.l1ssControl1) {
    fields.emplace_back("L1SS", L1ssEnables(*s.l1ssControl1));
    fields.emplace_back("Tcm", std::to_string(l1ss::ctl1::CommonModeRestoreTime.Of(*s.l1ssControl1)) + "us");
    fields.emplace_back("L1.2thr", std::to_string(L12ThresholdNs(*s.l1ssControl1)) + "ns");
    fields.emplace_back("Ton", std::to_string(TPowerOnUs(s.l1ssControl2.value_or(0))) + "us");
  }
  fields.emplace_back("LTR", s.ltrEnabled ? "+" : "-");
  if (s.maxSnoopLatency) {
    fields.emplace_back("snoop", std::to_string(LtrLatencyNs(*s.maxSnoopLatency)) + "ns");
    fields.emplace_back("nosnoop", std::to_string(LtrLatencyNs(*s.maxNoSnoopLatency)) + "ns");
  }
  return fields;
}

LinkSnapshot SnapshotLinks(const Machine& machine) {
  LinkSnapshot out;
  Snapshot(machine.bus0(), out, 0);
  for (const auto& [bus, functions] : machine.other_root_buses()) Snapshot(functions, out, 0);
  return out;
}

std::string RenderTree(const Machine& machine, const LinkSnapshot* before, const TreeDecorations* decorations) {
  return Renderer(machine, before, decorations).Tree();
}

std::string RenderDot(const Machine& machine, const LinkSnapshot* before, const TreeDecorations* decorations) {
  return Renderer(machine, before, decorations).Dot();
}

}  // namespace sim

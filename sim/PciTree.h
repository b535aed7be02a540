// The PCI hierarchy of a simulated machine drawn as a tree, in the manner
// of `lspci -t`, or as a Graphviz graph, each PCI Express function
// annotated with the link state the resume programming sets: ASPM Control,
// Max_Payload_Size, Common Clock Configuration, the L1 PM Substates enables
// and timing, and LTR with its latencies. Given the state before a replay,
// every field that changed is shown as before->after.
#ifndef SIM_PCI_TREE_H_
#define SIM_PCI_TREE_H_

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sim/Capabilities.h"
#include "sim/Machine.h"

namespace sim {

// What a function's registers say about its link, read host-side.
struct LinkState {
  std::optional<PortType> portType;  // empty: no PCI Express capability
  uint8_t aspmSupport = 0;           // Link Capabilities 11:10
  uint8_t aspmControl = 0;           // Link Control 1:0
  uint8_t maxPayloadSupported = 0;   // Device Capabilities 2:0
  uint8_t maxPayload = 0;            // Device Control 7:5
  bool commonClock = false;          // Link Control 6
  bool ltrEnabled = false;           // Device Control 2 bit 10
  std::optional<uint32_t> l1ssControl1, l1ssControl2;
  std::optional<uint16_t> maxSnoopLatency, maxNoSnoopLatency;

  bool operator==(const LinkState&) const = default;
};

LinkState ReadLinkState(const PciFunction& f);

// The annotation of f as (field, text) pairs, in display order.
std::vector<std::pair<std::string, std::string>> DescribeLinkState(const LinkState& state);

// Link state of every function of the machine, keyed by function.
using LinkSnapshot = std::map<const PciFunction*, LinkState>;
LinkSnapshot SnapshotLinks(const Machine& machine);

// What a caller adds to the drawing: names beside the IDs, functions whose
// registers a replay changed, functions at the far end of a link judged
// failing or doubtful, and one subtree to draw instead of the whole machine.
struct TreeDecorations {
  std::map<const PciFunction*, std::string> names;
  // "bb:dd.f" as the board's firmware numbered the function, for graph
  // nodes whose bus the bridges above do not route at the moment.
  std::map<const PciFunction*, std::string> addresses;
  std::set<const PciFunction*> changed;
  std::set<const PciFunction*> failingLinks;  // keyed by the function below the link
  std::set<const PciFunction*> warningLinks;
  // The graph: the rules each link breaks ("FAIL: ..."), keyed as above,
  // and the lines of its title (board, script, the check's summary).
  std::map<const PciFunction*, std::vector<std::string>> linkRules;
  std::vector<std::string> title;
  const PciFunction* root = nullptr;
};

// The tree as text; with `before`, changed fields read before->after.
std::string RenderTree(const Machine& machine, const LinkSnapshot* before = nullptr,
                       const TreeDecorations* decorations = nullptr);
// The same hierarchy as a Graphviz digraph, top to bottom: one box per
// function with one line per field (with `before`, one per changed field,
// "ASPM: off → L0s L1"), changed functions filled, failing links red and
// doubtful ones orange with the rules they break on the edge, and a title
// and legend.
std::string RenderDot(const Machine& machine, const LinkSnapshot* before = nullptr,
                      const TreeDecorations* decorations = nullptr);

// An LTR latency register (value 9:0, scale 12:10) in nanoseconds.
uint64_t LtrLatencyNs(uint16_t value);

}  // namespace sim

#endif  // SIM_PCI_TREE_H_

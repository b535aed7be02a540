// One end of a PCI Express link as the link check reads it from a
// function's registers, and the decodings its verdicts quote. Shared by the
// check's rules; not part of the tool's interface.
#ifndef TOOLS_S3REPLAY_LINK_END_H_
#define TOOLS_S3REPLAY_LINK_END_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "sim/Capabilities.h"
#include "sim/RegisterTable.h"
#include "sim/Snapshot.h"
#include "tools/s3replay/BoardFile.h"

namespace replay::linkcheck {

// L1 PM Substates: Control 1 3:0, with Capabilities 3:0 at the same positions.
constexpr uint32_t kL1ssEnables = sim::l1ss::ctl1::PciPmL12Enable.Mask() | sim::l1ss::ctl1::PciPmL11Enable.Mask() |
                                  sim::l1ss::ctl1::AspmL12Enable.Mask() | sim::l1ss::ctl1::AspmL11Enable.Mask();
constexpr uint32_t kPciPmL12 = sim::l1ss::ctl1::PciPmL12Enable.Mask();
constexpr uint32_t kAspmL12 = sim::l1ss::ctl1::AspmL12Enable.Mask();
constexpr uint32_t kL12Enables = kPciPmL12 | kAspmL12;

// One end of a link as its registers read.
struct End {
  std::string label, name;
  FunctionLabel address;
  const sim::PciFunction* function = nullptr;
  sim::PortType type = sim::PortType::Endpoint;
  uint16_t linkControlOffset = 0;
  uint8_t aspmSupport = 0, aspmControl = 0;
  uint8_t l0sExit = 0, l1Exit = 0;              // Link Capabilities codes
  uint8_t l0sAcceptable = 0, l1Acceptable = 0;  // Device Capabilities codes (Endpoints)
  bool commonClock = false;
  bool clockPmCapable = false, clockPmEnabled = false;
  uint8_t mpsSupported = 0, mps = 0;
  bool ltrSupported = false, ltrEnabled = false;
  uint8_t obffSupported = 0, obffEnable = 0;
  std::optional<uint32_t> l1ssCap, l1ssCtl1, l1ssCtl2;
};

std::optional<End> ReadEnd(const Board& board, const sim::FunctionSnapshot& s,
                           const std::map<const sim::PciFunction*, std::string>& names);

// A function with a link (not integrated in the root complex).
bool HasLink(sim::PortType t);
// The port on the upstream end of a link: root port or switch downstream port.
bool IsDownstreamSide(sim::PortType t);

const char* AspmText(uint8_t bits);
std::string Bytes(uint8_t encoding);  // a Max_Payload_Size encoding
std::string L1ssText(uint32_t bits);
// LTR_L1.2_THRESHOLD of a Control 1 value, in ns.
uint64_t ThresholdNs(uint32_t ctl1);
// Port T_POWER_ON of a Capabilities value, T_POWER_ON of a Control 2 value, in us.
uint64_t PortTPowerOnUs(uint32_t cap);
uint64_t ProgrammedTPowerOnUs(uint32_t ctl2);

// The substates an end supports (none without the capability) and enables,
// as Control 1 enable bits.
uint32_t SupportedSubstates(const End& e);
uint32_t EnabledSubstates(const End& e);
// Why the link cannot enter ASPM L1.2, or PCI-PM L1.2, as its registers
// stand: each end's missing support or enable; empty when it can.
std::string AspmL12Blocked(const End& p, const End& d);
std::string PciPmL12Blocked(const End& p, const End& d);

}  // namespace replay::linkcheck

#endif  // TOOLS_S3REPLAY_LINK_END_H_

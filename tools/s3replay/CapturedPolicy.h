// The power-management policy of one root port's port-pm entry, either as
// the command line asks for it or read back from the machine's captured
// registers: the ASPM Control, L1 PM Substates enables, LTR Mechanism Enable
// and LTR maximum latencies that the port and everything below it hold.
// A port-pm entry carries one ASPM value, one substates mode and one pair
// of latencies for a whole hierarchy, so where the capture holds more than
// that, the policy says what it cannot reproduce.
#ifndef TOOLS_S3REPLAY_CAPTURED_POLICY_H_
#define TOOLS_S3REPLAY_CAPTURED_POLICY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/s3replay/BoardFile.h"

namespace replay {

struct PortPolicy {
  uint32_t aspmSetting = 4;                 // AspmSetting
  std::optional<uint32_t> l1SubstatesMode;  // absent: the field is not written (series other than B)
  bool ltr = true;                          // options Flags bit 0
  bool obff = false;                        // options Flags bit 1
  uint16_t maxSnoopLatency = 0x9003;        // options MaxSnoopLatency
  uint16_t maxNoSnoopLatency = 0x9003;      // options MaxNoSnoopLatency
  std::vector<std::string> notes;           // what of the captured state the entry cannot say
};

// The policy that reproduces the captured state of rootPort and its
// hierarchy, as far as one port-pm entry can: `defaults` gives OBFF and the
// latency bounds where nothing below has an LTR capability.
PortPolicy CapturedPortPolicy(const Board& board, const sim::PciFunction& rootPort, bool seriesB,
                              const PortPolicy& defaults);

// Functions below rootPort that the walk gives LTR Mechanism Enable (they
// report LTR support) while a port between them and the root complex,
// the root port included, reports none: one line each, naming both.
std::vector<std::string> LtrBelowPortsWithout(const Board& board, const sim::PciFunction& rootPort);

}  // namespace replay

#endif  // TOOLS_S3REPLAY_CAPTURED_POLICY_H_

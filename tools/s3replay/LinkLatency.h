// ASPM exit latencies along the path from an Endpoint to its root port,
// against the latencies the Endpoint accepts. Link Capabilities reports
// each Port's L0s and L1 exit latency as a range code; Device Capabilities
// the Endpoint's acceptable latency as a code of its own. The check takes
// the upper end of each exit range, so that a code within what the Endpoint
// accepts never warns (the codes line up: L1 exit "1-2 us" against "2 us
// acceptable" passes, as software that compares the codes would decide).
#ifndef TOOLS_S3REPLAY_LINK_LATENCY_H_
#define TOOLS_S3REPLAY_LINK_LATENCY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace replay {

enum class AspmState { L0s, L1 };

// An exit-latency code's upper bound in ns; empty for the open-ended top
// code ("more than 4 us" for L0s, "more than 64 us" for L1).
std::optional<uint64_t> ExitLatencyNs(AspmState state, unsigned code);
// An acceptable-latency code's limit in ns; empty for "no limit".
std::optional<uint64_t> AcceptableLatencyNs(AspmState state, unsigned code);
// "1-2 us", "less than 64 ns", "more than 64 us".
std::string ExitLatencyText(AspmState state, unsigned code);
// "8 us", "256 ns", "no limit".
std::string AcceptableLatencyText(AspmState state, unsigned code);

// One link of the path, from the Endpoint's own upwards.
struct PathLink {
  std::string port, device;               // the downstream port and the function below it
  unsigned portExit = 0, deviceExit = 0;  // the state's exit-latency codes
  bool enabled = false;                   // the state is enabled on this link
};

struct LatencyJudgement {
  bool judged = false;  // the state is enabled on some link of the path
  bool withinLimit = true;
  std::string detail;
};

// L1: the largest exit latency of the links in L1 plus 1 us for each switch
// on the path must not exceed the Endpoint's L1 acceptable latency.
LatencyJudgement JudgeL1Path(const std::vector<PathLink>& path, unsigned switches, const std::string& endpoint,
                             unsigned acceptableCode);
// L0s: every link in L0s on its own, against the Endpoint's L0s acceptable latency.
LatencyJudgement JudgeL0sPath(const std::vector<PathLink>& path, const std::string& endpoint, unsigned acceptableCode);

}  // namespace replay

#endif  // TOOLS_S3REPLAY_LINK_LATENCY_H_

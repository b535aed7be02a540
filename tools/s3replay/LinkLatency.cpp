#include "tools/s3replay/LinkLatency.h"

#include <algorithm>

#include "sim/RegisterTable.h"

namespace replay {

namespace {

// Both encodings double with each code from a base: L0s from 64 ns, L1
// from 1 us. The top code of the 3-bit fields is open-ended: "more than"
// for an exit latency, "no limit" for an acceptable latency.
constexpr uint64_t kL0sBaseNs = 64;
constexpr uint64_t kL1BaseNs = 1000;
constexpr unsigned kOpenCode = sim::pcie::linkcap::L1ExitLatency.Max();
static_assert(kOpenCode == sim::pcie::linkcap::L0sExitLatency.Max() &&
              kOpenCode == sim::pcie::devcap::L1AcceptableLatency.Max() &&
              kOpenCode == sim::pcie::devcap::L0sAcceptableLatency.Max());
// Exit from L1 through a switch takes up to this much more per switch: the
// switch starts the exit of its upstream link only after it sees the exit
// on its downstream one.
constexpr uint64_t kSwitchL1ExitNs = 1000;

uint64_t BaseNs(AspmState state) { return state == AspmState::L0s ? kL0sBaseNs : kL1BaseNs; }

std::string Duration(uint64_t ns) { return ns < 1000 ? std::to_string(ns) + " ns" : std::to_string(ns / 1000) + " us"; }

std::string StateName(AspmState state) { return state == AspmState::L0s ? "L0s" : "L1"; }

}  // namespace

std::optional<uint64_t> ExitLatencyNs(AspmState state, unsigned code) {
  if (code >= kOpenCode) return std::nullopt;
  return BaseNs(state) << code;
}

// An acceptable latency counts on the same ladder as the exit latency.
std::optional<uint64_t> AcceptableLatencyNs(AspmState state, unsigned code) { return ExitLatencyNs(state, code); }

std::string ExitLatencyText(AspmState state, unsigned code) {
  const uint64_t base = BaseNs(state);
  if (code == 0) return "less than " + Duration(base);
  if (code >= kOpenCode) return "more than " + Duration(base << (kOpenCode - 1));
  const std::string low = Duration(base << (code - 1)), high = Duration(base << code);
  // "1-2 us" where both ends share a unit, "512 ns-1 us" where they do not.
  const bool sameUnit = low.substr(low.size() - 2) == high.substr(high.size() - 2);
  return (sameUnit ? low.substr(0, low.size() - 3) : low) + "-" + high;
}

std::string AcceptableLatencyText(AspmState state, unsigned code) {
  const std::optional<uint64_t> ns = AcceptableLatencyNs(state, code);
  return ns ? Duration(*ns) : "no limit";
}

namespace {

// The part of a detail that names one link and its exit latency.
std::string LinkText(AspmState state, const PathLink& l) {
  return l.port + " " + ExitLatencyText(state, l.portExit) + " -- " + l.device + " " +
         ExitLatencyText(state, l.deviceExit);
}

std::string Accepts(AspmState state, const std::string& endpoint, unsigned code) {
  return endpoint + " accepts " + AcceptableLatencyText(state, code) + " (Endpoint " + StateName(state) +
         " Acceptable Latency " + std::to_string(code) + ")";
}

}  // namespace

LatencyJudgement JudgeL1Path(const std::vector<PathLink>& path, unsigned switches, const std::string& endpoint,
                             unsigned acceptableCode) {
  LatencyJudgement j;
  unsigned worst = 0;
  std::string links;
  for (const PathLink& l : path) {
    if (!l.enabled) continue;
    j.judged = true;
    worst = std::max({worst, l.portExit, l.deviceExit});
    links += (links.empty() ? "" : "; ") + LinkText(AspmState::L1, l);
  }
  if (!j.judged) return j;
  const std::optional<uint64_t> exit = ExitLatencyNs(AspmState::L1, worst);
  const std::optional<uint64_t> limit = AcceptableLatencyNs(AspmState::L1, acceptableCode);
  const uint64_t switchesNs = kSwitchL1ExitNs * switches;
  std::string total;
  if (exit) {
    total = " = " + Duration(*exit + switchesNs);
    j.withinLimit = !limit || *exit + switchesNs <= *limit;
  } else {
    j.withinLimit = !limit;  // open-ended: beyond every limit but none
  }
  j.detail = "L1 exit on the links in L1: " + links + "; the largest " +
             (exit ? Duration(*exit) : ExitLatencyText(AspmState::L1, worst)) + " + 1 us x " +
             std::to_string(switches) + (switches == 1 ? " switch" : " switches") + total + "; " +
             Accepts(AspmState::L1, endpoint, acceptableCode);
  return j;
}

LatencyJudgement JudgeL0sPath(const std::vector<PathLink>& path, const std::string& endpoint, unsigned acceptableCode) {
  LatencyJudgement j;
  const std::optional<uint64_t> limit = AcceptableLatencyNs(AspmState::L0s, acceptableCode);
  std::string links, beyond;
  for (const PathLink& l : path) {
    if (!l.enabled) continue;
    j.judged = true;
    links += (links.empty() ? "" : "; ") + LinkText(AspmState::L0s, l);
    const std::optional<uint64_t> exit = ExitLatencyNs(AspmState::L0s, std::max(l.portExit, l.deviceExit));
    const bool within = !limit || (exit && *exit <= *limit);
    if (within) continue;
    j.withinLimit = false;
    beyond += (beyond.empty() ? "" : ", ") + l.port + "--" + l.device;
  }
  if (!j.judged) return j;
  j.detail = "L0s exit on the links in L0s: " + links + "; " + Accepts(AspmState::L0s, endpoint, acceptableCode) +
             (beyond.empty() ? "" : "; beyond it: " + beyond);
  return j;
}

}  // namespace replay

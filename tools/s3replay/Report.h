// What a replay shows: the text report for people and JSON Lines for
// scripts and golden files (schema in docs/replay-json.md).
#ifndef TOOLS_S3REPLAY_REPORT_H_
#define TOOLS_S3REPLAY_REPORT_H_

#include <ostream>
#include <string>

#include "tools/s3replay/BoardFile.h"
#include "tools/s3replay/Replay.h"

namespace replay {

struct RunContext {
  const Board* board = nullptr;
  std::string scriptSource;
};

void PrintTextReport(std::ostream& out, const RunContext& context, const ReplayResult& result, bool trace);
void WriteJsonLines(std::ostream& out, const RunContext& context, const ReplayResult& result);

// "12.345 us" from nanoseconds, exact and the same everywhere.
std::string FormatMicroseconds(uint64_t ns);
std::string DescribeTarget(const AccessTarget& target);
// "LPC Device ID 0x3A16, unknown series", as the module reads it.
std::string DescribeChipset(const MachineView& view);

}  // namespace replay

#endif  // TOOLS_S3REPLAY_REPORT_H_

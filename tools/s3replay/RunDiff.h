// Compares how two runs leave the machine: per function and register, the
// fields that end differently, decoded as the run's "what changed" decodes
// them. From two runs' JSON Lines, or from two replays done here.
#ifndef TOOLS_S3REPLAY_RUN_DIFF_H_
#define TOOLS_S3REPLAY_RUN_DIFF_H_

#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "tools/s3replay/BoardFile.h"
#include "tools/s3replay/Replay.h"

namespace replay {

struct RegisterDifference {
  std::string space;     // config, chipset, sideband
  std::string location;  // "00:1c.0", "chipset", "sideband route 0xE0"
  std::string locationName;
  uint32_t offset = 0;
  unsigned width = 32;
  std::string name;
  uint32_t a = 0, b = 0;            // the value each run ends with
  std::vector<FieldChange> fields;  // before = run A, after = run B
};

// Two replays on their boards: every register that either run changed and
// that ends differently. Functions are matched by the address the boards'
// firmware gave them.
std::vector<RegisterDifference> DiffRuns(const Board& boardA, const ReplayResult& a, const Board& boardB,
                                         const ReplayResult& b);
// Two runs' JSON Lines ("change" records). A register only one run changed
// ends, in the other, at the value it held before that run: the comparison
// assumes both runs started from the same machine state.
std::vector<RegisterDifference> DiffJsonLines(std::istream& a, const std::string& nameA, std::istream& b,
                                              const std::string& nameB);

void PrintDiffText(std::ostream& out, const std::vector<RegisterDifference>& diff, const std::string& nameA,
                   const std::string& nameB);
// JSON Lines: one "difference" record per register.
void WriteDiffJson(std::ostream& out, const std::vector<RegisterDifference>& diff);

}  // namespace replay

#endif  // TOOLS_S3REPLAY_RUN_DIFF_H_

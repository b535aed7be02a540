// The script a recorder writes for a machine during its normal boot, made
// from the machine itself: for every root port with a device below it, the
// bring-up of the hierarchy (downstream init) and the re-application of the
// power-management policy (port power management), with bus numbers that
// fit the machine, and one options record holding the policy.
#ifndef TOOLS_S3REPLAY_SCRIPT_GENERATOR_H_
#define TOOLS_S3REPLAY_SCRIPT_GENERATOR_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/s3replay/BoardFile.h"
#include "tools/s3replay/CapturedPolicy.h"
#include "tools/s3replay/Script.h"

namespace replay {

struct ScriptPolicy {
  uint32_t aspmSetting = 4;      // AspmSetting: 4 automatic, else the mask (bit 0 L0s, bit 1 L1)
  uint32_t l1SubstatesMode = 3;  // 0 none, 1, 2, 3 all four (series B only)
  bool ltr = true;               // options Flags bit 0
  bool obff = false;             // options Flags bit 1
  uint8_t policyRevision = 7;
  std::optional<uint32_t> table;  // default: the start of the board's first RAM region
  std::string appendFile;         // codec verbs and sideband changes to add at the end
  // Each port's ASPM, L1 PM Substates and LTR as the machine holds them,
  // in place of aspmSetting, l1SubstatesMode and ltr.
  bool asCaptured = false;
};

// Parses the value of --aspm (auto, off, l0s, l1, l0s-l1) and --l1ss (off,
// 1, 2, all); InputErrors name the option.
uint32_t ParseAspmPolicy(const std::string& text);
uint32_t ParseL1ssPolicy(const std::string& text);

// Where one root port's entries put their buses, and where the numbers came from.
struct PortBuses {
  uint8_t bus = 0, device = 0, function = 0;
  uint8_t secondary = 0, subordinate = 0;
  std::string source;
};
// The root ports with a device below them, in bus and slot order, with bus
// ranges that do not overlap.
std::vector<PortBuses> PlanRootPorts(const Board& board);

struct GeneratedScript {
  ScriptSpec spec;
  std::string text;                   // YAML, with a comment saying what each entry is for
  std::vector<std::string> warnings;  // what the script does that the machine cannot take
};
// InputError when there is nothing to record, or when the module would
// reach no configuration space on the machine (every entry would do nothing).
GeneratedScript GenerateScript(const Board& board, const ScriptPolicy& policy);
ScriptSpec GenerateScriptSpec(const Board& board, const ScriptPolicy& policy);

}  // namespace replay

#endif  // TOOLS_S3REPLAY_SCRIPT_GENERATOR_H_

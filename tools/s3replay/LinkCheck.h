// Judges every PCI Express link of a machine's state the way the PCI
// Express Base Specification does: ASPM, Common Clock Configuration and the
// retrain after it, Max_Payload_Size, L1 PM Substates, LTR, OBFF, Clock
// Power Management, and bridges left holding bus numbers. Each verdict
// names the rule, the register fields it read, the section of the
// Base Specification it comes from, and the values found.
#ifndef TOOLS_S3REPLAY_LINK_CHECK_H_
#define TOOLS_S3REPLAY_LINK_CHECK_H_

#include <ostream>
#include <string>
#include <vector>

#include "sim/Snapshot.h"
#include "tools/s3replay/BoardFile.h"
#include "tools/s3replay/Replay.h"

namespace replay {

// WARN where the PCI Express Base Specification only recommends, FAIL where
// it requires.
enum class Verdict { Pass, Warn, Fail };
const char* VerdictName(Verdict v);

struct LinkVerdict {
  std::string port, portName;      // the downstream port ("00:1c.0") or the bridge judged alone
  std::string device, deviceName;  // the function at the other end; empty for a bridge alone
  std::string rule;
  Verdict verdict = Verdict::Pass;
  std::string registers;  // the fields read
  std::string section;    // of the PCI Express Base Specification
  std::string detail;     // the values
  // The state judged is the replay's doing: the state before the replay
  // earns another verdict on this link and rule (false without a replay).
  bool introduced = false;
};

struct CheckReport {
  std::vector<LinkVerdict> verdicts;
  unsigned links = 0;
  unsigned counts[3] = {0, 0, 0};   // by Verdict
  bool replayed = false;            // judged after a replay, each verdict against the state before it
  unsigned introducedFindings = 0;  // WARN and FAIL verdicts introduced by the replay
  Verdict Worst() const;
};

// Judges `state`. With `replay`, the bus numbers are compared with the
// state before it and the retrain after a Common Clock Configuration change
// is looked for among its accesses, and each verdict is marked introduced
// by the replay where the state before it earns another; without, the state
// is judged as found (every verdict as captured).
CheckReport CheckLinks(const Board& board, const sim::MachineSnapshot& state, const ReplayResult* replay = nullptr);

void PrintCheckText(std::ostream& out, const CheckReport& report);
// "as captured" or "introduced by the replay".
const char* OriginName(bool introduced);
// JSON Lines: one "link" record per verdict, then one "check" record.
void WriteCheckJson(std::ostream& out, const CheckReport& report);

// "FAIL" or "WARN" for --fail-on; InputError otherwise.
Verdict ParseFailOn(const std::string& text);

}  // namespace replay

#endif  // TOOLS_S3REPLAY_LINK_CHECK_H_

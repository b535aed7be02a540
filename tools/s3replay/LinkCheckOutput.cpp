// The link check's verdicts as text and as JSON Lines.
#include <nlohmann/json.hpp>

#include "tools/s3replay/Diagnostics.h"
#include "tools/s3replay/LinkCheck.h"

namespace replay {

const char* VerdictName(Verdict v) {
  switch (v) {
    case Verdict::Pass:
      return "PASS";
    case Verdict::Warn:
      return "WARN";
    case Verdict::Fail:
      return "FAIL";
  }
  // The switch covers each enumerator, so this is reached only by a value cast from outside the
  // enum.
  return "?";
}

// Reads the counts rather than the verdicts, so they must be filled in first. A report with no
// verdicts is a Pass.
Verdict CheckReport::Worst() const {
  if (counts[static_cast<int>(Verdict::Fail)]) return Verdict::Fail;
  if (counts[static_cast<int>(Verdict::Warn)]) return Verdict::Warn;
  return Verdict::Pass;
}

// Takes the word in all capitals or all lower case. "Fail" throws, and so does "PASS", which is no
// threshold here.
Verdict ParseFailOn(const std::string& text) {
  if (text == "FAIL" || text == "fail") return Verdict::Fail;
  if (text == "WARN" || text == "warn") return Verdict::Warn;
  throw InputError("command line", 0, "--fail-on: '" + text + "' is not FAIL or WARN");
}

const char* OriginName(bool introduced) { return introduced ? "introduced by the replay" : "as captured"; }

void PrintCheckText(std::ostream& out, const CheckReport& r) {
  std::string subject;
  for (const auto& v : r.verdicts) {
    std::string s = v.port + (v.portName.empty() ? "" : " (" + v.portName + ")");
    if (!v.device.empty())
      s = "link " + s + " -- " + v.device + (v.deviceName.empty() ? "" : " (" + v.deviceName + ")");
    else
      s = "bridge " + s;
    // The heading is printed only when the subject differs from the previous verdict's, so the
    // verdicts of one link must be adjacent or its heading appears again.
    if (s != subject) {
      out << s << "\n";
      subject = s;
    }
    out << "  " << VerdictName(v.verdict) << "  " << v.rule << ": " << v.detail << " [" << OriginName(v.introduced)
        << "]\n";
    out << "        reads " << v.registers << "; " << v.section << "\n";
  }
  // Indexes 0, 1 and 2 follow the order of the Verdict enumerators. Reordering the enum would
  // mislabel these totals and those in the JSON record.
  out << "check: " << r.links << " links, " << r.counts[0] << " PASS, " << r.counts[1] << " WARN, " << r.counts[2]
      << " FAIL";
  const unsigned findings = r.counts[static_cast<int>(Verdict::Warn)] + r.counts[static_cast<int>(Verdict::Fail)];
  if (r.replayed && findings) out << " (" << r.introducedFindings << " of the WARN and FAIL introduced by the replay)";
  out << "\n";
}

void WriteCheckJson(std::ostream& out, const CheckReport& r) {
  using Json = nlohmann::ordered_json;
  for (const auto& v : r.verdicts) {
    Json j;
    j["record"] = "link";
    j["port"] = v.port;
    j["port_name"] = v.portName;
    // A bridge judged alone gets null here, while its device_name stays an empty string.
    j["device"] = v.device.empty() ? Json(nullptr) : Json(v.device);
    j["device_name"] = v.deviceName;
    j["rule"] = v.rule;
    j["verdict"] = VerdictName(v.verdict);
    j["registers"] = v.registers;
    j["section"] = v.section;
    j["detail"] = v.detail;
    j["origin"] = OriginName(v.introduced);
    // dump() without an indent keeps the record on one line and escapes line breaks inside
    // strings, as JSON Lines needs.
    out << j.dump() << "\n";
  }
  Json s;
  s["record"] = "check";
  s["links"] = r.links;
  s["pass"] = r.counts[0];
  s["warn"] = r.counts[1];
  s["fail"] = r.counts[2];
  s["worst"] = VerdictName(r.Worst());
  s["introduced"] = r.introducedFindings;
  out << s.dump() << "\n";
}

}  // namespace replay

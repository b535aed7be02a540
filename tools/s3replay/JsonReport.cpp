// JSON Lines output: one object per line, discriminated by "record". Key
// order is fixed (ordered_json) so golden files compare byte for byte.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "sim/Format.h"
#include "tools/s3replay/Report.h"

namespace replay {

namespace {
using Json = nlohmann::ordered_json;

Json TargetJson(const AccessTarget& t) {
  Json j;
  j["space"] = SpaceName(t.space);
  switch (t.space) {
    case Space::Config:
      j["window"] = t.bootstrapWindow ? "bootstrap" : "ecam";
      j["bus"] = t.bus;
      j["device"] = t.device;
      j["function"] = t.function_number;
      j["offset"] = t.offset;
      j["answered"] = t.function != nullptr;
      j["register"] = t.region;
      break;
    case Space::Chipset:
    case Space::Hda:
      j["offset"] = t.offset;
      j["register"] = t.region;
      break;
    case Space::Io:
      j["port"] = t.offset;
      j["register"] = t.region;
      break;
    case Space::Recorded:
      j["region"] = t.region;
      break;
    case Space::Sideband:
    case Space::Unmapped:
      break;
  }
  return j;
}
}  // namespace

JsonLinesWriter::JsonLinesWriter(std::ostream& out, const RunContext& context, TraceFilter filter)
    : out_(out), context_(context), filter_(std::move(filter)) {}

void JsonLinesWriter::RunStarted(const ReplayResult& r) {
  const BoardSpec& b = context_.board->spec;
  Json run;
  run["record"] = "run";
  run["schema"] = 1;
  run["board"] = b.name.empty() ? b.file : b.name;
  run["lpc_device_id"] = r.machine.lpcDeviceId;
  run["series"] = r.machine.series;
  run["script"] = context_.scriptSource;
  run["table"] = r.table;
  run["table_size"] = r.tableSize;
  run["lpc_bridge"] = r.machine.lpcBridge;
  run["reaches_config_space"] = r.machine.reachesConfigSpace;
  out_ << run.dump() << "\n";
  for (const auto& n : r.machine.notes) {
    Json j;
    j["record"] = "note";
    j["severity"] = n.warning ? "warning" : "info";
    j["text"] = n.text;
    out_ << j.dump() << "\n";
  }
}

void JsonLinesWriter::Accessed(const EntryResult& e, uint64_t seq, const sim::Access& a, const AccessTarget& t) {
  if (!filter_.Empty() && !filter_.Accepts(*context_.board, e, a, t)) return;
  Json j;
  j["record"] = "access";
  j["seq"] = seq;
  j["entry"] = e.index;
  j["time_ns"] = a.timeNs;
  j["kind"] = sim::AccessKindName(a.kind);
  j["width"] = a.width;
  j["address"] = a.address;
  j["value"] = a.value;
  j["target"] = TargetJson(t);
  out_ << j.dump() << "\n";
}

void JsonLinesWriter::EntryEnded(const EntryResult& e) {
  Json j;
  j["record"] = "entry";
  j["index"] = e.index;
  j["offset"] = e.offset;
  j["entry_type"] = e.type;
  j["type_name"] = sim::EntryTypeName(e.type);
  j["summary"] = SummarisePayload(e.type, e.payload);
  j["status"] = e.status;
  j["status_name"] = sim::StatusName(e.status);
  j["error"] = EfiError(e.status);
  j["accesses"] = e.accessCount;
  j["time_ns"] = e.timeNs;
  j["stall_ns"] = e.stallNs;
  j["handler_status"] = e.handlerStatus ? Json(*e.handlerStatus) : Json(nullptr);
  j["handler_status_name"] = e.handlerStatus ? Json(sim::StatusName(*e.handlerStatus)) : Json(nullptr);
  Json reasons = Json::array();
  for (const auto& reason : e.reasons) reasons.push_back({{"text", reason.text}, {"warning", reason.warning}});
  j["reasons"] = reasons;
  j["warning"] = e.Warned();
  out_ << j.dump() << "\n";
}

void JsonLinesWriter::Finish(const ReplayResult& r) {
  std::ostream& out = out_;
  for (const auto& c : r.changes) {
    Json j;
    j["record"] = "change";
    j["space"] = SpaceName(c.space);
    j["location"] = c.where;
    j["location_name"] = c.whereName;
    j["offset"] = c.offset;
    j["width"] = c.width;
    j["register"] = c.name;
    j["before"] = c.before;
    j["after"] = c.after;
    Json fields = Json::array();
    for (const auto& f : c.fields) fields.push_back({{"field", f.field}, {"before", f.before}, {"after", f.after}});
    j["fields"] = fields;
    out << j.dump() << "\n";
  }

  Json s;
  s["record"] = "summary";
  s["entries"] = r.entriesRun;
  s["errors"] = r.errors;
  s["warnings"] = r.warnings;
  Json counts;
  uint64_t total = 0;
  for (size_t k = 0; k < sim::AccessKindCount; ++k) {
    counts[sim::AccessKindName(static_cast<sim::AccessKind>(k))] = r.counts[k];
    total += r.counts[k];
  }
  counts["total"] = total;
  s["accesses"] = counts;
  s["time_ns"] = r.timeNs;
  s["stall_ns"] = r.stallNs;
  s["wrapped"] = r.wrapped;
  s["final_cursor"] = r.finalCursor;
  s["stop_reason"] = r.stopReason.empty() ? Json(nullptr) : Json(r.stopReason);
  s["changes"] = r.changes.size();
  s["machine_warnings"] =
      std::count_if(r.machine.notes.begin(), r.machine.notes.end(), [](const MachineNote& n) { return n.warning; });
  out << s.dump() << "\n";
}

void WriteJsonLines(std::ostream& out, const RunContext& context, const ReplayResult& result) {
  JsonLinesWriter writer(out, context);
  ReplayInto(writer, result);
  writer.Finish(result);
}

}  // namespace replay

#include <algorithm>
#include <cstdio>
#include <regex>

#include "sim/Format.h"
#include "sim/RegisterTable.h"
#include "tools/s3replay/Diagnostics.h"
#include "tools/s3replay/Report.h"

namespace replay {

namespace {
std::string Padded(const std::string& s, size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

std::string ValueHex(uint32_t v, unsigned width) { return Hex(v, static_cast<int>(width / 4)); }
}  // namespace

std::string DescribeChipset(const MachineView& v) {
  if (!v.lpcBridge) return "no LPC bridge: Device ID reads 0xFFFF, unknown series";
  return "LPC Device ID " + Hex(v.lpcDeviceId, 4) + ", " + v.series;
}

std::string FormatMicroseconds(uint64_t ns) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llu.%03llu us", static_cast<unsigned long long>(ns / 1000),
                static_cast<unsigned long long>(ns % 1000));
  return buf;
}

std::string DescribeTarget(const AccessTarget& t) {
  char buf[64];
  switch (t.space) {
    case Space::Config:
      std::snprintf(buf, sizeof buf, "%s %02x:%02x.%x +0x%03X ", t.bootstrapWindow ? "boot-cfg" : "cfg", t.bus,
                    t.device, t.function_number, t.offset);
      return buf + t.region;
    case Space::Chipset:
      std::snprintf(buf, sizeof buf, "chipset +0x%04X ", t.offset);
      return buf + t.region;
    case Space::Hda:
      std::snprintf(buf, sizeof buf, "hda +0x%02X ", t.offset);
      return buf + t.region;
    case Space::Io:
      std::snprintf(buf, sizeof buf, "io 0x%04X ", t.offset);
      return buf + t.region;
    case Space::Recorded:
      if (t.region.rfind("table", 0) == 0) {
        std::snprintf(buf, sizeof buf, "table +0x%03X", t.offset);
        return t.region.size() > 6 ? buf + t.region.substr(5) : buf;
      }
      std::snprintf(buf, sizeof buf, " 0x%08X", t.offset);
      return t.region + buf;
    case Space::Sideband:
    case Space::Unmapped:
      return "unmapped";
  }
  return "";
}

namespace {
bool IsRead(sim::AccessKind kind) {
  return kind == sim::AccessKind::MmioRead || kind == sim::AccessKind::IoRead || kind == sim::AccessKind::MemRead;
}
bool IsWrite(sim::AccessKind kind) { return kind == sim::AccessKind::MmioWrite || kind == sim::AccessKind::MemWrite; }

std::string EntryLine(const EntryResult& e) {
  char line[128];
  std::snprintf(line, sizeof line, "%5u  +0x%03X  %-16s %-18s %9zu %13s  ", e.index, e.offset,
                sim::EntryTypeName(e.type), sim::StatusName(e.status), e.accessCount,
                FormatMicroseconds(e.timeNs).c_str());
  return line + SummarisePayload(e.type, e.payload);
}

uint32_t ParseEntryIndex(const std::string& text, const std::string& whole) {
  size_t used = 0;
  unsigned long v = 0;
  try {
    v = std::stoul(text, &used, 10);
  } catch (const std::exception&) {
    used = 0;
  }
  if (text.empty() || used != text.size() || v > 0xFFFFFFFFul) {
    throw InputError("command line", 0, "--entry: '" + whole + "' is not an entry index or a range such as 2-5");
  }
  return static_cast<uint32_t>(v);
}
}  // namespace

bool TraceFilter::AcceptsEntry(uint32_t index) const {
  if (entries.empty()) return true;
  for (const EntryRange& r : entries) {
    if (index >= r.first && index <= r.last) return true;
  }
  return false;
}

bool TraceFilter::Accepts(const Board& board, const EntryResult& entry, const sim::Access& a,
                          const AccessTarget& t) const {
  if (!AcceptsEntry(entry.index)) return false;
  if (!kinds.empty() && std::find(kinds.begin(), kinds.end(), a.kind) == kinds.end()) return false;
  if (functions.empty()) return true;
  if (t.space != Space::Config) return false;
  const FunctionLabel label = t.function ? board.LabelOf(t.function) : FunctionLabel{0xFF, 0xFF, 0xFF, ""};
  for (const Function& f : functions) {
    if (f.bus == t.bus && f.device == t.device && f.function == t.function_number) return true;
    if (t.function && f.bus == label.bus && f.device == label.device && f.function == label.function) return true;
  }
  return false;
}

TraceFilter ParseTraceFilter(const std::vector<std::string>& entries, const std::vector<std::string>& functions,
                             const std::vector<std::string>& kinds) {
  TraceFilter filter;
  for (const std::string& e : entries) {
    const size_t dash = e.find('-');
    const uint32_t first = ParseEntryIndex(e.substr(0, dash), e);
    const uint32_t last = dash == std::string::npos ? first : ParseEntryIndex(e.substr(dash + 1), e);
    if (last < first) throw InputError("command line", 0, "--entry: '" + e + "' ends before it starts");
    filter.entries.push_back({first, last});
  }
  static const std::regex bdf(R"(^([0-9a-fA-F]{1,2}):([0-9a-fA-F]{1,2})\.([0-7])$)");
  for (const std::string& f : functions) {
    std::smatch m;
    const bool ok = std::regex_match(f, m, bdf);
    const unsigned long device = ok ? std::stoul(m[2].str(), nullptr, 16) : 0;
    if (!ok || device > sim::ecam::Device.Max()) {
      throw InputError("command line", 0,
                       "--function: '" + f + "' is not a function address bus:device.function (hex, device 00-1f)");
    }
    filter.functions.push_back({static_cast<uint8_t>(std::stoul(m[1].str(), nullptr, 16)), static_cast<uint8_t>(device),
                                static_cast<uint8_t>(std::stoul(m[3].str()))});
  }
  for (const std::string& k : kinds) {
    bool known = false;
    for (size_t i = 0; i < sim::AccessKindCount; ++i) {
      const auto kind = static_cast<sim::AccessKind>(i);
      if (k == sim::AccessKindName(kind) || (k == "read" && IsRead(kind)) || (k == "write" && IsWrite(kind))) {
        filter.kinds.push_back(kind);
        known = true;
      }
    }
    if (!known) {
      throw InputError(
          "command line", 0,
          "--kind: '" + k + "' is none of mmio-read, mmio-write, io-read, mem-read, mem-write, read, write");
    }
  }
  return filter;
}

TextReportWriter::TextReportWriter(std::ostream& out, const RunContext& context, TextOptions options)
    : out_(out), context_(context), options_(std::move(options)) {}

void TextReportWriter::RunStarted(const ReplayResult& r) {
  const BoardSpec& b = context_.board->spec;
  out_ << "board  " << (b.name.empty() ? b.file : b.name) << " (" << DescribeChipset(r.machine) << ")\n";
  out_ << "script " << context_.scriptSource << ": table " << Hex(r.table, 8) << ", TableSize " << Hex(r.tableSize)
       << "\n";
  for (const auto& n : r.machine.notes) out_ << (n.warning ? "warning: " : "note: ") << n.text << "\n";
  out_ << "\n";
  out_ << "entry  offset  type             status              accesses          time  payload\n";
}

void TextReportWriter::EntryStarted(const EntryResult& e) {
  if (!options_.trace || !options_.filter.AcceptsEntry(e.index)) return;
  char line[64];
  std::snprintf(line, sizeof line, "%5u  +0x%03X  %s: ", e.index, e.offset, sim::EntryTypeName(e.type));
  out_ << line << SummarisePayload(e.type, e.payload) << "\n";
}

void TextReportWriter::Accessed(const EntryResult& e, uint64_t, const sim::Access& a, const AccessTarget& t) {
  if (!options_.trace) return;
  // A poll: a read of the register the run's last read was of.
  if (options_.collapse && run_ && IsRead(a.kind) && a.kind == run_->first.kind && a.width == run_->first.width &&
      a.address == run_->first.address) {
    ++run_->count;
    run_->lastValue = a.value;
    run_->lastNs = a.timeNs;
    return;
  }
  Flush();
  run_ = Run{a, t, 1, a.value, a.timeNs, options_.filter.Accepts(*context_.board, e, a, t)};
}

void TextReportWriter::Flush() {
  if (!run_) return;
  const Run& r = *run_;
  if (r.shown) {
    const sim::Access& a = r.first;
    char line[128];
    std::snprintf(line, sizeof line, "         %13s  %-10s %2u 0x%08X %s ", FormatMicroseconds(a.timeNs).c_str(),
                  sim::AccessKindName(a.kind), a.width, a.address, IsWrite(a.kind) ? "<-" : "->");
    std::string value = ValueHex(a.value, a.width);
    if (r.count > 1 && r.lastValue != a.value) value += ".." + ValueHex(r.lastValue, a.width);
    out_ << line << Padded(value, 10) << "  " << DescribeTarget(r.target);
    if (r.count > 1) out_ << "  x" << r.count << " reads to " << FormatMicroseconds(r.lastNs);
    out_ << "\n";
  }
  run_.reset();
}

void TextReportWriter::EntryEnded(const EntryResult& e) {
  Flush();
  if (options_.trace && !options_.filter.AcceptsEntry(e.index)) return;
  out_ << EntryLine(e) << "\n";
  if (e.handlerStatus) {
    out_ << "       handler returned " << sim::StatusName(*e.handlerStatus) << ", reported as "
         << sim::StatusName(e.status) << "\n";
  }
  for (const auto& reason : e.reasons)
    out_ << "       " << (reason.warning ? "warning: " : "note: ") << reason.text << "\n";
}

void TextReportWriter::Finish(const ReplayResult& r) {
  std::ostream& out = out_;
  uint64_t total = 0;
  for (uint64_t c : r.counts) total += c;
  out << "\nsummary\n";
  out << "  entries   " << r.entriesRun << " run, " << r.errors << (r.errors == 1 ? " error, " : " errors, ")
      << r.warnings << (r.warnings == 1 ? " with a warning\n" : " with warnings\n");
  out << "  accesses  " << total << ":";
  for (size_t k = 0; k < sim::AccessKindCount; ++k) {
    out << (k ? ", " : " ") << sim::AccessKindName(static_cast<sim::AccessKind>(k)) << " " << r.counts[k];
  }
  out << "\n";
  char share[32];
  const uint64_t permille = r.timeNs ? r.stallNs * 1000 / r.timeNs : 0;
  std::snprintf(share, sizeof share, "%llu.%llu%%", static_cast<unsigned long long>(permille / 10),
                static_cast<unsigned long long>(permille % 10));
  out << "  time      " << FormatMicroseconds(r.timeNs) << " simulated, " << FormatMicroseconds(r.stallNs) << " ("
      << share << ") stalling\n";
  out << "  cursor    " << Hex(r.finalCursor) << (r.wrapped ? ", back at the first entry" : ", " + r.stopReason)
      << "\n";

  out << "\nwhat changed\n";
  if (r.changes.empty()) out << "  nothing\n";
  std::string group;
  for (const auto& c : r.changes) {
    const std::string heading = c.where + (c.whereName.empty() ? "" : " " + c.whereName);
    if (heading != group) {
      group = heading;
      out << "  " << heading << "\n";
    }
    char at[16] = "";
    if (c.space == Space::Config) std::snprintf(at, sizeof at, "+0x%03X ", c.offset);
    out << "    " << at << Padded(c.name, 36) << " " << ValueHex(c.before, c.width) << " -> "
        << ValueHex(c.after, c.width) << "\n";
    for (const auto& f : c.fields)
      out << "        " << Padded(f.field + ":", 30) << " " << f.before << " -> " << f.after << "\n";
  }
}

void PrintTextReport(std::ostream& out, const RunContext& context, const ReplayResult& result, bool trace) {
  TextOptions options;
  options.trace = trace;
  TextReportWriter writer(out, context, options);
  ReplayInto(writer, result);
  writer.Finish(result);
}

void ReplayInto(ReplaySink& sink, const ReplayResult& r) {
  sink.RunStarted(r);
  for (const auto& e : r.entries) {
    sink.EntryStarted(e);
    if (sink.WantsAccesses()) {
      for (size_t k = e.firstAccess; k < e.firstAccess + e.accessCount && k < r.accesses.size(); ++k) {
        sink.Accessed(e, k, r.accesses[k], r.targets[k]);
      }
    }
    sink.EntryEnded(e);
  }
}

bool SinkGroup::WantsAccesses() const {
  for (ReplaySink* s : sinks_) {
    if (s->WantsAccesses()) return true;
  }
  return false;
}
void SinkGroup::RunStarted(const ReplayResult& r) {
  for (ReplaySink* s : sinks_) s->RunStarted(r);
}
void SinkGroup::EntryStarted(const EntryResult& e) {
  for (ReplaySink* s : sinks_) s->EntryStarted(e);
}
void SinkGroup::Accessed(const EntryResult& e, uint64_t seq, const sim::Access& a, const AccessTarget& t) {
  for (ReplaySink* s : wanting_) s->Accessed(e, seq, a, t);
}
void SinkGroup::EntryEnded(const EntryResult& e) {
  for (ReplaySink* s : sinks_) s->EntryEnded(e);
}

}  // namespace replay

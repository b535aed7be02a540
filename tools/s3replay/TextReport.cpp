#include <cstdio>

#include "sim/Format.h"
#include "tools/s3replay/Diagnostics.h"
#include "tools/s3replay/Report.h"

namespace replay {

namespace {
std::string Padded(const std::string& s, size_t width) { return s.size() >= width ? s : s + std::string(width - s.size(), ' '); }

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
      std::snprintf(buf, sizeof buf, "%s %02x:%02x.%x +0x%03X ", t.bootstrapWindow ? "boot-cfg" : "cfg", t.bus, t.device,
                    t.function_number, t.offset);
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

void PrintTextReport(std::ostream& out, const RunContext& ctx, const ReplayResult& r, bool trace) {
  const BoardSpec& b = ctx.board->spec;
  out << "board  " << (b.name.empty() ? b.file : b.name) << " (" << DescribeChipset(r.machine) << ")\n";
  out << "script " << ctx.scriptSource << ": table " << Hex(r.table, 8) << ", TableSize " << Hex(r.tableSize) << "\n";
  for (const auto& n : r.machine.notes) out << (n.warning ? "warning: " : "note: ") << n.text << "\n";
  out << "\n";
  out << "entry  offset  type             status              accesses          time  payload\n";
  for (const auto& e : r.entries) {
    char line[128];
    std::snprintf(line, sizeof line, "%5u  +0x%03X  %-16s %-18s %9zu %13s  ", e.index, e.offset, sim::EntryTypeName(e.type),
                  sim::StatusName(e.status), e.accessCount, FormatMicroseconds(e.timeNs).c_str());
    out << line << SummarisePayload(e.type, e.payload) << "\n";
    if (e.handlerStatus) out << "       handler returned " << sim::StatusName(*e.handlerStatus) << ", reported as " << sim::StatusName(e.status) << "\n";
    for (const auto& reason : e.reasons) out << "       " << (reason.warning ? "warning: " : "note: ") << reason.text << "\n";
    if (!trace) continue;
    for (size_t k = e.firstAccess; k < e.firstAccess + e.accessCount; ++k) {
      const sim::Access& a = r.accesses[k];
      std::snprintf(line, sizeof line, "         %13s  %-10s %2u 0x%08X %s ", FormatMicroseconds(a.timeNs).c_str(),
                    sim::AccessKindName(a.kind), a.width, a.address, a.kind == sim::AccessKind::MmioWrite || a.kind == sim::AccessKind::MemWrite ? "<-" : "->");
      out << line << Padded(ValueHex(a.value, a.width), 10) << "  " << DescribeTarget(r.targets[k]) << "\n";
    }
  }

  uint64_t total = 0;
  for (uint64_t c : r.counts) total += c;
  out << "\nsummary\n";
  out << "  entries   " << r.entries.size() << " run, " << r.errors << (r.errors == 1 ? " error, " : " errors, ") << r.warnings
      << (r.warnings == 1 ? " with a warning\n" : " with warnings\n");
  out << "  accesses  " << total << ":";
  for (size_t k = 0; k < sim::AccessKindCount; ++k) {
    out << (k ? ", " : " ") << sim::AccessKindName(static_cast<sim::AccessKind>(k)) << " " << r.counts[k];
  }
  out << "\n";
  char share[32];
  const uint64_t permille = r.timeNs ? r.stallNs * 1000 / r.timeNs : 0;
  std::snprintf(share, sizeof share, "%llu.%llu%%", static_cast<unsigned long long>(permille / 10),
                static_cast<unsigned long long>(permille % 10));
  out << "  time      " << FormatMicroseconds(r.timeNs) << " simulated, " << FormatMicroseconds(r.stallNs) << " (" << share
      << ") stalling\n";
  out << "  cursor    " << Hex(r.finalCursor) << (r.wrapped ? ", back at the first entry" : ", " + r.stopReason) << "\n";

  out << "\nwhat changed\n";
  if (r.changes.empty()) out << "  nothing\n";
  std::string group;
  for (const auto& c : r.changes) {
    const std::string heading = c.where + (c.whereName.empty() ? "" : " " + c.whereName);
    if (heading != group) {
      group = heading;
      out << "  " << heading << "\n";
    }
    char at[16];
    std::snprintf(at, sizeof at, c.space == Space::Config ? "+0x%03X " : "", c.offset);
    out << "    " << at << Padded(c.name, 36) << " " << ValueHex(c.before, c.width) << " -> " << ValueHex(c.after, c.width) << "\n";
    for (const auto& f : c.fields) out << "        " << Padded(f.field + ":", 30) << " " << f.before << " -> " << f.after << "\n";
  }
}

}  // namespace replay

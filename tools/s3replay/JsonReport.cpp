// JSON Lines output: one object per line, discriminated by "record". Key
// order is fixed (ordered_json, and the access writer's own order) so
// golden files compare byte for byte.
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>

#include "sim/Format.h"
#include "tools/s3replay/Report.h"

namespace replay {

namespace {
using Json = nlohmann::ordered_json;

// Access records are flushed to the stream in blocks of about this size.
constexpr size_t kFlushBytes = 1 << 16;
// What one access record can take besides its register name: keys,
// punctuation and at most 20 digits for each of its numbers.
constexpr size_t kAccessRecordBytes = 512;
// The most one character of a string can become (\u00xx).
constexpr size_t kEscapedCharBytes = 6;

// A cursor into a buffer that has room for what is written through it.
struct Cursor {
  char* p;

  [[gnu::always_inline]] void Literal(std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  }
  // Decimal digits, two at a time from the right, into the number's own
  // length (from its bit width, corrected by one comparison).
  [[gnu::always_inline]] void Unsigned(uint64_t v) {
    static constexpr uint64_t kPowers[20] = {1ull,
                                             10ull,
                                             100ull,
                                             1000ull,
                                             10000ull,
                                             100000ull,
                                             1000000ull,
                                             10000000ull,
                                             100000000ull,
                                             1000000000ull,
                                             10000000000ull,
                                             100000000000ull,
                                             1000000000000ull,
                                             10000000000000ull,
                                             100000000000000ull,
                                             1000000000000000ull,
                                             10000000000000000ull,
                                             100000000000000000ull,
                                             1000000000000000000ull,
                                             10000000000000000000ull};
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    const unsigned guess = static_cast<unsigned>(std::bit_width(v | 1)) * 1233 >> 12;
    const unsigned digits = std::max(1u, guess + (v >= kPowers[guess] ? 1u : 0u));
    char* q = p + digits;
    p = q;
    // Below 2^32 (every address and value, and simulated time up to four
    // seconds) all ten digits are formed at once, in independent parts of
    // four and two digits, in registers (a read of pairs just stored would
    // wait for the stores), and the last `digits` of them stored.
    if (v <= UINT32_MAX) {
      auto pair = [](uint32_t n) {
        uint16_t two;
        std::memcpy(&two, kPairs + 2 * n, 2);
        return static_cast<uint64_t>(two);
      };
      const uint32_t w = static_cast<uint32_t>(v);
      const uint32_t top = w / 100000000, rest = w % 100000000;
      const uint32_t high = rest / 10000, low = rest % 10000;
      // Memory order is byte order: the first digit in the lowest byte.
      static_assert(std::endian::native == std::endian::little, "digits are assembled in little-endian words");
      const uint64_t eight = pair(high / 100) | pair(high % 100) << 16 | pair(low / 100) << 32 | pair(low % 100) << 48;
      if (digits <= 8) {
        const uint64_t last = eight >> (8 * (8 - digits));
        std::memcpy(q - digits, &last, 8);
        return;
      }
      const uint16_t first = static_cast<uint16_t>(pair(top));
      if (digits == 10) {
        std::memcpy(q - 10, &first, 2);
      } else {
        q[-9] = static_cast<char>(first >> 8);
      }
      std::memcpy(q - 8, &eight, 8);
      return;
    }
    while (v >= 100) {
      const unsigned pair = static_cast<unsigned>(v % 100);
      v /= 100;
      q -= 2;
      std::memcpy(q, kPairs + 2 * pair, 2);
    }
    if (v >= 10) {
      q -= 2;
      std::memcpy(q, kPairs + 2 * v, 2);
    } else {
      *--q = static_cast<char>('0' + v);
    }
  }

  // A JSON string as the document writer spells it: '"' and '\' escaped,
  // \b \f \n \r \t by name, other control characters as \u00xx, everything
  // else as it is. Text with bytes beyond ASCII goes through the document
  // writer, which also checks that it is UTF-8.
  void String(std::string_view s) {
    // Copied as it is while looking for anything that needs more; the rare
    // string that does is written again over the copy.
    char* const start = p;
    *p++ = '"';
    bool plain = true;
    for (unsigned char c : s) {
      *p++ = static_cast<char>(c);
      plain &= c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
    }
    *p++ = '"';
    if (plain) return;
    p = start;
    for (unsigned char c : s) {
      if (c >= 0x80) {
        Literal(Json(std::string(s)).dump());
        return;
      }
    }
    *p++ = '"';
    for (unsigned char c : s) Escaped(c);
    *p++ = '"';
  }

  void Escaped(unsigned char c) {
    switch (c) {
      case '"':
        Literal("\\\"");
        return;
      case '\\':
        Literal("\\\\");
        return;
      case '\b':
        Literal("\\b");
        return;
      case '\f':
        Literal("\\f");
        return;
      case '\n':
        Literal("\\n");
        return;
      case '\r':
        Literal("\\r");
        return;
      case '\t':
        Literal("\\t");
        return;
    }
    if (c >= 0x20) {
      *p++ = static_cast<char>(c);
      return;
    }
    static const char kHex[] = "0123456789abcdef";
    Literal("\\u00");
    *p++ = kHex[c >> 4];
    *p++ = kHex[c & 0xF];
  }
};

// Two targets whose JSON is the same.
bool SameJson(const AccessTarget& a, const AccessTarget& b) {
  return a.space == b.space && a.offset == b.offset && a.bus == b.bus && a.device == b.device &&
         a.function_number == b.function_number && a.bootstrapWindow == b.bootstrapWindow &&
         (a.function != nullptr) == (b.function != nullptr) && a.region == b.region;
}

// The names of access kinds and spaces as JSON strings, made once.
template <typename Enum, size_t Count>
const std::string& Quoted(Enum value, const char* (*name)(Enum)) {
  static const std::array<std::string, Count> kQuoted = [name] {
    std::array<std::string, Count> quoted;
    for (size_t i = 0; i < Count; ++i) quoted[i] = Json(name(static_cast<Enum>(i))).dump();
    return quoted;
  }();
  return kQuoted[static_cast<size_t>(value)];
}
constexpr size_t kSpaceCount = static_cast<size_t>(Space::Unmapped) + 1;

// Larger steps than this are written out anew.
constexpr uint64_t kLargestStep = 1000000;

// A number that grows by a small step from the last record's (sequence
// numbers, the entry index) is the last one's digits plus the step, added
// in decimal; any other is written out.
template <typename Decimal>
[[gnu::always_inline]] inline void WriteDecimal(Cursor& out, Decimal& d, uint64_t v) {
  const uint64_t step = v - d.value;
  if (d.valid && v >= d.value && step <= kLargestStep) {
    // The last digits first (one fixed move; the record's room covers
    // it), then the changed digits into both: a wide read of digits just
    // written byte by byte would wait for those writes.
    std::memcpy(out.p, d.digits, sizeof d.digits);
    uint64_t carry = step;
    for (int i = d.length - 1; carry != 0 && i >= 0; --i) {
      unsigned digit = static_cast<unsigned>(d.digits[i] - '0') + static_cast<unsigned>(carry % 10);
      carry /= 10;
      if (digit >= 10) {
        digit -= 10;
        ++carry;
      }
      d.digits[i] = out.p[i] = static_cast<char>('0' + digit);
    }
    d.value = v;
    if (carry == 0) {
      out.p += d.length;
      return;
    }
  }
  // Anew: the first number, a larger step, or one digit more than before.
  d.length = static_cast<uint8_t>(std::to_chars(d.digits, d.digits + sizeof d.digits, v).ptr - d.digits);
  d.value = v;
  d.valid = true;
  std::memcpy(out.p, d.digits, sizeof d.digits);
  out.p += d.length;
}

void WriteTarget(Cursor& out, const AccessTarget& t) {
  out.Literal("{\"space\":");
  out.Literal(Quoted<Space, kSpaceCount>(t.space, SpaceName));
  switch (t.space) {
    case Space::Config:
      out.Literal(t.bootstrapWindow ? ",\"window\":\"bootstrap\",\"bus\":" : ",\"window\":\"ecam\",\"bus\":");
      out.Unsigned(t.bus);
      out.Literal(",\"device\":");
      out.Unsigned(t.device);
      out.Literal(",\"function\":");
      out.Unsigned(t.function_number);
      out.Literal(",\"offset\":");
      out.Unsigned(t.offset);
      out.Literal(t.function != nullptr ? ",\"answered\":true,\"register\":" : ",\"answered\":false,\"register\":");
      out.String(t.region);
      break;
    case Space::Chipset:
    case Space::Hda:
      out.Literal(",\"offset\":");
      out.Unsigned(t.offset);
      out.Literal(",\"register\":");
      out.String(t.region);
      break;
    case Space::Io:
      out.Literal(",\"port\":");
      out.Unsigned(t.offset);
      out.Literal(",\"register\":");
      out.String(t.region);
      break;
    case Space::Recorded:
      out.Literal(",\"region\":");
      out.String(t.region);
      break;
    case Space::Sideband:
    case Space::Unmapped:
      break;
  }
  out.Literal("}");
}
}  // namespace

JsonLinesWriter::JsonLinesWriter(std::ostream& out, const RunContext& context, TraceFilter filter)
    : out_(out),
      context_(context),
      filter_(std::move(filter)),
      buffer_(new char[kFlushBytes + kAccessRecordBytes]),
      capacity_(kFlushBytes + kAccessRecordBytes) {}

JsonLinesWriter::~JsonLinesWriter() { Flush(); }

void JsonLinesWriter::Flush() {
  out_.write(buffer_.get(), static_cast<std::streamsize>(used_));
  used_ = 0;
}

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
  // Room for the whole record first; the cursor then writes without checks.
  const size_t most = kAccessRecordBytes + kEscapedCharBytes * t.region.size();
  if (used_ + most > capacity_) Flush();
  if (most > capacity_) {
    buffer_.reset(new char[most]);
    capacity_ = most;
  }
  Cursor out{buffer_.get() + used_};
  out.Literal("{\"record\":\"access\",\"seq\":");
  WriteDecimal(out, seq_, seq);
  out.Literal(",\"entry\":");
  WriteDecimal(out, entry_, e.index);
  out.Literal(",\"time_ns\":");
  out.Unsigned(a.timeNs);
  if (!lastAccess_ || lastAccess_->kind != a.kind || lastAccess_->width != a.width ||
      lastAccess_->address != a.address) {
    char* const start = out.p;
    out.Literal(",\"kind\":");
    out.Literal(Quoted<sim::AccessKind, sim::AccessKindCount>(a.kind, sim::AccessKindName));
    out.Literal(",\"width\":");
    out.Unsigned(a.width);
    out.Literal(",\"address\":");
    out.Unsigned(a.address);
    out.Literal(",\"value\":");
    lastAccess_ = a;
    lastAccessJson_.assign(start, out.p);
  } else {
    out.Literal(lastAccessJson_);
  }
  out.Unsigned(a.value);
  if (!lastTarget_ || !SameJson(*lastTarget_, t)) {
    char* const start = out.p;
    out.Literal(",\"target\":");
    WriteTarget(out, t);
    out.Literal("}\n");
    lastTarget_ = t;
    lastTargetJson_.assign(start, out.p);
  } else {
    out.Literal(lastTargetJson_);
  }
  used_ = static_cast<size_t>(out.p - buffer_.get());
  if (used_ >= kFlushBytes) Flush();
}

void JsonLinesWriter::EntryEnded(const EntryResult& e) {
  Flush();  // the entry's accesses come first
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
  Flush();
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

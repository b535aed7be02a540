// Assembly of a symbolic script into memory, and its inverse.
#include <algorithm>
#include <map>
#include <set>

#include "dispatch/ResumeDispatch.h"
#include "include/ResumeScript.h"
#include "sim/Format.h"
#include "tools/s3replay/Diagnostics.h"
#include "tools/s3replay/Script.h"

namespace replay {

namespace {
constexpr uint32_t kRecordAlignment = 16;

uint32_t AlignUp(uint64_t v) {
  return static_cast<uint32_t>((v + kRecordAlignment - 1) & ~uint64_t{kRecordAlignment - 1});
}

const RecordLayout& ItemLayout(RecordKind kind) {
  if (kind == RecordKind::AspmOverrides) return AspmOverrideEntryLayout();
  if (kind == RecordKind::LtrOverrides) return LtrOverrideEntryLayout();
  return PortPmOptionsLayout();
}

std::vector<uint8_t> EncodeFields(const RecordLayout& layout, const FieldValues& values) {
  std::vector<uint8_t> bytes(layout.size, 0);
  for (const auto& f : layout.fields) {
    auto it = values.find(f.name);
    if (it != values.end()) WriteField(bytes, f, it->second.value);
  }
  return bytes;
}

std::vector<uint8_t> EncodeRecord(const RecordSpec& r) {
  if (r.kind == RecordKind::Raw) return r.bytes;
  std::vector<uint8_t> bytes;
  for (const auto& item : r.items) {
    const auto one = EncodeFields(ItemLayout(r.kind), item);
    bytes.insert(bytes.end(), one.begin(), one.end());
  }
  return bytes;
}

uint32_t EntryBytes(const EntrySpec& e) {
  const uint32_t payload = e.raw ? static_cast<uint32_t>(e.payload.size()) : PayloadLayout(e.type)->size;
  return ResumeEntryHeaderSize + payload;
}

void PutLe32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

bool FieldInRange(const FieldLayout& f, uint64_t v) { return v <= f.max; }
}  // namespace

uint32_t RecordSpec::Size() const {
  if (kind == RecordKind::Raw) return static_cast<uint32_t>(bytes.size());
  return static_cast<uint32_t>(items.size()) * ItemLayout(kind).size;
}

AssembledScript Assemble(const ScriptSpec& s) {
  AssembledScript out;
  auto fail = [&](int line, const std::string& problem) -> void { throw InputError(s.file, line, problem); };

  uint64_t tableBytes = ResumeTableHeaderSize;
  for (const auto& e : s.entries) tableBytes += EntryBytes(e);
  if (s.table + tableBytes > 0x100000000ull) fail(0, "the table runs past the 4 GiB address space");

  // Records without an address follow the table, each on a 16-byte boundary.
  std::map<std::string, const RecordSpec*> byName;
  std::map<const RecordSpec*, uint32_t> placed;
  uint64_t cursor = AlignUp(s.table + tableBytes);
  for (const auto& r : s.records) {
    uint64_t at = r.at ? *r.at : cursor;
    if (at + r.Size() > 0x100000000ull) fail(r.line, "the record runs past the 4 GiB address space");
    placed[&r] = static_cast<uint32_t>(at);
    if (!r.at) cursor = AlignUp(at + r.Size());
    if (!r.name.empty()) byName[r.name] = &r;
  }

  // The table.
  std::vector<uint8_t>& table = out.table;
  PutLe32(table, s.tableSize.value_or(static_cast<uint32_t>(tableBytes)));
  PutLe32(table, s.nextOffset.value_or(ResumeTableHeaderSize));
  out.listing.push_back(Hex(s.table, 8) + "  table header      TableSize " +
                        Hex(s.tableSize.value_or(static_cast<uint32_t>(tableBytes))) + ", NextOffset " +
                        Hex(s.nextOffset.value_or(ResumeTableHeaderSize)));
  for (size_t i = 0; i < s.entries.size(); ++i) {
    const EntrySpec& e = s.entries[i];
    const uint32_t offset = static_cast<uint32_t>(table.size());
    PutLe32(table, e.type);
    PutLe32(table, e.reserved);
    std::vector<uint8_t> payload = e.payload;
    std::string name = e.raw ? "raw type " + std::to_string(e.type) : sim::EntryTypeName(e.type);
    if (!e.raw) {
      const RecordLayout& layout = *PayloadLayout(e.type);
      FieldValues values = e.fields;
      for (const auto& f : layout.fields) {
        auto it = values.find(f.name);
        if (it == values.end() || it->second.ref.empty()) continue;
        auto rec = byName.find(it->second.ref);
        if (rec == byName.end())
          fail(it->second.line,
               "entry " + std::to_string(i) + ": field '" + f.name + "' names no record '" + it->second.ref + "'");
        const RecordSpec& target = *rec->second;
        if (target.kind != f.points && target.kind != RecordKind::Raw) {
          fail(it->second.line, "entry " + std::to_string(i) + ": field '" + f.name + "' needs a record of kind " +
                                    RecordKindName(f.points) + ", '" + target.name + "' is " +
                                    RecordKindName(target.kind));
        }
        it->second.value = placed.at(&target);
        // A table's count follows the table unless the script gives it.
        if (f.countField && !values.count(f.countField) && target.kind != RecordKind::Raw) {
          FieldValue count;
          count.value = target.items.size();
          values[f.countField] = count;
        }
      }
      payload = EncodeFields(layout, values);
    }
    table.insert(table.end(), payload.begin(), payload.end());
    // The listing gives what the module steps over: header and the payload
    // of the type; a raw entry's bytes beyond that are read as the next entry.
    const uint32_t stepped = ResumeEntryAdvance(e.type);
    std::string length = std::to_string(stepped) + " bytes";
    if (EntryBytes(e) != stepped) length += ", " + std::to_string(EntryBytes(e)) + " written";
    out.listing.push_back(Hex(s.table + offset, 8) + "  entry " + std::to_string(i) + " +" + Hex(offset, 3) + "  " +
                          name + " (" + length + ")");
  }
  out.image.Store(s.table, table);
  out.image.table = s.table;

  for (const auto& r : s.records) {
    const uint32_t at = placed.at(&r);
    const std::vector<uint8_t> bytes = EncodeRecord(r);
    const bool insideTable = at >= s.table && at + static_cast<uint64_t>(bytes.size()) <= s.table + table.size();
    if (!bytes.empty() && !insideTable) out.recordLines.push_back(r.line);
    if (!out.image.Store(at, bytes)) {
      fail(r.line, std::string("record ") + (r.name.empty() ? "" : "'" + r.name + "' ") + "at " + Hex(at, 8) +
                       " overlaps the table or another record with different bytes");
    }
    out.listing.push_back(Hex(at, 8) + "  " + RecordKindName(r.kind) + (r.name.empty() ? "" : " " + r.name) + " (" +
                          std::to_string(bytes.size()) + " bytes" +
                          (r.kind == RecordKind::AspmOverrides || r.kind == RecordKind::LtrOverrides
                               ? ", " + std::to_string(r.items.size()) + (r.items.size() == 1 ? " entry" : " entries")
                               : "") +
                          ")");
  }
  return out;
}

namespace {
struct Decoder {
  const MemoryImage& image;
  const std::string& file;
  ScriptSpec script;
  std::map<std::pair<RecordKind, uint32_t>, size_t> recordAt;  // -> index in script.records
  std::map<RecordKind, int> serial;

  std::vector<uint8_t> Bytes(uint32_t address, uint32_t size) const {
    std::vector<uint8_t> b(size);
    for (uint32_t i = 0; i < size; ++i) b[i] = image.Read8(address + i);
    return b;
  }

  // Decodes fields; false when one lies outside what the recording component writes.
  bool Fields(const RecordLayout& layout, const std::vector<uint8_t>& bytes, FieldValues& values) const {
    bool inRange = true;
    for (const auto& f : layout.fields) {
      const uint64_t v = ReadField(bytes, f);
      inRange = inRange && FieldInRange(f, v);
      if (v != 0 || f.required) values[f.name].value = v;
    }
    return inRange;
  }

  // The record of `kind` with `count` items at `address`, created or grown; empty when the image lacks it.
  std::string Record(RecordKind kind, uint32_t address, uint32_t count) {
    const RecordLayout& layout = ItemLayout(kind);
    if (!image.Has(address, count * layout.size)) return "";
    auto found = recordAt.find({kind, address});
    RecordSpec* r = found == recordAt.end() ? nullptr : &script.records[found->second];
    if (!r) {
      RecordSpec rec;
      rec.kind = kind;
      rec.at = address;
      rec.name = std::string(RecordKindName(kind)) + "-" + std::to_string(++serial[kind]);
      recordAt[{kind, address}] = script.records.size();
      script.records.push_back(rec);
      r = &script.records.back();
    }
    if (r->kind == RecordKind::Raw) {
      if (r->bytes.size() < count * layout.size) r->bytes = Bytes(address, count * layout.size);
      return r->name;
    }
    if (r->items.size() >= count) return r->name;
    std::vector<FieldValues> items;
    bool inRange = true;
    for (uint32_t i = 0; i < count; ++i) {
      FieldValues v;
      inRange = Fields(layout, Bytes(address + i * layout.size, layout.size), v) && inRange;
      items.push_back(v);
    }
    if (inRange) {
      r->items = items;
    } else {
      // Values no recorder writes are kept byte for byte.
      r->kind = RecordKind::Raw;
      r->items.clear();
      r->bytes = Bytes(address, count * layout.size);
    }
    return r->name;
  }
};
}  // namespace

ScriptSpec Disassemble(const MemoryImage& image, uint32_t table, const std::string& file) {
  Decoder d{image, file, {}, {}, {}};
  ScriptSpec& s = d.script;
  s.file = file;
  s.table = table;
  if (!image.Has(table, ResumeTableHeaderSize)) {
    throw InputError(file, 0, "the image holds no table header at " + Hex(table, 8));
  }
  const uint32_t tableSize = image.Read32(table + ResumeTableTableSizeOffset);
  const uint32_t nextOffset = image.Read32(table + ResumeTableNextOffsetOffset);
  if (nextOffset != ResumeTableHeaderSize) s.nextOffset = nextOffset;

  uint64_t offset = ResumeTableHeaderSize;
  while (offset < tableSize) {
    const uint32_t at = table + static_cast<uint32_t>(offset);
    if (!image.Has(at, ResumeEntryHeaderSize)) {
      throw InputError(
          file, 0, "TableSize " + Hex(tableSize) + " runs past the image: no entry header at offset " + Hex(offset));
    }
    EntrySpec e;
    e.type = image.Read32(at + ResumeEntryTypeOffset);
    e.reserved = image.Read32(at + ResumeEntryReservedOffset);
    const RecordLayout* layout = PayloadLayout(e.type);
    const uint32_t payloadSize = layout ? layout->size : 0;
    if (!image.Has(at + ResumeEntryHeaderSize, payloadSize)) {
      throw InputError(file, 0, "the image ends inside the entry at offset " + Hex(offset));
    }
    const std::vector<uint8_t> payload = d.Bytes(at + ResumeEntryHeaderSize, payloadSize);
    e.raw = !layout || !d.Fields(*layout, payload, e.fields);
    if (e.raw) {
      e.fields.clear();
      e.payload = payload;
    } else if (e.type == ResumeEntryPortPm) {
      for (const auto& f : layout->fields) {
        if (f.points == RecordKind::None) continue;
        const uint32_t address = static_cast<uint32_t>(ReadField(payload, f));
        const uint32_t count =
            f.countField ? static_cast<uint32_t>(ReadField(payload, *layout->Find(f.countField))) : 1;
        // The module reads a table only with a count, and the LTR table only at a non-zero address.
        if (count == 0 || (f.points == RecordKind::LtrOverrides && address == 0)) continue;
        const std::string name = d.Record(f.points, address, count);
        if (name.empty()) continue;
        e.fields[f.name].ref = name;
      }
    }
    s.entries.push_back(e);
    offset += ResumeEntryHeaderSize + payloadSize;
  }
  // Counts follow their tables unless an entry reads fewer entries than another.
  auto byName = [&](const std::string& name) -> const RecordSpec* {
    for (const auto& r : s.records) {
      if (r.name == name) return &r;
    }
    return nullptr;
  };
  for (auto& e : s.entries) {
    if (e.raw || e.type != ResumeEntryPortPm) continue;
    for (const auto& f : PayloadLayout(e.type)->fields) {
      if (!f.countField) continue;
      auto ref = e.fields.find(f.name);
      if (ref == e.fields.end() || ref->second.ref.empty()) continue;
      const RecordSpec* r = byName(ref->second.ref);
      auto count = e.fields.find(f.countField);
      if (r && r->kind != RecordKind::Raw && count != e.fields.end() && count->second.value == r->items.size()) {
        e.fields.erase(count);
      }
    }
  }
  const uint64_t computed = offset;
  if (computed != tableSize) s.tableSize = tableSize;
  return s;
}

}  // namespace replay

// Reading and writing the symbolic script in YAML.
#include <cctype>
#include <set>

#include "include/ResumeScript.h"
#include "sim/Format.h"
#include "tools/s3replay/Diagnostics.h"
#include "tools/s3replay/Script.h"
#include "tools/s3replay/YamlReader.h"

namespace replay {

namespace {
constexpr uint64_t U32 = 0xFFFFFFFFu;

bool LooksLikeName(const YAML::Node& n) {
  return n.IsScalar() && !n.Scalar().empty() && !std::isdigit(static_cast<unsigned char>(n.Scalar()[0]));
}

// Reads the fields of one record layout from a mapping.
FieldValues ReadFields(FieldReader& r, const RecordLayout& layout) {
  FieldValues values;
  for (const auto& f : layout.fields) {
    // A required field goes through Require, which names a misspelt key at
    // its own line with what it looks like.
    YAML::Node n = f.required ? r.Require(f.name) : r.Get(f.name);
    if (!n.IsDefined() || n.IsNull()) continue;
    FieldValue v;
    v.line = LineOf(n);
    if (f.points != RecordKind::None && LooksLikeName(n)) {
      v.ref = n.Scalar();
    } else {
      v.value = ParseNumber(n, f.max, r.file(), r.what() + ": field '" + std::string(f.name) + "'");
    }
    values[f.name] = v;
  }
  return values;
}

EntrySpec ReadEntry(const YAML::Node& node, const std::string& file, size_t index) {
  FieldReader r(node, file, "entry " + std::to_string(index));
  EntrySpec e;
  e.line = r.line();
  const std::string type = r.String("type");
  e.reserved = static_cast<uint32_t>(r.Number("Reserved", U32, 0));
  if (type == "raw") {
    e.raw = true;
    e.type = static_cast<uint32_t>(r.Number("EntryType", U32));
    YAML::Node payload = r.Get("Payload");
    if (payload.IsDefined() && !payload.IsNull())
      e.payload = ParseHexBytes(payload, file, r.what() + ": field 'Payload'");
  } else {
    const int t = EntryTypeByName(type);
    if (t < 0) {
      r.Fail(r.Get("type"),
             "unknown entry type '" + type + "' (hda-verb, downstream-init, port-pm, sideband-rmw or raw)");
    }
    e.type = static_cast<uint32_t>(t);
    e.fields = ReadFields(r, *PayloadLayout(e.type));
  }
  r.Finish();
  return e;
}

RecordSpec ReadRecord(const YAML::Node& node, const std::string& file, size_t index) {
  std::string what = "record " + std::to_string(index);
  if (node.IsMap() && node["name"].IsDefined() && node["name"].IsScalar()) what += " '" + node["name"].Scalar() + "'";
  FieldReader r(node, file, what);
  RecordSpec rec;
  rec.line = r.line();
  const std::string kind = r.String("kind");
  rec.name = r.OptionalString("name").value_or("");
  if (auto at = r.OptionalNumber("at", U32)) rec.at = static_cast<uint32_t>(*at);
  if (kind == "options") {
    rec.kind = RecordKind::Options;
    rec.items.push_back(ReadFields(r, PortPmOptionsLayout()));
  } else if (kind == "aspm-overrides" || kind == "ltr-overrides") {
    rec.kind = kind == "aspm-overrides" ? RecordKind::AspmOverrides : RecordKind::LtrOverrides;
    const RecordLayout& layout =
        rec.kind == RecordKind::AspmOverrides ? AspmOverrideEntryLayout() : LtrOverrideEntryLayout();
    size_t i = 0;
    for (const auto& item : Sequence(r.Require("entries"), file, r.what() + ": entries")) {
      FieldReader ir(item, file, r.what() + " entry " + std::to_string(i++));
      rec.items.push_back(ReadFields(ir, layout));
      ir.Finish();
    }
    if (rec.items.size() > 255) r.Fail(r.Get("entries"), "an override table holds at most 255 entries (8-bit count)");
  } else if (kind == "raw") {
    rec.kind = RecordKind::Raw;
    rec.bytes = ParseHexBytes(r.Require("bytes"), file, r.what() + ": field 'bytes'");
  } else {
    r.Fail(r.Get("kind"), "unknown record kind '" + kind + "' (options, aspm-overrides, ltr-overrides or raw)");
  }
  if (rec.name.empty() && rec.kind != RecordKind::Raw) r.Fail(YAML::Node(), "missing field 'name'");
  r.Finish();
  return rec;
}

ScriptSpec ReadScript(const YAML::Node& root, const std::string& file) {
  FieldReader r(root, file, "script");
  ScriptSpec s;
  s.file = file;
  s.table = static_cast<uint32_t>(r.Number("table", U32));
  if (auto v = r.OptionalNumber("next-offset", U32)) s.nextOffset = static_cast<uint32_t>(*v);
  if (auto v = r.OptionalNumber("table-size", U32)) s.tableSize = static_cast<uint32_t>(*v);
  size_t i = 0;
  for (const auto& e : Sequence(r.Require("entries"), file, "script: entries"))
    s.entries.push_back(ReadEntry(e, file, i++));
  i = 0;
  std::set<std::string> names;
  for (const auto& rec : Sequence(r.Get("records"), file, "script: records")) {
    s.records.push_back(ReadRecord(rec, file, i++));
    const std::string& name = s.records.back().name;
    if (!name.empty() && !names.insert(name).second) {
      throw InputError(file, s.records.back().line, "record name '" + name + "' is used twice");
    }
  }
  r.Finish();
  return s;
}

void WriteFields(std::ostream& out, const RecordLayout& layout, const FieldValues& values, const char* indent,
                 const char* firstIndent) {
  const char* lead = firstIndent;
  for (const auto& f : layout.fields) {
    auto it = values.find(f.name);
    if (it == values.end()) continue;
    out << lead << f.name << ": ";
    if (!it->second.ref.empty()) {
      out << it->second.ref;
    } else {
      out << Hex(it->second.value, static_cast<int>(2 * f.bytes));
    }
    out << "\n";
    lead = indent;
  }
}

std::string HexBytes(const std::vector<uint8_t>& bytes) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02X", bytes[i]);
    if (i) s += " ";
    s += buf;
  }
  return s;
}
}  // namespace

const char* RecordKindName(RecordKind kind) {
  switch (kind) {
    case RecordKind::Options:
      return "options";
    case RecordKind::AspmOverrides:
      return "aspm-overrides";
    case RecordKind::LtrOverrides:
      return "ltr-overrides";
    case RecordKind::Raw:
      return "raw";
    case RecordKind::None:
      break;
  }
  return "none";
}

ScriptSpec ParseScript(const std::string& yamlText, const std::string& file) {
  YAML::Node root = ParseYamlDocument(yamlText, file);
  try {
    return ReadScript(root, file);
  } catch (const YAML::Exception& e) {
    throw InputError(file, e.mark.line >= 0 ? e.mark.line + 1 : 0, "YAML syntax: " + e.msg);
  }
}

ScriptSpec LoadScriptFile(const std::string& path) {
  YAML::Node root = LoadYamlFile(path);
  try {
    return ReadScript(root, path);
  } catch (const YAML::Exception& e) {
    throw InputError(path, e.mark.line >= 0 ? e.mark.line + 1 : 0, "YAML: " + e.msg);
  }
}

void WriteScriptYaml(const ScriptSpec& s, std::ostream& out) {
  out << "# Resume script table and the records its entries point to.\n";
  out << "table: " << Hex(s.table, 8) << "\n";
  if (s.nextOffset) out << "next-offset: " << Hex(*s.nextOffset) << "\n";
  if (s.tableSize) out << "table-size: " << Hex(*s.tableSize) << "\n";
  out << "entries:\n";
  for (size_t i = 0; i < s.entries.size(); ++i) {
    const EntrySpec& e = s.entries[i];
    out << "  # entry " << i << "\n";
    if (e.raw) {
      out << "  - type: raw\n    EntryType: " << e.type << "\n";
      if (!e.payload.empty()) out << "    Payload: \"" << HexBytes(e.payload) << "\"\n";
    } else {
      out << "  - type: " << sim::EntryTypeName(e.type) << "\n";
      WriteFields(out, *PayloadLayout(e.type), e.fields, "    ", "    ");
    }
    if (e.reserved) out << "    Reserved: " << Hex(e.reserved, 8) << "\n";
  }
  if (s.records.empty()) return;
  out << "records:\n";
  for (const RecordSpec& r : s.records) {
    out << "  - kind: " << RecordKindName(r.kind) << "\n";
    if (!r.name.empty()) out << "    name: " << r.name << "\n";
    if (r.at) out << "    at: " << Hex(*r.at, 8) << "\n";
    switch (r.kind) {
      case RecordKind::Options:
        WriteFields(out, PortPmOptionsLayout(), r.items.at(0), "    ", "    ");
        break;
      case RecordKind::AspmOverrides:
      case RecordKind::LtrOverrides: {
        const RecordLayout& layout =
            r.kind == RecordKind::AspmOverrides ? AspmOverrideEntryLayout() : LtrOverrideEntryLayout();
        out << "    entries:\n";
        for (const auto& item : r.items) WriteFields(out, layout, item, "        ", "      - ");
        break;
      }
      case RecordKind::Raw:
        out << "    bytes: \"" << HexBytes(r.bytes) << "\"\n";
        break;
      case RecordKind::None:
        break;
    }
  }
}

}  // namespace replay

// The symbolic script: the table's address and cursor, the entries in order
// with their payload fields by name, and the records (options, override
// tables, raw bytes) that port power-management entries point to.
#ifndef TOOLS_S3REPLAY_SCRIPT_H_
#define TOOLS_S3REPLAY_SCRIPT_H_

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/s3replay/MemoryImage.h"
#include "tools/s3replay/RecordLayout.h"

namespace replay {

struct FieldValue {
  uint64_t value = 0;
  std::string ref;  // name of a record, for address fields given by name
  int line = 0;
};
using FieldValues = std::map<std::string, FieldValue>;

struct EntrySpec {
  int line = 0;
  uint32_t type = 0;
  bool raw = false;              // payload given as bytes, for any type
  uint32_t reserved = 0;         // the entry header's reserved doubleword
  FieldValues fields;            // by record field name; absent fields are 0
  std::vector<uint8_t> payload;  // raw entries only
};

struct RecordSpec {
  int line = 0;
  RecordKind kind = RecordKind::Raw;
  std::string name;
  std::optional<uint32_t> at;      // placed after the table when absent
  std::vector<FieldValues> items;  // options: one; override tables: one per entry
  std::vector<uint8_t> bytes;      // raw records only

  uint32_t Size() const;
};

struct ScriptSpec {
  std::string file;
  uint32_t table = 0;
  std::optional<uint32_t> nextOffset;  // 8 (the first entry) when absent
  std::optional<uint32_t> tableSize;   // header plus entries when absent
  std::vector<EntrySpec> entries;
  std::vector<RecordSpec> records;
};

const char* RecordKindName(RecordKind kind);

ScriptSpec LoadScriptFile(const std::string& path);
ScriptSpec ParseScript(const std::string& yamlText, const std::string& file);
void WriteScriptYaml(const ScriptSpec& script, std::ostream& out);

struct AssembledScript {
  MemoryImage image;           // table and records at their physical addresses; image.table set
  std::vector<uint8_t> table;  // the table alone, for raw binary output
  std::vector<std::string> listing;
  // Script lines of the records that lie outside the table, in order.
  std::vector<int> recordLines;
};

// Lays the table and the records out; unknown record names, wrong record
// kinds, counts above 255 and records that collide are InputErrors.
AssembledScript Assemble(const ScriptSpec& script);

// Decodes the table at `table` in the image and every record its entries
// point to that the image holds. Assembling the result gives the same bytes
// for the table and those records.
ScriptSpec Disassemble(const MemoryImage& image, uint32_t table, const std::string& file);

}  // namespace replay

#endif  // TOOLS_S3REPLAY_SCRIPT_H_

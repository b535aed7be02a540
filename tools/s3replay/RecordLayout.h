// Byte layouts of the recorded formats, as data: the entry payloads of the
// four entry types and the records a port power-management entry points to.
// Loading, assembling, disassembling and writing scripts all work from these
// tables, so a field is defined exactly once.
#ifndef TOOLS_S3REPLAY_RECORD_LAYOUT_H_
#define TOOLS_S3REPLAY_RECORD_LAYOUT_H_

#include <cstdint>
#include <string>
#include <vector>

namespace replay {

// What an address field of a PortPmPayload points to.
enum class RecordKind { None, Options, AspmOverrides, LtrOverrides, Raw };

struct FieldLayout {
  const char* name;  // the record's field name, used as the YAML key
  uint32_t offset;
  uint32_t bytes;  // 1, 2, 3 or 4; little-endian
  uint64_t max;    // largest value the recording component writes
  bool required;   // reserved fields and most settings default to 0
  RecordKind points = RecordKind::None;
  const char* countField = nullptr;  // for a table address: the field holding its entry count
};

struct RecordLayout {
  const char* name;
  uint32_t size;
  std::vector<FieldLayout> fields;

  const FieldLayout* Find(const std::string& field) const;
};

// Payload layout of an entry type; null for types outside 0..3.
const RecordLayout* PayloadLayout(uint32_t entryType);
const RecordLayout& PortPmOptionsLayout();
const RecordLayout& AspmOverrideEntryLayout();
const RecordLayout& LtrOverrideEntryLayout();

// Entry type by its script name ("hda-verb", ...); -1 when unknown.
int EntryTypeByName(const std::string& name);

uint64_t ReadField(const std::vector<uint8_t>& bytes, const FieldLayout& field);
void WriteField(std::vector<uint8_t>& bytes, const FieldLayout& field, uint64_t value);
uint64_t FieldWidthMax(const FieldLayout& field);

}  // namespace replay

#endif  // TOOLS_S3REPLAY_RECORD_LAYOUT_H_

// The replay tool's file handling and reports: scripts assemble to the bytes
// the recorded formats define and decode back to the same bytes, bad files
// name their file, line and problem, the JSON Lines output keeps its
// documented schema, and a replay matches a hand-checked access sequence.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <tuple>

#include "include/ResumeScript.h"
#include "sim/Board.h"
#include "tests/ScratchDir.h"
#include "tests/TestBench.h"
#include "tools/s3replay/BoardFile.h"
#include "tools/s3replay/Diagnostics.h"
#include "tools/s3replay/HexImage.h"
#include "tools/s3replay/Replay.h"
#include "tools/s3replay/Report.h"
#include "tools/s3replay/Script.h"

namespace {

using nlohmann::json;
using replay::InputError;

// Set by the build as a macro. Paths are formed by appending text that begins with a slash, so the
// value needs no trailing one.
const std::string kSource = REPLAY_SOURCE_DIR;

// A file that can't be opened gives an empty string, not an error, so a wrong path shows up later,
// in whatever parses the text.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Keeps the image and drops the rest of the assembly result. "test.yaml" is just the name that
// errors carry; an InputError is not caught here and fails the calling test.
replay::MemoryImage AssembleText(const std::string& yaml) {
  return replay::Assemble(replay::ParseScript(yaml, "test.yaml")).image;
}

// Goes from bytes to ScriptSpec to YAML text and back to bytes, so it exercises the decoder, the
// YAML writer, the parser and the assembler together. The image must have its table address set,
// because the optional is dereferenced without a check.
replay::MemoryImage RoundTrip(const replay::MemoryImage& image) {
  const replay::ScriptSpec decoded = replay::Disassemble(image, *image.table, "image.hex");
  std::ostringstream text;
  replay::WriteScriptYaml(decoded, text);
  return AssembleText(text.str());
}

// A table a recorder would not write: an unknown type whose header is
// followed by bytes read as the next header, a device number above 31,
// reserved bytes set, a TableSize that ends inside the last entry and a
// cursor that does not start at the first entry.
const char* kHostileScript = R"(
table: 0x10000000
next-offset: 0x20
table-size: 0x40
entries:
  - type: raw
    EntryType: 7
  - type: raw
    EntryType: 1
    Payload: "00 20 00 01 01 00 00 00"
  - type: hda-verb
    ControllerBase: 0xF7F10000
    Verb: 0x00170500
    Reserved: 0xDEADBEEF
  - type: sideband-rmw
    RegisterBlockBase: 0xFED1C000
    TargetAddress: 0x410
    AndMask: 0xFFFFFFFF
    OrMask: 0
)";

TEST(ReplayToolAsm, AsmDisAsmGivesTheSameBytes) {
  // The two example scripts are well-formed and kHostileScript is not, so the loop covers both
  // derived values and ones that have to be spelled out to survive.
  const std::string scripts[] = {ReadText(kSource + "/examples/laptop-series-b.script.yaml"),
                                 ReadText(kSource + "/examples/desktop-series-a.script.yaml"), kHostileScript};
  for (const auto& script : scripts) {
    const replay::MemoryImage first = AssembleText(script);
    // Through HEX text as a captured image would come.
    const replay::MemoryImage loaded = replay::ParseHexImage(replay::WriteHexImage(first), "image.hex");
    ASSERT_TRUE(loaded == first);
    // This and the check before it are ASSERTs because RoundTrip dereferences loaded.table; going
    // on without it would be undefined behaviour instead of a failed test.
    ASSERT_EQ(loaded.table, first.table);
    const replay::MemoryImage second = RoundTrip(loaded);
    // Printing the first 80 characters is enough to tell which of the scripts failed, as
    // SCOPED_TRACE is not used in this loop.
    EXPECT_TRUE(second == first) << script.substr(0, 80);
    EXPECT_EQ(second.table, first.table);
  }
}

// Checks the addresses the assembler picks when the script gives none, and the counts it fills in
// by itself.
TEST(ReplayToolAsm, RecordsFollowTheTableAndCountsFollowTheirTables) {
  const replay::MemoryImage image = AssembleText(R"(
table: 0x10000000
entries:
  - type: port-pm
    RootPortBus: 0
    RootPortDevice: 28
    RootPortFunction: 0
    AspmSetting: 4
    LtrOverrideTable: ltr
    Options: policy
    PolicyRevision: 7
records:
  - kind: options
    name: policy
    Flags: 0x03
    MaxSnoopLatency: 0x9003
  - kind: ltr-overrides
    name: ltr
    entries:
      - { VendorId: 0x1234, DeviceId: 0xFFFF, RevisionId: 0xFF, SnoopLatency: 0x8846 }
      - { VendorId: 0x5678, DeviceId: 0x0001, RevisionId: 0x02 }
)");
  // The first entry's payload lies behind the table header and the entry's own header. The offsets
  // added to it below are field offsets within the port-pm payload.
  const uint32_t payload = 0x10000000 + ResumeTableHeaderSize + ResumeEntryHeaderSize;
  // 8 bytes of table header plus one port-pm entry of 48 bytes (8 header, 40 payload) make 56, or
  // 0x38. The table thus ends at 0x10000038, and rounding up to 16 puts the first record at
  // 0x10000040.
  EXPECT_EQ(image.Read32(0x10000000), 8u + 48u);  // TableSize
  EXPECT_EQ(image.Read32(0x10000004), 8u);        // NextOffset
  EXPECT_EQ(image.Read32(0x10000008), uint32_t{ResumeEntryPortPm});
  EXPECT_EQ(image.Read32(payload + 0x18), 0x10000040u);  // Options: first 16-byte boundary after the table
  // Records are placed in the order of the records list, not in the order the entry refers to
  // them: LtrOverrideTable is named first but lands second, because policy is listed before ltr.
  // 0x40 + 14 = 0x4E, rounded up to 0x50.
  EXPECT_EQ(image.Read32(payload + 0x14), 0x10000050u);  // LtrOverrideTable after the 14-byte options
  // The script gives no LtrOverrideCount; the 2 is the number of items in the ltr record.
  EXPECT_EQ(image.Read8(payload + 0x12), 2u);            // LtrOverrideCount from the table
  EXPECT_EQ(image.Read8(payload + 0x20), 7u);
  EXPECT_EQ(image.Read8(0x10000040), 0x03u);
  EXPECT_EQ(image.Read16(0x10000042), 0x9003u);
  // An LTR override takes 10 bytes, so entry 0 covers 0x10000050 to 0x10000059 and entry 1 starts
  // at 0x1000005A with its VendorId.
  EXPECT_EQ(image.Read16(0x10000050 + 6), 0x8846u);   // entry 0 SnoopLatency
  EXPECT_EQ(image.Read16(0x10000050 + 10), 0x5678u);  // entry 1 VendorId
  // The options end at 0x1000004D, so 0x4E and 0x4F are alignment gap. They must stay absent from
  // the image, since zeros stored there would be bytes the script never asked for.
  EXPECT_FALSE(image.Has(0x10000040 + 14, 2));        // nothing written between the records
}

// A hand-made image, byte by byte: a sideband entry and a port-pm entry
// whose options and ASPM table lie elsewhere in memory.
TEST(ReplayToolDis, ReadsTheFieldsOfAHandMadeImage) {
  std::vector<uint8_t> table;
  // TableSize is 80: 8 for the table header, 24 for the sideband entry (8 header, 16 payload) and
  // 48 for the port-pm entry (8 header, 40 payload). It has to agree with the entries for the
  // tableSize check below to hold.
  sim::PutLe32(table, 8 + 24 + 48);
  sim::PutLe32(table, 8);
  // Each entry header is two words, the type and a second word left at 0 here. Type 3 is the
  // sideband entry and type 2, further down, the port-pm entry.
  sim::PutLe32(table, 3);
  sim::PutLe32(table, 0);
  // The four payload words are, in order, RegisterBlockBase, TargetAddress, AndMask and OrMask.
  for (uint32_t v : {0xFED1C000u, 0xE00000E0u, 0xFFCFFFFFu, 0x00300000u}) sim::PutLe32(table, v);
  sim::PutLe32(table, 2);
  sim::PutLe32(table, 0);
  // Starts as 40 zero bytes, so a field that is not set below reads as 0. Multi-byte fields are
  // written lowest byte first: 00 20 00 10 at 0x0C is the address 0x10002000.
  std::vector<uint8_t> pm(40, 0);
  pm[0] = 0;
  pm[1] = 0x1C;
  pm[2] = 3;
  pm[4] = 4;  // AspmSetting automatic
  pm[8] = 1;  // AspmOverrideCount
  pm[0x0C] = 0x00;
  pm[0x0D] = 0x20;
  pm[0x0E] = 0x00;
  pm[0x0F] = 0x10;  // AspmOverrideTable 0x10002000
  pm[0x10] = 5;
  pm[0x11] = 6;
  pm[0x12] = 4;  // LtrOverrideCount with no table
  pm[0x18] = 0x00;
  pm[0x19] = 0x10;
  pm[0x1A] = 0x00;
  pm[0x1B] = 0x10;  // Options 0x10001000
  pm[0x1C] = 2;
  pm[0x20] = 7;
  table.insert(table.end(), pm.begin(), pm.end());
  replay::MemoryImage image;
  ASSERT_TRUE(image.Store(0x10000000, table));
  // Flags is at 0, MaxSnoopLatency at 2 (bytes 03 90 give 0x9003), SnoopLatencyScale at 7 and
  // SnoopLatencyValue at 8. Bytes 6 and 7 hold 1 and 2, so reading the scale one byte early would
  // give a different number.
  ASSERT_TRUE(image.Store(0x10001000, {0x01, 0x00, 0x03, 0x90, 0x03, 0x90, 1, 2, 0x60, 0x00, 0, 0, 0, 0}));
  // Room for exactly one ASPM override of 24 bytes, matching the count of 1 at pm[8]. A higher
  // count would make the decoder read past the bytes stored here.
  std::vector<uint8_t> aspm(24, 0);
  aspm[0] = 0x34;
  aspm[1] = 0x12;
  aspm[2] = 0xFF;
  aspm[3] = 0xFF;
  aspm[4] = 0xFF;
  aspm[8] = 2;
  aspm[0x0C] = 3;
  aspm[0x10] = 0x00;
  aspm[0x11] = 0x02;
  aspm[0x14] = 0x0F;
  ASSERT_TRUE(image.Store(0x10002000, aspm));

  const replay::ScriptSpec s = replay::Disassemble(image, 0x10000000, "hand.hex");
  ASSERT_EQ(s.entries.size(), 2u);
  // The image's size of 80 and first offset of 8 are what assembly would derive from these
  // entries, so the decoded script leaves both out. Values that differ, as in kHostileScript, have
  // to be kept or the round trip would lose them.
  EXPECT_FALSE(s.nextOffset);
  EXPECT_FALSE(s.tableSize);
  const auto& rmw = s.entries[0].fields;
  EXPECT_EQ(s.entries[0].type, uint32_t{ResumeEntrySidebandRmw});
  EXPECT_EQ(rmw.at("TargetAddress").value, 0xE00000E0u);
  EXPECT_EQ(rmw.at("AndMask").value, 0xFFCFFFFFu);
  EXPECT_EQ(rmw.at("OrMask").value, 0x00300000u);
  const auto& p = s.entries[1].fields;
  EXPECT_EQ(p.at("RootPortDevice").value, 0x1Cu);
  EXPECT_EQ(p.at("RootPortFunction").value, 3u);
  EXPECT_EQ(p.at("TempSecondaryBus").value, 5u);
  EXPECT_EQ(p.at("TempSubordinateBus").value, 6u);
  EXPECT_EQ(p.at("L1SubstatesMode").value, 2u);
  EXPECT_EQ(p.at("LtrOverrideCount").value, 4u);  // kept: the table address is 0
  // An address of 0 means no table, so no record is made and the field is left out. With no record
  // to count, the stored LtrOverrideCount is the one place the 4 can survive.
  EXPECT_FALSE(p.count("LtrOverrideTable"));
  EXPECT_FALSE(p.count("AspmOverrideCount"));  // follows the decoded table
  ASSERT_EQ(s.records.size(), 2u);
  // The image holds no record names; the decoder makes them up, so the test follows the ref in the
  // field instead of expecting a certain name. The explicit return type avoids copying the record,
  // and the reference stays valid as long as s does. It throws because ASSERT macros can't be used
  // in a function that returns a value.
  auto named = [&](const std::string& name) -> const replay::RecordSpec& {
    for (const auto& r : s.records) {
      if (r.name == name) return r;
    }
    throw std::runtime_error("no record " + name);
  };
  const replay::RecordSpec& options = named(p.at("Options").ref);
  EXPECT_EQ(options.kind, replay::RecordKind::Options);
  // The decoded record keeps the address it was found at. Here the records lie 0x1000 apart, not
  // packed behind the table, so default placement would move them.
  EXPECT_EQ(*options.at, 0x10001000u);
  EXPECT_EQ(options.items[0].at("Flags").value, 1u);
  EXPECT_EQ(options.items[0].at("MaxSnoopLatency").value, 0x9003u);
  EXPECT_EQ(options.items[0].at("SnoopLatencyScale").value, 2u);
  EXPECT_EQ(options.items[0].at("SnoopLatencyValue").value, 0x60u);
  const replay::RecordSpec& overrides = named(p.at("AspmOverrideTable").ref);
  EXPECT_EQ(overrides.kind, replay::RecordKind::AspmOverrides);
  EXPECT_EQ(*overrides.at, 0x10002000u);
  ASSERT_EQ(overrides.items.size(), 1u);
  EXPECT_EQ(overrides.items[0].at("VendorId").value, 0x1234u);
  EXPECT_EQ(overrides.items[0].at("DeviceId").value, 0xFFFFu);
  EXPECT_EQ(overrides.items[0].at("AspmOverride").value, 2u);
  EXPECT_EQ(overrides.items[0].at("EntryFlags").value, 3u);
  EXPECT_EQ(overrides.items[0].at("L1ssCapOffset").value, 0x200u);
  EXPECT_EQ(overrides.items[0].at("L1ssCapMask").value, 0x0Fu);
}

TEST(ReplayToolDis, ImagesCutShortAreErrors) {
  replay::MemoryImage image;
  // 18 bytes: the table header, a complete entry header of type 3, then 2 of the 16 payload bytes.
  // The header alone is readable, so the error has to come from the payload.
  image.Store(0x1000, {0x30, 0, 0, 0, 8, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 1, 2});
  EXPECT_THROW(replay::Disassemble(image, 0x1000, "cut.hex"), InputError);  // payload missing
  EXPECT_THROW(replay::Disassemble(image, 0x2000, "cut.hex"), InputError);  // no header
  // The data record itself is valid: 04 + 01 + 02 + 03 + 04 = 0x0E, and 0x100 - 0x0E = 0xF2. What
  // is wrong is the missing end-of-file record.
  EXPECT_THROW(replay::ParseHexImage(":0400000001020304F2\n", "no-end.hex"), InputError);
  // Here the end record is present and the checksum is one too high, F3 where the bytes call for
  // F2.
  EXPECT_THROW(replay::ParseHexImage(":0400000001020304F3\n:00000001FF\n", "sum.hex"), InputError);
}

struct BadFile {
  const char* what;
  bool board;  // else a script
  const char* text;
  // Counted from 1. For a bad value it is the line of that value; for a missing field, the first
  // line of the mapping that lacks it; for a repeated record name, the line where the second
  // record starts, not its name line.
  int line;
  // A part of the message, so the wording around it can change without touching the table.
  const char* problem;
};

const char* kBoardHead = "chipset:\n  lpc-device-id: 0x9C43\n";

TEST(ReplayToolErrors, NameTheFileLineAndProblem) {
  const BadFile cases[] = {
      {"unknown key", true, "chipset:\n  lpc-device-id: 0x9C43\n  blockbase: 0xFED1C000\n", 3,
       "unknown field 'blockbase'"},
      {"wrong type", true, "chipset:\n  lpc-device-id: [1, 2]\n", 2, "expected a number"},
      {"not a number", true, "chipset:\n  lpc-device-id: series-b\n", 2, "expected an unsigned number"},
      {"out of range", true, "chipset:\n  lpc-device-id: 0x19C43\n", 2, "out of range"},
      {"missing field", true, "chipset:\n  acpi-base: 0x400\n", 2, "missing field 'lpc-device-id'"},
      {"misaligned block", true, "chipset:\n  lpc-device-id: 0x9C43\n  root-complex-base: 0xFED1C001\n", 3,
       "16 KiB aligned"},
      {"device above 31", true,
       "chipset:\n  lpc-device-id: 0x9C43\npci:\n  - device: 32\n    function: 0\n    vendor-id: 1\n    device-id: 2\n"
       "    class-code: 0\n",
       4, "'device': 32 is out of range"},
      {"link speed beyond Link Capabilities 2's seven speeds", true,
       "chipset:\n  lpc-device-id: 0x9C43\npci:\n  - device: 2\n    function: 0\n    vendor-id: 1\n    device-id: 2\n"
       "    class-code: 0\n    capabilities:\n      port-type: endpoint\n      max-link-speed: 8\n",
       11, "'max-link-speed': 8 is out of range"},
      {"endpoint with children", true,
       "chipset:\n  lpc-device-id: 0x9C43\npci:\n  - device: 2\n    function: 0\n    vendor-id: 1\n    device-id: 2\n"
       "    class-code: 0\n    below:\n      - device: 0\n",
       10, "only a bridge"},
      {"config past the end", true,
       "chipset:\n  lpc-device-id: 0x9C43\npci:\n  - device: 2\n    function: 0\n    vendor-id: 1\n    device-id: 2\n"
       "    class-code: 0\n    extended-config: false\n    config:\n      - offset: 0xFE\n        bytes: \"01 02 "
       "03\"\n",
       12, "past the end"},
      {"bad hex bytes", true,
       "chipset:\n  lpc-device-id: 0x9C43\npci:\n  - device: 2\n    function: 0\n    vendor-id: 1\n    device-id: 2\n"
       "    class-code: 0\n    config:\n      - offset: 0x40\n        bytes: \"10 4\"\n",
       11, "odd number"},
      {"odd sideband result", true, "chipset:\n  lpc-device-id: 0x9C43\nsideband:\n  unclaimed-result: 1\n", 4,
       "bits are 2:1"},
      {"YAML syntax", true, "chipset:\n  lpc-device-id: [0x9C43\n", 3, "YAML syntax"},
      {"unknown entry type", false, "table: 0x1000\nentries:\n  - type: codec\n", 3, "unknown entry type 'codec'"},
      {"entry field out of range", false,
       "table: 0x1000\nentries:\n  - type: downstream-init\n    RootPortBus: 0\n    RootPortDevice: 28\n"
       "    RootPortFunction: 8\n    SecondaryBus: 1\n    SubordinateBus: 1\n",
       6, "'RootPortFunction': 8 is out of range"},
      {"unknown entry field", false,
       "table: 0x1000\nentries:\n  - type: hda-verb\n    ControllerBase: 0\n    Verb: 0\n    Codec: 0\n", 6,
       "unknown field 'Codec'"},
      {"missing entry field", false, "table: 0x1000\nentries:\n  - type: hda-verb\n    Verb: 0\n", 3,
       "missing field 'ControllerBase'"},
      {"table past 4 GiB", false, "table: 0x100000000\nentries: []\n", 1, "out of range"},
      {"misspelt required entry field", false,
       "table: 0x1000\nentries:\n  - type: hda-verb\n    ControllerBase: 0\n    Verbb: 0\n", 5,
       "'Verbb' looks like a misspelling of it (did you mean 'Verb'?)"},
      {"misspelt optional entry field", false,
       "table: 0x1000\nentries:\n  - type: port-pm\n    RootPortBus: 0\n    RootPortDevice: 28\n"
       "    RootPortFunction: 0\n    AspmSetting: 4\n    Options: 0x2000\n    PolicyRevision: 7\n"
       "    L1SubstateMode: 1\n",
       10, "unknown field 'L1SubstateMode': did you mean 'L1SubstatesMode'?"},
      {"key given twice in a script", false,
       "table: 0x1000\nentries:\n  - type: hda-verb\n    ControllerBase: 0\n    Verb: 0\n    Verb: 1\n", 6,
       "key 'Verb' is given twice in one mapping (first at line 5)"},
      {"key given twice in a board", true, "chipset:\n  lpc-device-id: 0x9C43\n  lpc-device-id: 0x8C41\n", 3,
       "key 'lpc-device-id' is given twice"},
      {"empty script", false, "", 0, "the file is empty"},
      {"empty board, comments only", true, "# nothing yet\n", 0, "the file is empty"},
      {"record name twice", false,
       "table: 0x1000\nentries: []\nrecords:\n  - kind: options\n    name: a\n  - kind: options\n    name: a\n", 6,
       "used twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      if (c.board) {
        replay::ParseBoard(c.text, "board.yaml");
      } else {
        replay::ParseScript(c.text, "script.yaml");
      }
      ADD_FAILURE() << "accepted";
    } catch (const InputError& e) {
      EXPECT_EQ(e.file(), c.board ? "board.yaml" : "script.yaml");
      EXPECT_EQ(e.line(), c.line) << e.what();
      EXPECT_NE(e.problem().find(c.problem), std::string::npos) << e.what();
    }
  }
  (void)kBoardHead;
}

TEST(ReplayToolErrors, AssemblyChecksRecordReferences) {
  const struct {
    const char* text;
    int line;
    const char* problem;
  } cases[] = {
      {"table: 0x1000\nentries:\n  - type: port-pm\n    RootPortBus: 0\n    RootPortDevice: 28\n    RootPortFunction: "
       "0\n"
       "    AspmSetting: 4\n    Options: nowhere\n    PolicyRevision: 7\n",
       8, "names no record 'nowhere'"},
      {"table: 0x1000\nentries:\n  - type: port-pm\n    RootPortBus: 0\n    RootPortDevice: 28\n    RootPortFunction: "
       "0\n"
       "    AspmSetting: 4\n    Options: t\n    PolicyRevision: 7\nrecords:\n  - kind: ltr-overrides\n    name: t\n"
       "    entries: []\n",
       8, "needs a record of kind options"},
      {"table: 0x1000\nentries:\n  - type: hda-verb\n    ControllerBase: 0\n    Verb: 0\nrecords:\n  - kind: raw\n"
       "    at: 0x1008\n    bytes: \"01\"\n",
       7, "overlaps the table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.problem);
    try {
      replay::Assemble(replay::ParseScript(c.text, "script.yaml"));
      ADD_FAILURE() << "assembled";
    } catch (const InputError& e) {
      EXPECT_EQ(e.line(), c.line) << e.what();
      EXPECT_NE(e.problem().find(c.problem), std::string::npos) << e.what();
    }
  }
}

// The subset of JSON Schema the documented schema uses: $ref, oneOf, type,
// const, enum, required, properties, additionalProperties false, items.
class SchemaCheck {
 public:
  explicit SchemaCheck(json schema) : root_(std::move(schema)) {}

  // Returns an empty string when the value fits, otherwise the first violation with its path,
  // where "$" stands for the whole value, as in "$.accesses: missing total".
  std::string Validate(const json& value) const { return Check(root_, value, "$"); }

 private:
  // Looks up the text after the last slash in the root's $defs, so "#/$defs/run" becomes "run".
  // The name must exist there, since operator[] on a const json requires the key. One step is
  // followed, and keywords beside a $ref are ignored.
  const json& Resolve(const json& s) const {
    if (!s.contains("$ref")) return s;
    const std::string ref = s["$ref"];
    return root_["$defs"][ref.substr(ref.rfind('/') + 1)];
  }
  static bool HasType(const json& v, const std::string& t) {
    if (t == "object") return v.is_object();
    if (t == "array") return v.is_array();
    if (t == "string") return v.is_string();
    if (t == "boolean") return v.is_boolean();
    if (t == "null") return v.is_null();
    // True for signed and unsigned integers but not for a value parsed with a fraction, such as
    // 1.0.
    if (t == "integer") return v.is_number_integer();
    // A type name not listed above matches no value, so a schema that starts to use one, such as
    // "number", fails validation until it is added here.
    return false;
  }
  // Recurses through schema and value in step, adding to the path in at. The keywords present are
  // checked one after another and the first failure returns, so a value has to satisfy them all.
  std::string Check(const json& schemaRef, const json& v, const std::string& at) const {
    const json& s = Resolve(schemaRef);
    // Exactly one alternative may fit: none and two are both errors. The message carries the last
    // failed alternative's reason, which need not be the one the value was meant for. After a
    // single match the keywords beside oneOf are still checked.
    if (s.contains("oneOf")) {
      int matches = 0;
      std::string last;
      for (const auto& alt : s["oneOf"]) {
        const std::string e = Check(alt, v, at);
        matches += e.empty();
        if (!e.empty()) last = e;
      }
      if (matches != 1) return at + ": matches " + std::to_string(matches) + " alternatives (" + last + ")";
    }
    if (s.contains("const") && v != s["const"]) return at + ": expected " + s["const"].dump();
    if (s.contains("enum") && std::find(s["enum"].begin(), s["enum"].end(), v) == s["enum"].end()) {
      return at + ": " + v.dump() + " not in " + s["enum"].dump();
    }
    if (s.contains("type")) {
      bool ok = false;
      // A list of types is satisfied by one of them, which is how a field can be allowed to be
      // null.
      if (s["type"].is_array()) {
        for (const auto& t : s["type"]) ok = ok || HasType(v, t);
      } else {
        ok = HasType(v, s["type"]);
      }
      if (!ok) return at + ": not of type " + s["type"].dump();
    }
    if (v.is_object()) {
      for (const auto& key : s.value("required", json::array())) {
        if (!v.contains(key)) return at + ": missing " + key.get<std::string>();
      }
      // Keys are walked from the value's side, so a declared but absent property is accepted here;
      // the required list above is what catches it.
      const json props = s.value("properties", json::object());
      for (const auto& [key, item] : v.items()) {
        if (!props.contains(key)) {
          // Undeclared keys pass unless additionalProperties is false. The keyword is read as a
          // boolean, so the schema must not put a subschema there.
          if (s.contains("additionalProperties") && !s["additionalProperties"]) return at + ": unexpected " + key;
          continue;
        }
        const std::string e = Check(props[key], item, at + "." + key);
        if (!e.empty()) return e;
      }
    }
    // One schema applies to every element, and the path gets the index, as in "$.reasons[0]".
    if (v.is_array() && s.contains("items")) {
      for (size_t i = 0; i < v.size(); ++i) {
        const std::string e = Check(s["items"], v[i], at + "[" + std::to_string(i) + "]");
        if (!e.empty()) return e;
      }
    }
    return "";
  }
  // The whole document is kept because a $ref at any depth is looked up in its top-level $defs.
  json root_;
};

// The recorded way to run: no sink is passed, so the result keeps the accesses and the report is
// written from it afterwards. The board is built anew per call because a replay changes its state,
// and it must outlive the writing, as the context points to it. source goes into the output, so
// texts can be compared only if made with the same label.
std::string RunJson(const std::string& boardPath, const std::string& scriptPath, const std::string& source) {
  replay::Board board = replay::BuildBoard(replay::LoadBoardFile(boardPath));
  const replay::AssembledScript script = replay::Assemble(replay::LoadScriptFile(scriptPath));
  const replay::ReplayResult r = replay::RunReplay(board, script.image, *script.image.table, source);
  std::ostringstream out;
  replay::WriteJsonLines(out, replay::RunContext{&board, source}, r);
  return out.str();
}

// Each line must be a complete JSON value; an empty or broken one throws. The newline that ends
// the text adds no extra element.
std::vector<json> Lines(const std::string& text) {
  std::vector<json> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(json::parse(line));
  return out;
}

TEST(ReplayToolJson, EveryLineValidatesAgainstTheDocumentedSchema) {
  const SchemaCheck schema(json::parse(ReadText(kSource + "/docs/replay-json-schema.json")));
  for (const char* name : {"laptop-series-b", "desktop-series-a"}) {
    SCOPED_TRACE(name);
    const std::string base = kSource + "/examples/" + name;
    const std::string text = RunJson(base + ".board.yaml", base + ".script.yaml", name);
    const std::vector<json> lines = Lines(text);
    // Fatal, because front() and back() below need a non-empty vector.
    ASSERT_GT(lines.size(), 3u);
    std::map<std::string, int> seen;
    for (const auto& line : lines) {
      seen[line["record"]]++;
      ASSERT_EQ(schema.Validate(line), "") << line.dump();
    }
    EXPECT_EQ(lines.front()["record"], "run");
    EXPECT_EQ(lines.back()["record"], "summary");
    EXPECT_GT(seen["access"], 0);
    EXPECT_GT(seen["entry"], 0);
    EXPECT_GT(seen["change"], 0);
    // Holds because this run has no trace filter; a filter drops access lines but leaves the
    // summary's total as it was.
    EXPECT_EQ(lines.back()["accesses"]["total"], seen["access"]);
    // The same input gives the same figures, byte for byte.
    EXPECT_EQ(RunJson(base + ".board.yaml", base + ".script.yaml", name), text);
  }
  // A real machine's dump: notes about what the module sees, and entries
  // with the handler's own status and their reasons.
  {
    // The text dump goes through the same LoadBoardFile as the YAML boards.
    const std::vector<json> lines = Lines(RunJson(kSource + "/tests/data/pcidumps/laptop-2012-dgpu.txt",
                                                  kSource + "/examples/captured-laptop.script.yaml", "dump"));
    std::map<std::string, int> seen;
    for (const auto& line : lines) {
      seen[line["record"]]++;
      ASSERT_EQ(schema.Validate(line), "") << line.dump();
    }
    EXPECT_GT(seen["note"], 0);
  }
  // The validator itself rejects what the schema forbids.
  EXPECT_NE(schema.Validate(json{{"record", "entry"}, {"index", 0}}), "");
  json summary =
      Lines(RunJson(kSource + "/tests/data/mini.board.yaml", kSource + "/tests/data/mini.script.yaml", "x")).back();
  // The added key is the one thing that separates this from a summary the tool wrote, so the
  // refusal comes from the ban on undeclared keys.
  summary["extra"] = 1;
  EXPECT_NE(schema.Validate(summary), "");
}

// An access record as one ordered JSON document per access gives it: the
// schema's keys in order, compact. The writer builds its lines without
// documents; its bytes must be these.
std::string AccessDocument(uint32_t entry, uint64_t seq, const sim::Access& a, const replay::AccessTarget& t) {
  nlohmann::ordered_json target;
  target["space"] = replay::SpaceName(t.space);
  switch (t.space) {
    case replay::Space::Config:
      target["window"] = t.bootstrapWindow ? "bootstrap" : "ecam";
      target["bus"] = t.bus;
      target["device"] = t.device;
      target["function"] = t.function_number;
      target["offset"] = t.offset;
      target["answered"] = t.function != nullptr;
      target["register"] = t.region;
      break;
    case replay::Space::Chipset:
    case replay::Space::Hda:
      target["offset"] = t.offset;
      target["register"] = t.region;
      break;
    case replay::Space::Io:
      target["port"] = t.offset;
      target["register"] = t.region;
      break;
    case replay::Space::Recorded:
      target["region"] = t.region;
      break;
    case replay::Space::Sideband:
    case replay::Space::Unmapped:
      break;
  }
  nlohmann::ordered_json j;
  j["record"] = "access";
  j["seq"] = seq;
  j["entry"] = entry;
  j["time_ns"] = a.timeNs;
  j["kind"] = sim::AccessKindName(a.kind);
  j["width"] = a.width;
  j["address"] = a.address;
  j["value"] = a.value;
  j["target"] = target;
  return j.dump() + "\n";
}

std::string AccessLines(const std::string& jsonLines) {
  std::istringstream in(jsonLines);
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.rfind("{\"record\":\"access\"", 0) == 0) out += line + "\n";
  }
  return out;
}

TEST(ReplayToolJson, AccessRecordsAreTheBytesOfTheirDocuments) {
  // A whole run touching every space: configuration through both windows,
  // the chipset block and its sideband interface, the HD Audio controller,
  // I/O ports and the recorded table and records.
  for (const char* name : {"laptop-series-b", "desktop-series-a"}) {
    SCOPED_TRACE(name);
    const std::string base = kSource + "/examples/" + name;
    replay::Board board = replay::BuildBoard(replay::LoadBoardFile(base + ".board.yaml"));
    const replay::AssembledScript script = replay::Assemble(replay::LoadScriptFile(base + ".script.yaml"));
    const replay::ReplayResult r = replay::RunReplay(board, script.image, *script.image.table, name);
    std::string expected;
    for (const auto& e : r.entries) {
      for (size_t k = e.firstAccess; k < e.firstAccess + e.accessCount; ++k) {
        expected += AccessDocument(e.index, k, r.accesses[k], r.targets[k]);
      }
    }
    std::ostringstream out;
    replay::WriteJsonLines(out, replay::RunContext{&board, name}, r);
    EXPECT_GT(expected.size(), 0u);
    EXPECT_EQ(AccessLines(out.str()), expected);
  }

  // Names that need escaping, numbers at their widest, and the same target
  // and address again with other numbers (the writer keeps the last ones).
  const std::vector<std::string> names = {
      "plain", "quote \" and back\\slash", "line\nfeed\ttab\rreturn", std::string("\b\f\x01\x1f\x7f", 5), "caf\xC3\xA9",
      ""};
  std::vector<std::tuple<uint32_t, uint64_t, sim::Access, replay::AccessTarget>> records;
  const sim::PciFunction* answered = reinterpret_cast<const sim::PciFunction*>(&names);
  uint64_t seq = 7;
  for (const std::string& name : names) {
    for (replay::Space space :
         {replay::Space::Config, replay::Space::Chipset, replay::Space::Sideband, replay::Space::Hda, replay::Space::Io,
          replay::Space::Recorded, replay::Space::Unmapped}) {
      replay::AccessTarget t;
      t.space = space;
      t.region = name;
      t.bus = 0xFF;
      t.device = 31;
      t.function_number = 7;
      t.offset = 0xFFF;
      t.bootstrapWindow = seq % 2 == 0;
      t.function = seq % 3 == 0 ? answered : nullptr;
      for (uint64_t repeat = 0; repeat < 3; ++repeat, ++seq) {
        const sim::Access a{static_cast<sim::AccessKind>(seq % sim::AccessKindCount), 32, 0xF80F8000u,
                            static_cast<uint32_t>(0xFFFFFFFFu - repeat), 990 + 5 * seq};
        records.emplace_back(static_cast<uint32_t>(seq / 40), seq, a, t);
      }
    }
  }
  records.emplace_back(0xFFFFFFFFu, ~0ull, sim::Access{sim::AccessKind::IoRead, 8, 0xFFFFFFFFu, 0, ~0ull},
                       std::get<3>(records.front()));
  std::string expected;
  std::ostringstream out;
  {
    replay::JsonLinesWriter writer(out, replay::RunContext{nullptr, "records"});
    for (const auto& [entry, n, a, t] : records) {
      replay::EntryResult e;
      e.index = entry;
      writer.Accessed(e, n, a, t);
      expected += AccessDocument(entry, n, a, t);
    }
  }
  EXPECT_EQ(out.str(), expected);
}

// First line where two JSON Lines texts differ, or -1.
int FirstDifference(const std::string& expected, const std::string& actual) {
  // Compares parsed values, so spacing and key order make no difference here. The result counts
  // from 0.
  const std::vector<json> a = Lines(expected), b = Lines(actual);
  // Runs to the longer length, so a text that merely stops early differs at its first missing
  // line. The size tests come first in the condition to keep the indexing in range.
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    if (i >= a.size() || i >= b.size() || a[i] != b[i]) return static_cast<int>(i);
  }
  return -1;
}

TEST(ReplayToolGolden, ReplayMatchesTheHandCheckedAccessesAndCatchesAChange) {
  SKIP_IN_HARDENED_MODULE();
  // tests/data/mini.expected.jsonl was checked by hand against the sideband
  // protocol: idle wait, address, opcode 6, routing, start, completion wait,
  // result, data read; then opcode 7, data (0x1F00 & 0xFFFFE0FF) | 0xA00,
  // routing, start, completion wait, result; then the cursor wraps to 8.
  const std::string expected = ReadText(kSource + "/tests/data/mini.expected.jsonl");
  const std::string board = kSource + "/tests/data/mini.board.yaml";
  // The third argument is the label printed in the output, not a path that gets opened; it must
  // equal the one in the expected file.
  const std::string actual = RunJson(board, kSource + "/tests/data/mini.script.yaml", "tests/data/mini.script.yaml");
  EXPECT_EQ(FirstDifference(expected, actual), -1);

  // One changed OR mask shows first at the recorded payload read, and again
  // at the data written by the write message.
  std::string changed = ReadText(kSource + "/tests/data/mini.script.yaml");
  // Both masks are 10 characters long and the first match is replaced. If the script's spelling of
  // the mask changes, find gives npos and replace throws.
  changed.replace(changed.find("0x00000A00"), 10, "0x00000B00");
  const bench::ScratchDir scratch;
  const std::string path = scratch.File("changed.script.yaml");
  // The temporary stream closes at the end of this statement, so the text is on disk before
  // RunJson opens the file.
  std::ofstream(path) << changed;
  // Uses the label of the unchanged run. With the new path as label, the first difference could be
  // the label and not the mask.
  const std::string other = RunJson(board, path, "tests/data/mini.script.yaml");
  const std::vector<json> lines = Lines(other);
  const int first = FirstDifference(expected, other);
  ASSERT_GE(first, 0);
  EXPECT_EQ(lines[first]["record"], "access");
  // 0x10000000 plus 8 for the table header, 8 for the entry header and 0x0C for the three payload
  // words before OrMask.
  EXPECT_EQ(lines[first]["address"], 0x1000001Cu);  // OrMask field of the payload
  const auto data = std::find_if(lines.begin(), lines.end(), [](const json& j) {
    // Not every target has a register, so value() with a default is used where operator[] would
    // need the key.
    return j["record"] == "access" && j["kind"] == "mmio-write" && j["target"].value("register", "") == "sideband data";
  });
  ASSERT_NE(data, lines.end());
  // The AND mask clears bits 12:8, and 0x1F00 has no others set, so the result is the OR mask
  // alone: 0x0A00 before the change, 0x0B00 now.
  EXPECT_EQ((*data)["value"], 0x0B00u);
}

TEST(ReplayToolRun, ImageOutsideTheBoardsRamIsRejectedBeforeAnythingRuns) {
  replay::Board board = replay::BuildBoard(replay::LoadBoardFile(kSource + "/tests/data/mini.board.yaml"));
  replay::MemoryImage image = AssembleText("table: 0x20000000\nentries: []\n");
  try {
    replay::RunReplay(board, image, 0x20000000, "far.hex");
    ADD_FAILURE() << "ran";
  } catch (const InputError& e) {
    // The file in the error is the label passed to RunReplay, since the image itself has no name.
    EXPECT_EQ(e.file(), "far.hex");
    EXPECT_NE(e.problem().find("outside the RAM"), std::string::npos);
  }
  // A count of 0 shows that the range check came before the first access, not partway through the
  // replay.
  EXPECT_EQ(board.machine->trace().Total(), 0u);
}

TEST(ReplayToolRun, ATableThatNeverWrapsStopsAtTheBound) {
  replay::Board board = replay::BuildBoard(replay::LoadBoardFile(kSource + "/tests/data/mini.board.yaml"));
  // TableSize far beyond the recorded entries: the zeroed RAM behind them
  // reads as 128 codec verbs, more than the bound lets run.
  replay::MemoryImage image = AssembleText("table: 0x10000000\ntable-size: 0x800\nentries: []\n");
  replay::ReplayOptions options;
  // Below the 128 entries that the table size makes room for (0x800 / 16), so the bound is reached
  // before the cursor can wrap.
  options.maxInvocations = 50;
  const replay::ReplayResult r = replay::RunReplay(board, image, 0x10000000, "loop.hex", options);
  EXPECT_FALSE(r.wrapped);
  EXPECT_EQ(r.entries.size(), 50u);
  EXPECT_NE(r.stopReason.find("50 invocations"), std::string::npos);
}

// --- the streaming reports: trace filters and collapsed polls ---------------

// The laptop example replayed with the tool's streaming writers, as `run`
// does it: nothing kept, the report written while the run goes.
struct StreamedRun {
  std::string text;
  std::string json;
  // Totals such as counts and entriesRun are filled in, while accesses, targets and entries stay
  // empty because the sinks received them during the run.
  replay::ReplayResult result;
};

// One replay feeds both writers, so the text and the JSON describe the same accesses. The board,
// context and writers are locals here and outlive the run that uses them through pointers.
StreamedRun RunStreamed(const std::string& boardPath, const std::string& scriptPath, const std::string& name,
                        replay::TextOptions text) {
  replay::Board board = replay::BuildBoard(replay::LoadBoardFile(boardPath));
  const replay::AssembledScript script = replay::Assemble(replay::LoadScriptFile(scriptPath));
  const replay::RunContext context{&board, name};
  std::ostringstream textOut, jsonOut;
  replay::TextReportWriter textWriter(textOut, context, text);
  // Gets the same filter as the text writer; folding of repeated reads is a text option and does
  // not reach the JSON.
  replay::JsonLinesWriter jsonWriter(jsonOut, context, text.filter);
  replay::SinkGroup group({&textWriter, &jsonWriter});
  StreamedRun run;
  run.result = replay::RunReplay(board, script.image, *script.image.table, name, {}, &group);
  // Finish needs the result that RunReplay returns, so it comes after the run, and the streams are
  // read after Finish so that they hold the whole report.
  textWriter.Finish(run.result);
  jsonWriter.Finish(run.result);
  run.text = textOut.str();
  run.json = jsonOut.str();
  return run;
}

// name serves as both the example's file stem and the label in the output.
StreamedRun RunStreamed(const std::string& name, replay::TextOptions text) {
  const std::string base = kSource + "/examples/" + name;
  return RunStreamed(base + ".board.yaml", base + ".script.yaml", name, std::move(text));
}

// Picks the access lines out of the full report: they carry a time in us and an arrow, " -> " for
// reads and " <- " for writes. A change to that layout has to be made here too, or the counts
// below go wrong.
std::vector<std::string> TraceLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(" us  ") != std::string::npos &&
        (line.find(" -> ") != std::string::npos || line.find(" <- ") != std::string::npos)) {
      out.push_back(line);
    }
  }
  return out;
}

TEST(ReplayToolStreaming, KeepsNoAccessAndWritesWhatARecordedRunWrites) {
  replay::TextOptions text;
  text.trace = true;
  // Folding would put several reads on one line, and the count at the end would no longer match.
  text.collapse = false;
  const StreamedRun streamed = RunStreamed("laptop-series-b", text);
  EXPECT_TRUE(streamed.result.accesses.empty());
  EXPECT_TRUE(streamed.result.targets.empty());
  EXPECT_TRUE(streamed.result.entries.empty());
  EXPECT_GT(streamed.result.entriesRun, 0u);

  const std::string base = kSource + "/examples/laptop-series-b";
  EXPECT_EQ(streamed.json, RunJson(base + ".board.yaml", base + ".script.yaml", "laptop-series-b"));
  uint64_t total = 0;
  for (uint64_t c : streamed.result.counts) total += c;
  // Nothing was kept, so the number of accesses comes from the per-kind counts, which must add up
  // to the lines printed.
  EXPECT_EQ(TraceLines(streamed.text).size(), total);
}

TEST(ReplayToolStreaming, NotesAndEntryReasonsAreThoseOfARecordedRun) {
  // A real machine's dump, whose run has notes and entries the handler
  // left undone: the streamed records carry the same notes, handler
  // statuses and reasons, told from the accesses as they happened.
  const std::string boardPath = kSource + "/tests/data/pcidumps/laptop-2012-dgpu.txt";
  const std::string scriptPath = kSource + "/examples/captured-laptop.script.yaml";
  // The empty options leave the trace filter unset, so the JSON can equal that of the recorded
  // run.
  const StreamedRun streamed = RunStreamed(boardPath, scriptPath, "dump", {});
  EXPECT_TRUE(streamed.result.accesses.empty());
  EXPECT_EQ(streamed.json, RunJson(boardPath, scriptPath, "dump"));
  const SchemaCheck schema(json::parse(ReadText(kSource + "/docs/replay-json-schema.json")));
  int notes = 0, reasons = 0;
  for (const auto& line : Lines(streamed.json)) {
    ASSERT_EQ(schema.Validate(line), "") << line.dump();
    notes += line["record"] == "note";
    if (line["record"] == "entry") reasons += static_cast<int>(line["reasons"].size());
  }
  EXPECT_GT(notes, 0);
  EXPECT_GT(reasons, 0);
  EXPECT_NE(streamed.text.find("       warning: "), std::string::npos);
}

TEST(ReplayToolTrace, ConsecutiveReadsOfOneRegisterAreOneLineWithTheirCount) {
  replay::TextOptions every, collapsed;
  every.trace = collapsed.trace = true;
  every.collapse = false;
  const std::vector<std::string> all = TraceLines(RunStreamed("laptop-series-b", every).text);
  const std::vector<std::string> lines = TraceLines(RunStreamed("laptop-series-b", collapsed).text);
  ASSERT_LT(lines.size(), all.size());
  // The first stall of the first codec verb: 202 timer reads, counting up,
  // one line that gives the first read's time, the first and last value and
  // the last read's time.
  const auto isTimer = [](const std::string& l) { return l.find("ACPI PM timer") != std::string::npos; };
  const auto stall = std::find_if(lines.begin(), lines.end(), isTimer);
  ASSERT_NE(stall, lines.end());
  const auto first = std::find_if(all.begin(), all.end(), isTimer);
  const auto last = std::find_if_not(first, all.end(), isTimer) - 1;
  ASSERT_EQ(last - first + 1, 202);
  const auto time = [](const std::string& l) {
    return l.substr(l.find_first_not_of(' '), l.find(" us") - l.find_first_not_of(' '));
  };
  const auto value = [](const std::string& l) { return l.substr(l.find(" -> ") + 4, 10); };
  EXPECT_EQ(time(*stall), time(*first)) << *stall;
  EXPECT_NE(stall->find(value(*first) + ".." + value(*last)), std::string::npos) << *stall;
  EXPECT_NE(stall->find("x202 reads to " + time(*last) + " us"), std::string::npos) << *stall;
  // 100.5 us and 0x167 ticks from the first read to the last. The default
  // module starts the stall at 1.15 us, timer 0x104; the hardened one first
  // reads what the machine decodes (docs/security.md), so the same stall
  // starts later.
  EXPECT_NEAR(std::stod(time(*last)) - std::stod(time(*first)), 100.5, 1e-9);
  EXPECT_EQ(std::stoul(value(*last), nullptr, 16) - std::stoul(value(*first), nullptr, 16), 0x167u);
  if (!HardenedBuild) {
    EXPECT_EQ(time(*stall), "1.150") << *stall;
    EXPECT_NE(stall->find("0x00000104..0x0000026B"), std::string::npos) << *stall;
    EXPECT_NE(stall->find("x202 reads to 101.650 us"), std::string::npos) << *stall;
  }
  // Every access is still accounted for: the counts of the collapsed lines
  // and the single lines add up to the whole trace.
  uint64_t represented = 0;
  for (const std::string& l : lines) {
    const size_t x = l.find("  x");
    represented += x == std::string::npos ? 1 : std::stoull(l.substr(x + 3));
  }
  EXPECT_EQ(represented, all.size());
  // Writes are never folded, even when they repeat.
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& l) { return l.find(" <- ") != std::string::npos; }),
      std::count_if(all.begin(), all.end(), [](const std::string& l) { return l.find(" <- ") != std::string::npos; }));
}

TEST(ReplayToolTrace, FiltersByEntryFunctionAndKind) {
  struct Case {
    std::vector<std::string> entries, functions, kinds;
    const char* every;  // text each trace line must hold
    const char* none;   // text no trace line may hold
  };
  const Case cases[] = {
      {{"4-5"}, {}, {}, "", "hda +0x"},                  // the two sideband entries only
      {{}, {"00:1c.0"}, {}, "cfg 00:1c.0 ", "chipset"},  // the root port, by its address
      {{}, {"01:00.0"}, {}, ":00.0 +0x", "00:1c.0"},     // the wireless card, by the board's label
      {{}, {}, {"mmio-write"}, " <- ", " -> "},
      {{}, {}, {"write"}, " <- ", " -> "},
      {{"6"}, {}, {"io-read"}, "io 0x", "cfg "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.entries) + ::testing::PrintToString(c.functions) +
                 ::testing::PrintToString(c.kinds));
    replay::TextOptions text;
    text.trace = true;
    text.filter = replay::ParseTraceFilter(c.entries, c.functions, c.kinds);
    const StreamedRun run = RunStreamed("laptop-series-b", text);
    const std::vector<std::string> lines = TraceLines(run.text);
    ASSERT_FALSE(lines.empty());
    for (const std::string& l : lines) {
      EXPECT_NE(l.find(c.every), std::string::npos) << l;
      EXPECT_EQ(l.find(c.none), std::string::npos) << l;
    }
    // JSON Lines keep the same accesses; the summary still counts all.
    for (const json& j : Lines(run.json)) {
      if (j["record"] != "access") continue;
      if (!c.kinds.empty() && c.kinds[0] != "write") {
        EXPECT_EQ(j["kind"], c.kinds[0]);
      }
      if (!c.entries.empty() && c.entries[0] == "6") {
        EXPECT_EQ(j["entry"], 6);
      }
    }
    EXPECT_GT(Lines(run.json).back()["accesses"]["total"].get<uint64_t>(), lines.size());
  }
}

TEST(ReplayToolTrace, FilterValuesItCannotReadAreRefused) {
  const std::vector<std::string> none;
  // Each row has one unreadable value, and the message must name the option it came from or what
  // is wrong with it. "1c.0" lacks the bus, and "00:20.0" has device 0x20, which is 32 and beyond
  // PCI's highest device number, 31.
  for (const auto& [entries, functions, kinds, message] : std::vector<
           std::tuple<std::vector<std::string>, std::vector<std::string>, std::vector<std::string>, std::string>>{
           {{"x"}, none, none, "--entry: 'x'"},
           {{"5-2"}, none, none, "ends before it starts"},
           {none, {"1c.0"}, none, "--function: '1c.0'"},
           {none, {"00:20.0"}, none, "--function: '00:20.0'"},
           {none, none, {"poke"}, "--kind: 'poke'"}}) {
    try {
      replay::ParseTraceFilter(entries, functions, kinds);
      ADD_FAILURE() << message;
    } catch (const InputError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
}

TEST(ReplayToolErrors, ABoardNestedDeeperThanTheYamlReaderAllowsSaysSo) {
  std::string yaml = "name: deep\npci:\n  - device: 0x1C\n";
  std::string indent = "  ";
  // Every level completes the device opened before it and opens one child. The devices are bridges
  // because others may not have anything below them. Indentation grows by 4 per level so that the
  // child's dash stands deeper than the below key that holds it.
  for (int level = 0; level < 300; ++level) {
    yaml += indent + "  function: 0\n" + indent + "  header: bridge\n" + indent + "  below:\n";
    indent += "    ";
    yaml += indent + "- device: 0\n";
  }
  const std::string path = ::testing::TempDir() + "/deep.board.yaml";
  std::ofstream(path) << yaml;
  try {
    replay::LoadBoardFile(path);
    ADD_FAILURE() << "loaded";
  } catch (const InputError& e) {
    EXPECT_NE(e.problem().find("nests deeper than the YAML reader allows"), std::string::npos) << e.what();
    // The exact line depends on where the YAML reader gives up, so the test asks just that one is
    // reported.
    EXPECT_GT(e.line(), 0);
  }
}

}  // namespace

#include "tools/s3replay/RecordLayout.h"

#include "include/ResumeScript.h"
#include "sim/Format.h"
#include "sim/RegisterTable.h"

namespace replay {

namespace {
constexpr uint64_t U8 = 0xFF, U16 = 0xFFFF, U24 = 0xFFFFFF, U32 = 0xFFFFFFFF;
constexpr uint64_t MaxDevice = sim::ecam::Device.Max(), MaxFunction = sim::ecam::Function.Max();
constexpr uint64_t MaxLtrScale = sim::ltr::latency::Scale.Max(), MaxLtrValue = sim::ltr::latency::Value.Max();
constexpr uint64_t MaxConfigOffset = sim::ecam::Register.Max();

const RecordLayout kHdaVerb{
    "HdaVerbPayload", HdaVerbPayloadSize, {{"ControllerBase", 0x00, 4, U32, true}, {"Verb", 0x04, 4, U32, true}}};

const RecordLayout kDownstreamInit{"DownstreamInitPayload",
                                   DownstreamInitPayloadSize,
                                   {{"RootPortBus", 0x00, 1, U8, true},
                                    {"RootPortDevice", 0x01, 1, MaxDevice, true},
                                    {"RootPortFunction", 0x02, 1, MaxFunction, true},
                                    {"SecondaryBus", 0x03, 1, U8, true},
                                    {"SubordinateBus", 0x04, 1, U8, true},
                                    {"Reserved05", 0x05, 3, U24, false}}};

const RecordLayout kPortPm{"PortPmPayload",
                           PortPmPayloadSize,
                           {{"RootPortBus", 0x00, 1, U8, true},
                            {"RootPortDevice", 0x01, 1, MaxDevice, true},
                            {"RootPortFunction", 0x02, 1, MaxFunction, true},
                            {"Reserved03", 0x03, 1, U8, false},
                            {"AspmSetting", 0x04, 4, U32, true},
                            {"AspmOverrideCount", 0x08, 1, U8, false},
                            {"Reserved09", 0x09, 3, U24, false},
                            {"AspmOverrideTable", 0x0C, 4, U32, false, RecordKind::AspmOverrides, "AspmOverrideCount"},
                            {"TempSecondaryBus", 0x10, 1, U8, false},
                            {"TempSubordinateBus", 0x11, 1, U8, false},
                            {"LtrOverrideCount", 0x12, 1, U8, false},
                            {"Reserved13", 0x13, 1, U8, false},
                            {"LtrOverrideTable", 0x14, 4, U32, false, RecordKind::LtrOverrides, "LtrOverrideCount"},
                            {"Options", 0x18, 4, U32, true, RecordKind::Options},
                            {"L1SubstatesMode", 0x1C, 4, U32, false},
                            {"PolicyRevision", 0x20, 1, U8, true},
                            {"SidebandAdjustEnable", 0x21, 1, U8, false},
                            {"SidebandAdjustBits21To20", 0x22, 1, U8, false},
                            {"SidebandAdjustBit14", 0x23, 1, U8, false},
                            {"Reserved24", 0x24, 4, U32, false}}};

const RecordLayout kSidebandRmw{"SidebandRmwPayload",
                                SidebandRmwPayloadSize,
                                {{"RegisterBlockBase", 0x00, 4, U32, true},
                                 {"TargetAddress", 0x04, 4, U32, true},
                                 {"AndMask", 0x08, 4, U32, true},
                                 {"OrMask", 0x0C, 4, U32, true}}};

// 14 bytes are read; the recording component may store more, which no
// reader looks at, so the tool writes exactly these.
const RecordLayout kOptions{"PortPmOptions",
                            14,
                            {{"Flags", 0x00, 1, U8, false},
                             {"Reserved01", 0x01, 1, U8, false},
                             {"MaxSnoopLatency", 0x02, 2, U16, false},
                             {"MaxNoSnoopLatency", 0x04, 2, U16, false},
                             {"SnoopLatencyMode", 0x06, 1, U8, false},
                             {"SnoopLatencyScale", 0x07, 1, MaxLtrScale, false},
                             {"SnoopLatencyValue", 0x08, 2, MaxLtrValue, false},
                             {"NoSnoopLatencyMode", 0x0A, 1, U8, false},
                             {"NoSnoopLatencyScale", 0x0B, 1, MaxLtrScale, false},
                             {"NoSnoopLatencyValue", 0x0C, 2, MaxLtrValue, false}}};

const RecordLayout kAspmOverride{"AspmOverrideEntry",
                                 24,
                                 {{"VendorId", 0x00, 2, U16, true},
                                  {"DeviceId", 0x02, 2, U16, true},
                                  {"RevisionId", 0x04, 1, U8, true},
                                  {"BaseClass", 0x05, 1, U8, false},
                                  {"SubClass", 0x06, 1, U8, false},
                                  {"Reserved07", 0x07, 1, U8, false},
                                  {"AspmOverride", 0x08, 2, U16, false},
                                  {"Reserved0A", 0x0A, 2, U16, false},
                                  {"EntryFlags", 0x0C, 1, U8, true},
                                  {"Reserved0D", 0x0D, 3, U24, false},
                                  {"L1ssCapOffset", 0x10, 2, MaxConfigOffset, false},
                                  {"Reserved12", 0x12, 2, U16, false},
                                  {"L1ssCapMask", 0x14, 4, U32, false}}};

const RecordLayout kLtrOverride{"LtrOverrideEntry",
                                10,
                                {{"VendorId", 0x00, 2, U16, true},
                                 {"DeviceId", 0x02, 2, U16, true},
                                 {"RevisionId", 0x04, 1, U8, true},
                                 {"Reserved05", 0x05, 1, U8, false},
                                 {"SnoopLatency", 0x06, 2, U16, false},
                                 {"NoSnoopLatency", 0x08, 2, U16, false}}};
}  // namespace

const FieldLayout* RecordLayout::Find(const std::string& field) const {
  for (const auto& f : fields) {
    if (field == f.name) return &f;
  }
  return nullptr;
}

const RecordLayout* PayloadLayout(uint32_t entryType) {
  switch (entryType) {
    case ResumeEntryHdaVerb:
      return &kHdaVerb;
    case ResumeEntryDownstreamInit:
      return &kDownstreamInit;
    case ResumeEntryPortPm:
      return &kPortPm;
    case ResumeEntrySidebandRmw:
      return &kSidebandRmw;
    default:
      return nullptr;
  }
}

const RecordLayout& PortPmOptionsLayout() { return kOptions; }
const RecordLayout& AspmOverrideEntryLayout() { return kAspmOverride; }
const RecordLayout& LtrOverrideEntryLayout() { return kLtrOverride; }

int EntryTypeByName(const std::string& name) {
  for (uint32_t t = 0; t < 4; ++t) {
    if (name == sim::EntryTypeName(t)) return static_cast<int>(t);
  }
  return -1;
}

uint64_t ReadField(const std::vector<uint8_t>& bytes, const FieldLayout& field) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < field.bytes; ++i) v |= static_cast<uint64_t>(bytes.at(field.offset + i)) << (8 * i);
  return v;
}

void WriteField(std::vector<uint8_t>& bytes, const FieldLayout& field, uint64_t value) {
  for (uint32_t i = 0; i < field.bytes; ++i) bytes.at(field.offset + i) = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t FieldWidthMax(const FieldLayout& field) { return (1ull << (8 * field.bytes)) - 1; }

}  // namespace replay

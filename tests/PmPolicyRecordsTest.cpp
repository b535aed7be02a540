// Power-management policy records: byte-exact decoding from recorded
// memory, the LTR latency encoding, and the three rules that match a
// function against the override tables.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <tuple>
#include <vector>

#include "pcie/CapabilityDiscovery.h"
#include "pcie/PmPolicyRecords.h"
#include "sim/Board.h"
#include "sim/Capabilities.h"
#include "tests/BenchRegisters.h"
#include "tests/CaseNames.h"

namespace {

using sim::AccessKind;

constexpr uint32_t kRecords = 0x10002000u;  // in the board's RAM
constexpr uint32_t kTable = 0x10003000u;
constexpr uint8_t kDevice = 3;
constexpr uint32_t kFunctionBase = bench::Cfg(0, kDevice, 0);

using Read = std::tuple<AccessKind, unsigned, uint32_t>;

class PolicyRecords : public testing::Test {
 protected:
  void SetUp() override {
    machine_ = sim::MakeBoard();
    sim::BindMachine(machine_.get());
  }
  void TearDown() override { sim::BindMachine(nullptr); }

  // Every byte distinct, so a field read at a wrong offset or width shows.
  void PokeCountingBytes(uint32_t address, size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(0xA0 + i);
    machine_->PokeRam(address, bytes.data(), bytes.size());
  }

  std::vector<Read> MemReads() const {
    std::vector<Read> reads;
    for (const auto& a : machine_->trace().events()) {
      if (a.kind == AccessKind::MemRead) reads.emplace_back(a.kind, a.width, a.address);
    }
    return reads;
  }
  uint64_t MemReadCount() const { return machine_->trace().Count(AccessKind::MemRead); }

  std::unique_ptr<sim::Machine> machine_;
};

Read Mem(unsigned width, uint32_t address) { return {AccessKind::MemRead, width, address}; }

// --- record decoding ------------------------------------------------------------

TEST_F(PolicyRecords, PayloadFieldsReadOnceEachInOffsetOrder) {
  PokeCountingBytes(kRecords, 40);
  PortPmPayload p;
  ReadPortPmPayload(kRecords, &p);

  EXPECT_EQ(p.RootPortBus, 0xA0);
  EXPECT_EQ(p.RootPortDevice, 0xA1);
  EXPECT_EQ(p.RootPortFunction, 0xA2);
  EXPECT_EQ(p.AspmSetting, 0xA7A6A5A4u);
  EXPECT_EQ(p.AspmOverrideCount, 0xA8);
  EXPECT_EQ(p.AspmOverrideTable, 0xAFAEADACu);
  EXPECT_EQ(p.TempSecondaryBus, 0xB0);
  EXPECT_EQ(p.TempSubordinateBus, 0xB1);
  EXPECT_EQ(p.LtrOverrideCount, 0xB2);
  EXPECT_EQ(p.LtrOverrideTable, 0xB7B6B5B4u);
  EXPECT_EQ(p.Options, 0xBBBAB9B8u);
  EXPECT_EQ(p.L1SubstatesMode, 0xBFBEBDBCu);
  EXPECT_EQ(p.PolicyRevision, 0xC0);
  EXPECT_EQ(p.SidebandAdjustEnable, 0xC1);
  EXPECT_EQ(p.SidebandAdjustBits21To20, 0xC2);
  EXPECT_EQ(p.SidebandAdjustBit14, 0xC3);

  // Reserved bytes 0x03, 0x09..0x0B, 0x13 and 0x24..0x27 are never read.
  const uint32_t b = kRecords;
  EXPECT_EQ(MemReads(), (std::vector<Read>{Mem(8, b + 0x00), Mem(8, b + 0x01), Mem(8, b + 0x02), Mem(32, b + 0x04),
                                           Mem(8, b + 0x08), Mem(32, b + 0x0C), Mem(8, b + 0x10), Mem(8, b + 0x11),
                                           Mem(8, b + 0x12), Mem(32, b + 0x14), Mem(32, b + 0x18), Mem(32, b + 0x1C),
                                           Mem(8, b + 0x20), Mem(8, b + 0x21), Mem(8, b + 0x22), Mem(8, b + 0x23)}));
}

struct FieldCase {
  const char* what;
  std::function<uint32_t(uint32_t)> read;
  uint32_t offset;
  unsigned width;
};

uint32_t LittleEndianCounting(uint32_t offset, unsigned width) {
  uint32_t v = 0;
  for (unsigned i = 0; i < width / 8; ++i) v |= static_cast<uint32_t>(0xA0 + offset + i) << (8 * i);
  return v;
}

TEST_F(PolicyRecords, EveryRecordFieldAtItsOffsetAndWidth) {
  const std::vector<FieldCase> cases = {
      {"Options Flags", ReadPortPmOptionsFlags, 0x00, 8},
      {"Options MaxSnoopLatency", ReadPortPmOptionsMaxSnoopLatency, 0x02, 16},
      {"Options MaxNoSnoopLatency", ReadPortPmOptionsMaxNoSnoopLatency, 0x04, 16},
      {"Options SnoopLatencyMode", ReadPortPmOptionsSnoopLatencyMode, 0x06, 8},
      {"Options SnoopLatencyScale", ReadPortPmOptionsSnoopLatencyScale, 0x07, 8},
      {"Options SnoopLatencyValue", ReadPortPmOptionsSnoopLatencyValue, 0x08, 16},
      {"Options NoSnoopLatencyMode", ReadPortPmOptionsNoSnoopLatencyMode, 0x0A, 8},
      {"Options NoSnoopLatencyScale", ReadPortPmOptionsNoSnoopLatencyScale, 0x0B, 8},
      {"Options NoSnoopLatencyValue", ReadPortPmOptionsNoSnoopLatencyValue, 0x0C, 16},
      {"ASPM VendorId", ReadAspmOverrideVendorId, 0x00, 16},
      {"ASPM DeviceId", ReadAspmOverrideDeviceId, 0x02, 16},
      {"ASPM RevisionId", ReadAspmOverrideRevisionId, 0x04, 8},
      {"ASPM BaseClass", ReadAspmOverrideBaseClass, 0x05, 8},
      {"ASPM SubClass", ReadAspmOverrideSubClass, 0x06, 8},
      {"ASPM AspmOverride", ReadAspmOverrideAspmOverride, 0x08, 16},
      {"ASPM EntryFlags", ReadAspmOverrideEntryFlags, 0x0C, 8},
      {"ASPM L1ssCapOffset", ReadAspmOverrideL1ssCapOffset, 0x10, 16},
      {"ASPM L1ssCapMask", ReadAspmOverrideL1ssCapMask, 0x14, 32},
      {"LTR VendorId", ReadLtrOverrideVendorId, 0x00, 16},
      {"LTR DeviceId", ReadLtrOverrideDeviceId, 0x02, 16},
      {"LTR RevisionId", ReadLtrOverrideRevisionId, 0x04, 8},
      {"LTR SnoopLatency", ReadLtrOverrideSnoopLatency, 0x06, 16},
      {"LTR NoSnoopLatency", ReadLtrOverrideNoSnoopLatency, 0x08, 16},
  };
  PokeCountingBytes(kRecords, 24);
  for (const auto& c : cases) {
    machine_->trace().Clear();
    EXPECT_EQ(c.read(kRecords), LittleEndianCounting(c.offset, c.width)) << c.what;
    EXPECT_EQ(MemReads(), (std::vector<Read>{Mem(c.width, kRecords + c.offset)})) << c.what;
  }
}

TEST_F(PolicyRecords, EntriesLieAtTheirStride) {
  EXPECT_EQ(AspmOverrideEntryAddress(kTable, 0), kTable);
  EXPECT_EQ(AspmOverrideEntryAddress(kTable, 2), kTable + 48);
  EXPECT_EQ(AspmOverrideEntryAddress(kTable, 254), kTable + 24 * 254);
  EXPECT_EQ(LtrOverrideEntryAddress(kTable, 2), kTable + 20);
  EXPECT_EQ(LtrOverrideEntryAddress(kTable, 254), kTable + 10 * 254);
}

TEST_F(PolicyRecords, OptionsAtAddressZeroReadAsZeroWithoutAMemoryAccess) {
  EXPECT_EQ(ReadPortPmOptionsFlags(0), 0);
  EXPECT_EQ(ReadPortPmOptionsMaxSnoopLatency(0), 0);
  EXPECT_EQ(ReadPortPmOptionsMaxNoSnoopLatency(0), 0);
  EXPECT_EQ(ReadPortPmOptionsSnoopLatencyMode(0), 0);
  EXPECT_EQ(ReadPortPmOptionsNoSnoopLatencyValue(0), 0);
  EXPECT_EQ(MemReadCount(), 0u);
}

// --- LTR encoding and L1 substates enables -------------------------------------------

TEST(LtrLatency, DecodesValueTimes32ToTheScale) {
  const struct {
    uint16_t encoding;
    uint64_t ns;
  } cases[] = {
      {0x0846, 70ull * 1024},       // scale 2
      {0x1003, 3ull * 1048576},     // scale 4
      {0x8001, 1},                  // requirement bit is no part of the latency
      {0x6001, 1},                  // nor are the reserved bits 14:13
      {0x1400, 0},                  // value 0 at scale 5
      {0x1464, 100ull * 33554432},  // scale 5, about 3.4 s
      {0x1FFF, 1023ull << 35},      // scale 7 needs 45 bits
  };
  for (const auto& c : cases) EXPECT_EQ(LtrLatencyNs(c.encoding), c.ns) << std::hex << c.encoding;
}

TEST(LtrLatency, EncodingSetsTheRequirementAndKeepsFieldsInPlace) {
  EXPECT_EQ(EncodeLtrLatency(2, 0x46), 0x8846);
  EXPECT_EQ(EncodeLtrLatency(0, 0), 0x8000);
  EXPECT_EQ(EncodeLtrLatency(7, 0x3FF), 0x9FFF);
  // Out-of-range record values cannot reach the neighbouring fields.
  EXPECT_EQ(EncodeLtrLatency(8, 0x400), 0x8000);
}

TEST(L1SubstatesMode, SelectsTheEnableBits) {
  EXPECT_EQ(L1SubstatesEnableBits(0), 0u);
  EXPECT_EQ(L1SubstatesEnableBits(1), 0x0Eu);
  EXPECT_EQ(L1SubstatesEnableBits(2), 0x0Du);
  EXPECT_EQ(L1SubstatesEnableBits(3), 0x0Fu);
  EXPECT_EQ(L1SubstatesEnableBits(0x100), 0x0Fu);
}

// --- override tables -------------------------------------------------------------------

struct AspmEntry {
  uint16_t vendorId = 0xFFFF;
  uint16_t deviceId = 0xFFFF;
  uint8_t revisionId = 0xFF;
  uint8_t baseClass = 0xFF;
  uint8_t subClass = 0xFF;
  uint16_t aspmOverride = 3;
  uint8_t flags = AspmOverrideFlagAspmRule;
  uint16_t l1ssCapOffset = 0;
  uint32_t l1ssCapMask = 0x1F;
};

struct LtrEntry {
  uint16_t vendorId, deviceId;
  uint8_t revisionId;
  uint16_t snoop = 0x8846, noSnoop = 0x8846;
};

// The payload fields the override lookups read: where each table is, its
// entry count and the policy revision.
PortPmPayload WithAspmTable(uint8_t count, uint32_t table, uint8_t policyRevision) {
  PortPmPayload port{};
  port.AspmOverrideCount = count;
  port.AspmOverrideTable = table;
  port.PolicyRevision = policyRevision;
  return port;
}

PortPmPayload WithLtrTable(uint8_t count, uint32_t table) {
  PortPmPayload port{};
  port.LtrOverrideCount = count;
  port.LtrOverrideTable = table;
  return port;
}

// Reserved bytes carry 0xEE so that a rule reading them would see rubbish.
std::vector<uint8_t> AspmTableBytes(const std::vector<AspmEntry>& entries) {
  std::vector<uint8_t> out;
  for (const auto& e : entries) {
    sim::PutLe16(out, e.vendorId);
    sim::PutLe16(out, e.deviceId);
    out.insert(out.end(), {e.revisionId, e.baseClass, e.subClass, 0xEE});
    sim::PutLe16(out, e.aspmOverride);
    sim::PutLe16(out, 0xEEEE);
    out.insert(out.end(), {e.flags, 0xEE, 0xEE, 0xEE});
    sim::PutLe16(out, e.l1ssCapOffset);
    sim::PutLe16(out, 0xEEEE);
    sim::PutLe32(out, e.l1ssCapMask);
  }
  return out;
}

std::vector<uint8_t> LtrTableBytes(const std::vector<LtrEntry>& entries) {
  std::vector<uint8_t> out;
  for (const auto& e : entries) {
    sim::PutLe16(out, e.vendorId);
    sim::PutLe16(out, e.deviceId);
    out.insert(out.end(), {e.revisionId, 0xEE});
    sim::PutLe16(out, e.snoop);
    sim::PutLe16(out, e.noSnoop);
  }
  return out;
}

// The function every rule is asked about: a network controller.
constexpr uint16_t kVendor = 0x1C2D;
constexpr uint16_t kDeviceId = 0x0E01;
constexpr uint8_t kRevision = 0x0C;
constexpr PciFunctionIdentity kFunctionId{kVendor, kDeviceId, kRevision};
constexpr uint8_t kBaseClass = 0x02;
constexpr uint8_t kSubClass = 0x00;

struct AspmRuleCase {
  const char* what;
  std::vector<AspmEntry> entries;
  uint8_t count;  // the payload's count, which may differ from the table
  uint8_t policyRevision;
  std::optional<uint32_t> expectedIndex;
};

void PrintTo(const AspmRuleCase& c, std::ostream* os) { *os << c.what; }

class AspmRule : public PolicyRecords, public testing::WithParamInterface<AspmRuleCase> {};

TEST_P(AspmRule, FirstApplyingEntryIsUsed) {
  const AspmRuleCase& c = GetParam();
  const auto bytes = AspmTableBytes(c.entries);
  if (!bytes.empty()) machine_->PokeRam(kTable, bytes.data(), bytes.size());

  uint32_t entry = 0xDEADBEEF;
  const bool found = FindAspmOverrideEntry(WithAspmTable(c.count, kTable, c.policyRevision), kFunctionId, kBaseClass,
                                           kSubClass, &entry);
  ASSERT_EQ(found, c.expectedIndex.has_value()) << c.what;
  if (found) {
    EXPECT_EQ(entry, AspmOverrideEntryAddress(kTable, *c.expectedIndex)) << c.what;
  }
  if (c.count == 0 || c.policyRevision < 2) {
    EXPECT_EQ(MemReadCount(), 0u) << c.what;
  }
}

AspmEntry With(std::function<void(AspmEntry&)> change) {
  AspmEntry e;
  change(e);
  return e;
}

const AspmRuleCase kAspmRuleCases[] = {
    {"all wildcards apply to any function", {AspmEntry{}}, 1, 2, 0},
    {"exact identification applies",
     {With([](AspmEntry& e) {
       e.vendorId = kVendor;
       e.deviceId = kDeviceId;
       e.revisionId = kRevision;
       e.baseClass = kBaseClass;
       e.subClass = kSubClass;
     })},
     1,
     7,
     0},
    {"below revision 2 no entry is used, nor read", {AspmEntry{}, AspmEntry{}, AspmEntry{}}, 3, 1, std::nullopt},
    {"count 0 reads nothing", {AspmEntry{}}, 0, 2, std::nullopt},
    {"only entries with flag bit 0 take part",
     {With([](AspmEntry& e) { e.flags = AspmOverrideFlagL1ssRule; }), AspmEntry{}},
     2,
     2,
     1},
    {"lower-numbered of two applying entries wins", {AspmEntry{}, AspmEntry{}}, 2, 2, 0},
    {"VendorId mismatch", {With([](AspmEntry& e) { e.vendorId = 0x8086; })}, 1, 2, std::nullopt},
    {"DeviceId mismatch", {With([](AspmEntry& e) { e.deviceId = 0x0E02; })}, 1, 2, std::nullopt},
    {"RevisionId mismatch", {With([](AspmEntry& e) { e.revisionId = 0x0D; })}, 1, 2, std::nullopt},
    {"BaseClass mismatch", {With([](AspmEntry& e) { e.baseClass = 0x01; })}, 1, 2, std::nullopt},
    {"SubClass mismatch", {With([](AspmEntry& e) { e.subClass = 0x80; })}, 1, 2, std::nullopt},
    {"entries beyond the count are not examined",
     {With([](AspmEntry& e) { e.vendorId = 1; }), AspmEntry{}},
     1,
     2,
     std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Cases, AspmRule, testing::ValuesIn(kAspmRuleCases), bench::NameFromWhat());

// Records whose bytes would run past 4 GiB wrap into low memory: treated
// like records at 0, without a read.
TEST_F(PolicyRecords, RecordsThatWouldWrapAroundTheTopAreAbsent) {
  EXPECT_FALSE(PortPmOptionsPresent(0xFFFFFFF3u));
  EXPECT_TRUE(PortPmOptionsPresent(0xFFFFFFF2u));  // its last byte is the top one
  EXPECT_EQ(ReadPortPmOptionsFlags(0xFFFFFFF8u), 0);
  EXPECT_EQ(ReadPortPmOptionsNoSnoopLatencyValue(0xFFFFFFF8u), 0);
  uint32_t entry = 0;
  EXPECT_FALSE(FindAspmOverrideEntry(WithAspmTable(1, 0xFFFFFFF0u, 7), kFunctionId, kBaseClass, kSubClass, &entry));
  EXPECT_FALSE(FindAspmOverrideEntry(WithAspmTable(3, 0xFFFFFFC0u, 7), kFunctionId, kBaseClass, kSubClass, &entry));
  EXPECT_FALSE(FindLtrOverrideEntry(WithLtrTable(2, 0xFFFFFFF0u), kFunctionId, &entry));
  EXPECT_EQ(MemReadCount(), 0u);
}

// A table whose last byte is the top one is walked to its last entry and
// no further: the walk does not run on into low memory. Nothing is mapped
// there, so every field reads as all ones.
TEST_F(PolicyRecords, TableEndingAtTheTopIsWalkedToItsLastEntry) {
  uint32_t entry = 0;
  EXPECT_FALSE(FindLtrOverrideEntry(WithLtrTable(2, 0xFFFFFFECu), kFunctionId, &entry));
  EXPECT_EQ(MemReads(), (std::vector<Read>{Mem(16, 0xFFFFFFECu), Mem(16, 0xFFFFFFF6u)}));  // VendorId 0xFFFF differs

  uint16_t offset = 0;
  uint32_t mask = 0;
  machine_->trace().Clear();
  LocateL1ssCapability(PciRoutingId(0, kDevice, 0), kFunctionBase, kFunctionId, WithAspmTable(2, 0xFFFFFFD0u, 7),
                       &offset, &mask);
  // EntryFlags 0xFF takes part in the rule; VendorId 0xFFFF differs.
  EXPECT_EQ(MemReads(),
            (std::vector<Read>{Mem(8, 0xFFFFFFDCu), Mem(16, 0xFFFFFFD0u), Mem(8, 0xFFFFFFF4u), Mem(16, 0xFFFFFFE8u)}));
}

TEST_F(PolicyRecords, AspmTableAtAddressZeroIsEmpty) {
  uint32_t entry = 0;
  EXPECT_FALSE(FindAspmOverrideEntry(WithAspmTable(3, 0, 7), kFunctionId, kBaseClass, kSubClass, &entry));
  EXPECT_EQ(MemReadCount(), 0u);
}

// L1 substates rule: a function whose L1 PM Substates capability sits at
// 0x150 of its extended list, and whose register at 0x200 the test fills.
class L1ssRule : public PolicyRecords {
 protected:
  void AddFunction(uint16_t vendorId, uint16_t deviceId, uint32_t at0x200) {
    auto f = std::make_unique<sim::PciFunction>(kDevice, 0, vendorId, deviceId, 0x028000, 0);
    f->Poke(sim::pci::ClassRevision, 8, kRevision);
    sim::SetExtendedCapabilityHeader(*f, 0x100, 0x0001, 1, 0x150);
    sim::SetExtendedCapabilityHeader(*f, 0x150, 0x001E, 1, 0);
    f->Poke(0x200, 32, at0x200);
    machine_->AddFunction(nullptr, std::move(f));
  }

  void Locate(uint16_t vendorId, uint16_t deviceId, const std::vector<AspmEntry>& entries, uint8_t policyRevision,
              uint16_t* offset, uint32_t* mask) {
    const auto bytes = AspmTableBytes(entries);
    if (!bytes.empty()) machine_->PokeRam(kTable, bytes.data(), bytes.size());
    machine_->trace().Clear();
    LocateL1ssCapability(PciRoutingId(0, kDevice, 0), kFunctionBase, PciFunctionIdentity{vendorId, deviceId, kRevision},
                         WithAspmTable(static_cast<uint8_t>(entries.size()), kTable, policyRevision), offset, mask);
  }

  int ConfigReadsAt(uint16_t offset) const {
    int n = 0;
    for (const auto& a : machine_->trace().events()) {
      if (a.kind == AccessKind::MmioRead && a.address == kFunctionBase + offset) ++n;
    }
    return n;
  }
};

AspmEntry L1ssEntry(uint16_t vendorId, uint16_t deviceId, uint16_t offset, uint32_t mask, uint8_t revision = 0xFF) {
  AspmEntry e;
  e.vendorId = vendorId;
  e.deviceId = deviceId;
  e.revisionId = revision;
  e.flags = AspmOverrideFlagL1ssRule;
  e.l1ssCapOffset = offset;
  e.l1ssCapMask = mask;
  return e;
}

TEST_F(L1ssRule, WildcardsDoNotApplySoTheCapabilityIsSearched) {
  AddFunction(kVendor, kDeviceId, 0);
  AspmEntry wildcard;  // all 0xFF/0xFFFF
  wildcard.flags = AspmOverrideFlagL1ssRule;
  wildcard.l1ssCapOffset = 0x200;
  wildcard.l1ssCapMask = 0x0F;
  uint16_t offset = 0;
  uint32_t mask = 0;
  Locate(kVendor, kDeviceId, {wildcard}, 2, &offset, &mask);
  EXPECT_EQ(offset, 0x150);
  EXPECT_EQ(mask, 0x1Fu);
}

TEST_F(L1ssRule, BelowRevisionTwoEntriesAreIgnoredAndNotRead) {
  AddFunction(kVendor, kDeviceId, 0);
  const AspmEntry match = L1ssEntry(kVendor, kDeviceId, 0x200, 0x0F);
  uint16_t offset = 0;
  uint32_t mask = 0;
  Locate(kVendor, kDeviceId, {match, match, match}, 1, &offset, &mask);
  EXPECT_EQ(offset, 0x150);
  EXPECT_EQ(mask, 0x1Fu);
  EXPECT_EQ(MemReadCount(), 0u);
}

TEST_F(L1ssRule, EveryEntryIsExaminedAndTheLastApplyingOneWins) {
  AddFunction(kVendor, kDeviceId, 0);
  uint16_t offset = 0;
  uint32_t mask = 0;
  Locate(kVendor, kDeviceId,
         {L1ssEntry(kVendor, kDeviceId, 0x200, 0x0F), L1ssEntry(kVendor, 0x1111, 0x300, 0x01),
          L1ssEntry(kVendor, kDeviceId, 0x240, 0x1B, kRevision), L1ssEntry(kVendor, kDeviceId, 0x280, 0x03, 0x01)},
         2, &offset, &mask);
  EXPECT_EQ(offset, 0x240);
  EXPECT_EQ(mask, 0x1Bu);
  // Found from the record: no capability search.
  EXPECT_EQ(ConfigReadsAt(0x100), 0);
}

TEST_F(L1ssRule, AnAppliedEntryWithoutOffsetKeepsItsMaskForTheSearch) {
  AddFunction(kVendor, kDeviceId, 0);
  uint16_t offset = 0;
  uint32_t mask = 0;
  Locate(kVendor, kDeviceId, {L1ssEntry(kVendor, kDeviceId, 0x200, 0x1F), L1ssEntry(kVendor, kDeviceId, 0, 0x0F)}, 2,
         &offset, &mask);
  EXPECT_EQ(offset, 0x150);
  EXPECT_EQ(mask, 0x0Fu);
}

// Control 2 lies 0x0C bytes past the capability: an offset beyond 0xFF0
// would put it in the next function's space (or another bus's).
TEST_F(L1ssRule, OffsetsWithoutRoomForTheRegistersAreNotUsed) {
  const struct {
    const char* what;
    uint16_t recorded;
    uint16_t header;  // where the list places the capability
    uint16_t expectedOffset;
  } cases[] = {
      {"recorded 0xFF0 leaves room", 0xFF0, 0x150, 0xFF0},
      {"recorded 0xFF4 does not: the list is searched", 0xFF4, 0x150, 0x150},
      {"recorded 0xFFF8 wraps into other functions", 0xFFF8, 0x150, 0x150},
      {"found by search at 0xFFC: none", 0xFFF8, 0xFFC, 0},
  };
  for (const auto& c : cases) {
    SetUp();
    auto f = std::make_unique<sim::PciFunction>(kDevice, 0, kVendor, kDeviceId, 0x028000, 0);
    sim::SetExtendedCapabilityHeader(*f, 0x100, 0x0001, 1, c.header);
    sim::SetExtendedCapabilityHeader(*f, c.header, 0x001E, 1, 0);
    machine_->AddFunction(nullptr, std::move(f));
    uint16_t offset = 1;
    uint32_t mask = 0;
    Locate(kVendor, kDeviceId, {L1ssEntry(kVendor, kDeviceId, c.recorded, 0x0F)}, 2, &offset, &mask);
    EXPECT_EQ(offset, c.expectedOffset) << c.what;
  }
}

TEST_F(L1ssRule, ListedDevicesNeedTheSignatureAtTheRecordedOffset) {
  const struct {
    const char* what;
    uint16_t vendorId, deviceId;
    uint32_t at0x200;
    uint16_t expectedOffset;
    int signatureReads;
  } cases[] = {
      {"signature in the low half", 0x8086, 0x08B2, 0x1234CAFE, 0x200, 1},
      {"first listed device", 0x8086, 0x08B1, 0x0000CAFE, 0x200, 1},
      {"last listed device", 0x8086, 0x08B4, 0x0000CAFE, 0x200, 1},
      {"signature only in the high half", 0x8086, 0x08B2, 0xCAFE0000, 0x150, 1},
      {"no signature", 0x8086, 0x08B3, 0x00000000, 0x150, 1},
      {"unlisted device of the same vendor", 0x8086, 0x08B5, 0x00000000, 0x200, 0},
      {"unlisted device below the range", 0x8086, 0x08B0, 0x00000000, 0x200, 0},
      {"listed device ID of another vendor", 0x1C2D, 0x08B2, 0x00000000, 0x200, 0},
  };
  for (const auto& c : cases) {
    SetUp();
    AddFunction(c.vendorId, c.deviceId, c.at0x200);
    uint16_t offset = 0;
    uint32_t mask = 0;
    Locate(c.vendorId, c.deviceId, {L1ssEntry(c.vendorId, c.deviceId, 0x200, 0x0F)}, 2, &offset, &mask);
    EXPECT_EQ(offset, c.expectedOffset) << c.what;
    EXPECT_EQ(mask, c.expectedOffset == 0x200 ? 0x0Fu : 0x1Fu) << c.what;
    EXPECT_EQ(ConfigReadsAt(0x200), c.signatureReads) << c.what;
    if (c.signatureReads != 0) {
      for (const auto& a : machine_->trace().events()) {
        if (a.address == kFunctionBase + 0x200) {
          EXPECT_EQ(a.width, 16) << c.what;
        }
      }
    }
  }
}

TEST_F(L1ssRule, FunctionWithoutTheCapabilityYieldsZero) {
  auto f = std::make_unique<sim::PciFunction>(kDevice, 0, kVendor, kDeviceId, 0x028000, 0);
  machine_->AddFunction(nullptr, std::move(f));
  uint16_t offset = 0xFFFF;
  uint32_t mask = 0;
  Locate(kVendor, kDeviceId, {}, 7, &offset, &mask);
  EXPECT_EQ(offset, 0);
  EXPECT_EQ(mask, 0x1Fu);
  EXPECT_EQ(MemReadCount(), 0u);
}

struct LtrRuleCase {
  const char* what;
  std::vector<LtrEntry> entries;
  uint32_t table;
  uint8_t count;
  std::optional<uint32_t> expectedIndex;
};

void PrintTo(const LtrRuleCase& c, std::ostream* os) { *os << c.what; }

class LtrRule : public PolicyRecords, public testing::WithParamInterface<LtrRuleCase> {};

TEST_P(LtrRule, FirstApplyingEntryIsUsed) {
  const LtrRuleCase& c = GetParam();
  const auto bytes = LtrTableBytes(c.entries);
  if (!bytes.empty()) machine_->PokeRam(kTable, bytes.data(), bytes.size());

  uint32_t entry = 0xDEADBEEF;
  const bool found = FindLtrOverrideEntry(WithLtrTable(c.count, c.table), kFunctionId, &entry);
  ASSERT_EQ(found, c.expectedIndex.has_value()) << c.what;
  if (found) {
    EXPECT_EQ(entry, LtrOverrideEntryAddress(c.table, *c.expectedIndex)) << c.what;
  }
  if (c.table == 0 || c.count == 0) {
    EXPECT_EQ(MemReadCount(), 0u) << c.what;
  }
}

const LtrRuleCase kLtrRuleCases[] = {
    {"exact identification applies", {{kVendor, kDeviceId, kRevision}}, kTable, 1, 0},
    {"DeviceId and RevisionId wildcards", {{kVendor, 0xFFFF, 0xFF}}, kTable, 1, 0},
    {"VendorId 0xFFFF is no wildcard", {{0xFFFF, 0xFFFF, 0xFF}}, kTable, 1, std::nullopt},
    {"DeviceId mismatch", {{kVendor, 0x0E02, 0xFF}}, kTable, 1, std::nullopt},
    {"RevisionId mismatch", {{kVendor, 0xFFFF, 0x01}}, kTable, 1, std::nullopt},
    {"first of two applying entries",
     {{0x8086, 0xFFFF, 0xFF}, {kVendor, 0xFFFF, 0xFF}, {kVendor, kDeviceId, 0xFF}},
     kTable,
     3,
     1},
    {"no table at address 0, whatever the count", {{kVendor, 0xFFFF, 0xFF}}, 0, 4, std::nullopt},
    {"count 0 reads nothing", {{kVendor, 0xFFFF, 0xFF}}, kTable, 0, std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Cases, LtrRule, testing::ValuesIn(kLtrRuleCases), bench::NameFromWhat());

}  // namespace

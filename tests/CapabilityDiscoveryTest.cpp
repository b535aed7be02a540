// Capability lookups: results and the exact configuration reads a walk
// makes (one host-bridge read, then header type and pointer bytes, then
// ID before next pointer at the width of each field).
#include <gtest/gtest.h>

#include <functional>
#include <tuple>
#include <vector>

#include "pcie/CapabilityDiscovery.h"
#include "sim/Board.h"
#include "sim/Capabilities.h"
#include "tests/BenchRegisters.h"
#include "tests/CaseNames.h"

namespace {

using sim::AccessKind;
using sim::PciFunction;

constexpr uint8_t kDevice = 2;
// Device 2 on bus 0 sits at 2 << 15 = 0x10000 in the window, so this is 0xE0010000.
constexpr uint32_t kBase = bench::Cfg(0, kDevice, 0);
constexpr uint32_t kHostBridgeWindowRegister = bench::kHostBridgeWindowAtBoot;

using Read = std::tuple<AccessKind, unsigned, uint32_t>;

// Reduces the trace to kind, width and address, dropping the values. Events of other kinds are
// kept, so a stray write also breaks a comparison with an expected list of reads. The list covers
// what was recorded since the trace was last cleared.
std::vector<Read> ReadsMade(const sim::Machine& m) {
  std::vector<Read> reads;
  for (const auto& a : m.trace().events()) reads.emplace_back(a.kind, a.width, a.address);
  return reads;
}

// An expected read in the function under test: Config(8, 0x34) is a byte read at 0xE0010034.
Read Config(unsigned width, uint32_t offset) { return {AccessKind::MmioRead, width, kBase + offset}; }
Read WindowRead() { return {AccessKind::MmioRead, 32, kHostBridgeWindowRegister}; }

// Cycles through the entries until count of them are listed: {0x40, 0x50} with 63 gives 32 times
// 0x40 and 31 times 0x50, ending on 0x40. The cycle must not be empty unless count is 0, because
// its size is the divisor.
std::vector<uint16_t> Repeat(std::vector<uint16_t> cycle, size_t count) {
  std::vector<uint16_t> out;
  for (size_t i = 0; i < count; ++i) out.push_back(cycle[i % cycle.size()]);
  return out;
}

// Gives each test a fresh default board and binds it as the machine that the module's register
// accesses reach. The binding is a bare pointer, so TearDown clears it before machine_ is
// destroyed.
class CapabilityWalk : public testing::Test {
 protected:
  void SetUp() override {
    machine_ = sim::MakeBoard();
    sim::BindMachine(machine_.get());
  }
  void TearDown() override { sim::BindMachine(nullptr); }

  // The constructor gets the layout without bit 7, while the poke stores the whole byte, so 0x82
  // makes a layout 2 function whose register reads 0x82. The machine owns the function; the
  // reference lasts as long as the machine does.
  PciFunction& AddFunction(uint8_t headerType) {
    auto f = std::make_unique<PciFunction>(kDevice, 0, 0x1234, 0x5678, 0x028000, headerType & 0x7F);
    f->Poke(sim::pci::HeaderType, 8, headerType);
    return machine_->AddFunction(nullptr, std::move(f));
  }

  std::unique_ptr<sim::Machine> machine_;
};

// --- standard list ------------------------------------------------------------

struct StandardEntry {
  uint8_t offset, id, next;
};

// One list to build and the walk it should cause. An expected offset of 0 means the capability is
// not found.
struct StandardCase {
  const char* what;
  uint8_t headerType;
  uint8_t pointer;  // raw byte in the layout's pointer register
  std::vector<StandardEntry> entries;
  uint8_t sought;
  uint8_t expected;
  std::vector<uint16_t> visited;  // entries whose ID is read, in order
};

std::vector<StandardCase> StandardCases() {
  // ID 0x10 appears twice, so a walk that ran on past the first match would report 0x60 in place
  // of 0x50. ID 0x05 is in no entry.
  const std::vector<StandardEntry> pmPcieMsi = {{0x40, 0x01, 0x50}, {0x50, 0x10, 0x60}, {0x60, 0x10, 0x00}};
  std::vector<StandardEntry> full;  // 63 entries: 0x34, then every other position up to 0xFC
  // Offset 0x34 is both the pointer register and the first entry here, so one byte has to serve as
  // pointer and as ID; that is why the ID is 0x34. The pointer then names its own register, and
  // the next byte at 0x35 leads on to 0x04.
  full.push_back({0x34, 0x34, 0x04});
  for (unsigned at = 0x04; at <= 0xFC; at += 4) {
    if (at == 0x34) continue;
    // Steps over 0x34, which is already the head of the list: 0x30 links to 0x38. The last entry,
    // 0xFC, gets next 0 and is the one place where ID 0x10 can be found.
    unsigned next = at + 4 == 0x34 ? 0x38 : at + 4;
    full.push_back({static_cast<uint8_t>(at), static_cast<uint8_t>(at == 0xFC ? 0x10 : 0x01),
                    static_cast<uint8_t>(at == 0xFC ? 0 : next)});
  }
  std::vector<uint16_t> fullVisited;
  for (const auto& e : full) fullVisited.push_back(e.offset);

  // The sought ID, the expected offset and the visited entries close each row. Pointers lose their
  // low two bits, so 0x43 leads to 0x40 and 0x03 counts as 0. A match is tested before the end
  // marker, which is why ID 0xFF can itself be found. The loops show the bound: 63 is the number
  // of 4-byte positions from 0x04 to 0xFC, so no list without a repeat is cut short.
  return {
      {"first of two in list order", 0x00, 0x40, pmPcieMsi, 0x10, 0x50, {0x40, 0x50}},
      {"absent after the whole list", 0x00, 0x40, pmPcieMsi, 0x05, 0x00, {0x40, 0x50, 0x60}},
      {"pointer 0 ends before any entry", 0x00, 0x00, pmPcieMsi, 0x01, 0x00, {}},
      {"pointer low bits ignored", 0x00, 0x43, {{0x40, 0x01, 0x53}, {0x50, 0x10, 0x00}}, 0x10, 0x50, {0x40, 0x50}},
      {"pointer 0x03 is 0 after masking", 0x00, 0x03, pmPcieMsi, 0x01, 0x00, {}},
      {"ID 0xFF ends the walk after its non-zero next",
       0x00,
       0x40,
       {{0x40, 0xFF, 0x50}, {0x50, 0x10, 0x00}},
       0x10,
       0x00,
       {0x40}},
      {"ID 0xFF with next 0 ends at the pointer test", 0x00, 0x40, {{0x40, 0xFF, 0x00}}, 0x10, 0x00, {0x40}},
      {"ID 0xFF sought is found", 0x00, 0x40, {{0x40, 0x01, 0x50}, {0x50, 0xFF, 0x60}}, 0xFF, 0x50, {0x40, 0x50}},
      {"CardBus layout 0x02 walks from 0x14", 0x02, 0x80, {{0x80, 0x10, 0x00}}, 0x10, 0x80, {0x80}},
      {"CardBus layout 0x82 walks from 0x14", 0x82, 0x80, {{0x80, 0x10, 0x00}}, 0x10, 0x80, {0x80}},
      {"bridge layout 0x81 walks from 0x34", 0x81, 0x40, {{0x40, 0x10, 0x00}}, 0x10, 0x40, {0x40}},
      {"bridge layout 0x01 walks from 0x34", 0x01, 0x40, {{0x40, 0x10, 0x00}}, 0x10, 0x40, {0x40}},
      {"two-entry cycle ends after 63 entries",
       0x00,
       0x40,
       {{0x40, 0x01, 0x50}, {0x50, 0x05, 0x40}},
       0x10,
       0x00,
       Repeat({0x40, 0x50}, 63)},
      {"self-loop ends after 63 entries", 0x00, 0x40, {{0x40, 0x01, 0x41}}, 0x10, 0x00, Repeat({0x40}, 63)},
      {"63 distinct entries are all walked", 0x00, 0x34, full, 0x10, 0xFC, fullVisited},
  };
}

// gtest picks this up by overload lookup and shows the description in its messages instead of the
// raw bytes of the case.
void PrintTo(const StandardCase& c, std::ostream* os) { *os << c.what; }

class StandardWalk : public CapabilityWalk, public testing::WithParamInterface<StandardCase> {};

// Builds the case's list, runs one lookup, then derives the full sequence of reads from the
// visited entries and compares it in order, so an extra, missing, wider or reordered read fails
// even when the result is right.
TEST_P(StandardWalk, FindsAndReadsAsTheListDictates) {
  const StandardCase& c = GetParam();
  PciFunction& f = AddFunction(c.headerType);
  for (const auto& e : c.entries) {
    sim::AddCapability(f, e.offset, e.id);
    sim::SetNextCapability(f, e.offset, e.next);
  }
  // Bit 7 is not part of the layout: 0x82 & 0x7F is 2 and takes the CardBus pointer at 0x14, while
  // 0x81 gives 1 and uses 0x34.
  const bool cardBus = (c.headerType & 0x7F) == 2;
  // The pointer register of the other layout leads somewhere wrong.
  f.Poke(cardBus ? 0x14 : 0x34, 8, c.pointer);
  if (cardBus) f.Poke(0x34, 8, 0xC0);
  // Starts the record at the lookup, so that nothing from building the function can count as one
  // of its reads.
  machine_->trace().Clear();

  EXPECT_EQ(FindCapability(PciRoutingId(0, kDevice, 0), c.sought), c.expected) << c.what;

  std::vector<Read> expected = {WindowRead(), Config(8, 0x0E), Config(8, cardBus ? 0x14 : 0x34)};
  for (size_t i = 0; i < c.visited.size(); ++i) {
    expected.push_back(Config(8, c.visited[i]));
    // A match ends the walk at the ID, so the last visited entry has no read of its next pointer.
    // Finding 0x50 in {0x40, 0x50} reads 0x40, 0x41 and 0x50; a failed search reads 0x51 as well.
    const bool found = c.expected != 0 && i + 1 == c.visited.size();
    if (!found) expected.push_back(Config(8, c.visited[i] + 1u));
  }
  EXPECT_EQ(ReadsMade(*machine_), expected) << c.what;
}

// The descriptions become the test names, and gtest requires those to be unique, so two rows must
// still differ once punctuation is reduced to underscores.
INSTANTIATE_TEST_SUITE_P(Cases, StandardWalk, testing::ValuesIn(StandardCases()), bench::NameFromWhat());

// --- extended list ------------------------------------------------------------

struct ExtendedEntry {
  uint16_t offset, id;
  uint8_t version;
  uint16_t next;  // the raw 12-bit field
};

// The extended counterpart of StandardCase; an expected offset of 0 again means not found.
struct ExtendedCase {
  const char* what;
  std::vector<ExtendedEntry> entries;
  uint16_t sought;
  uint16_t expected;
  std::vector<uint16_t> visited;
};

std::vector<ExtendedCase> ExtendedCases() {
  // ID 0x001E appears at 0x140 and at 0x200, so the result shows that the first one in list order
  // wins.
  const std::vector<ExtendedEntry> aerL1ssL1ss = {
      {0x100, 0x0001, 2, 0x140}, {0x140, 0x001E, 1, 0x200}, {0x200, 0x001E, 1, 0x000}};
  // The 4096 bytes hold 1024 aligned positions; offset 0 means the end of the list, which leaves
  // 1023. Entries may cover the header registers because this walk reads neither the header type
  // nor the pointer byte.
  std::vector<ExtendedEntry> full;  // 1023 entries: 0x100, 0x004..0x0FC, 0x104..0xFFC
  std::vector<uint16_t> order = {0x100};
  for (unsigned at = 0x004; at <= 0xFFC; at += 4) {
    if (at != 0x100) order.push_back(static_cast<uint16_t>(at));
  }
  // Links each position to the one after it in order. Just the last, 0xFFC, carries the sought ID
  // 0x0018 and next 0, so the lookup succeeds only if the bound admits the 1023rd entry.
  for (size_t i = 0; i < order.size(); ++i) {
    const bool last = i + 1 == order.size();
    full.push_back(
        {order[i], static_cast<uint16_t>(last ? 0x0018 : 0x000B), 1, static_cast<uint16_t>(last ? 0 : order[i + 1])});
  }

  // The next pointer shares its 16-bit word with the version: next 0x143 with version 0xF reads as
  // 0x143F, and the walk must go on at 0x140. With no entries the ID reads 0, which is not the end
  // marker, so the next word is still read before the walk stops.
  return {
      {"first of two in list order", aerL1ssL1ss, 0x001E, 0x140, {0x100, 0x140}},
      {"absent after the whole list", aerL1ssL1ss, 0x0002, 0x000, {0x100, 0x140, 0x200}},
      {"no extended capabilities: 0x100 reads 0", {}, 0x0018, 0x000, {0x100}},
      {"ID 0xFFFF ends the walk after its next",
       {{0x100, 0x0001, 1, 0x140}, {0x140, 0xFFFF, 1, 0x200}, {0x200, 0x0018, 1, 0}},
       0x0018,
       0x000,
       {0x100, 0x140}},
      {"version bits and the next field's low bits ignored",
       {{0x100, 0x0001, 0xF, 0x143}, {0x140, 0x0018, 0xF, 0}},
       0x0018,
       0x140,
       {0x100, 0x140}},
      {"next offsets below 0x100 followed",
       {{0x100, 0x0001, 1, 0x0C0}, {0x0C0, 0x0002, 1, 0}},
       0x0002,
       0x0C0,
       {0x100, 0x0C0}},
      {"ID 0xFFFF sought is found", {{0x100, 0xFFFF, 1, 0}}, 0xFFFF, 0x100, {0x100}},
      {"two-entry cycle ends after 1023 entries",
       {{0x100, 0x0001, 1, 0x140}, {0x140, 0x0002, 1, 0x100}},
       0x001E,
       0x000,
       Repeat({0x100, 0x140}, 1023)},
      {"self-loop ends after 1023 entries", {{0x100, 0x0001, 1, 0x100}}, 0x001E, 0x000, Repeat({0x100}, 1023)},
      {"1023 distinct entries are all walked", full, 0x0018, 0xFFC, order},
  };
}

void PrintTo(const ExtendedCase& c, std::ostream* os) { *os << c.what; }

class ExtendedWalk : public CapabilityWalk, public testing::WithParamInterface<ExtendedCase> {};

// Same method as the standard walk, with 16-bit reads. The list starts at the fixed offset 0x100,
// so the window read is followed directly by the first ID.
TEST_P(ExtendedWalk, FindsAndReadsAsTheListDictates) {
  const ExtendedCase& c = GetParam();
  PciFunction& f = AddFunction(0x00);
  for (const auto& e : c.entries) sim::SetExtendedCapabilityHeader(f, e.offset, e.id, e.version, e.next);
  machine_->trace().Clear();

  EXPECT_EQ(FindExtendedCapability(PciRoutingId(0, kDevice, 0), c.sought), c.expected) << c.what;

  std::vector<Read> expected = {WindowRead()};
  for (size_t i = 0; i < c.visited.size(); ++i) {
    expected.push_back(Config(16, c.visited[i]));
    const bool found = c.expected != 0 && i + 1 == c.visited.size();
    if (!found) expected.push_back(Config(16, c.visited[i] + 2u));
  }
  EXPECT_EQ(ReadsMade(*machine_), expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, ExtendedWalk, testing::ValuesIn(ExtendedCases()), bench::NameFromWhat());

// --- functions that do not answer ------------------------------------------------

TEST_F(CapabilityWalk, AbsentFunctionCostsFourByteReadsAndTwoWordReads) {
  // An absent function reads as all ones. Header type 0xFF gives layout 0x7F, not CardBus, so the
  // pointer comes from 0x34; 0xFF is masked to 0xFC, and the ID 0xFF read there ends the walk
  // after the next byte at 0xFD.
  EXPECT_EQ(FindCapability(PciRoutingId(0, kDevice, 0), 0x10), 0);
  EXPECT_EQ(ReadsMade(*machine_),
            (std::vector<Read>{WindowRead(), Config(8, 0x0E), Config(8, 0x34), Config(8, 0xFC), Config(8, 0xFD)}));
  machine_->trace().Clear();

  // The ID at 0x100 reads 0xFFFF, which ends the walk once the next word at 0x102 has been read.
  EXPECT_EQ(FindExtendedCapability(PciRoutingId(0, kDevice, 0), 0x001E), 0);
  EXPECT_EQ(ReadsMade(*machine_), (std::vector<Read>{WindowRead(), Config(16, 0x100), Config(16, 0x102)}));
}

TEST_F(CapabilityWalk, ConventionalFunctionHasNoExtendedList) {
  PciFunction& f = AddFunction(0x00);
  f.set_extended_config(false);
  sim::SetExtendedCapabilityHeader(f, 0x100, 0x001E, 1, 0);  // beyond what the function decodes
  EXPECT_EQ(FindExtendedCapability(PciRoutingId(0, kDevice, 0), 0x001E), 0);
  // The window register, then the ID and next words at 0x100: the walk stops at its first entry.
  EXPECT_EQ(machine_->trace().Count(AccessKind::MmioRead), 3u);
}

// --- the simulator's typical functions, through the module ----------------------

TEST_F(CapabilityWalk, TypicalPortsAndEndpointsAreFoundWhereTheBoardPutsThem) {
  sim::PcieFunctionConfig config;
  config.ltrCapability = true;
  config.l1PmSubstates = true;
  auto& rp = machine_->AddFunction(nullptr, sim::MakeRootPort(28, 0, 0x8086, 0x0F10, config));
  // Primary bus 0, secondary 1 and subordinate 1, from the low byte up. This puts the endpoint
  // behind the port at 1:0.0, the routing ID looked up below.
  rp.Poke(sim::pci::PrimaryBus, 32, 0x00010100);
  machine_->AddFunction(&rp, sim::MakePcieEndpoint(0, 0, 0x1C2D, 0x0E01, 0x020000, config));

  EXPECT_EQ(FindCapability(PciRoutingId(0, 28, 0), sim::capid::PciExpress), bench::kDownstreamPcieCap);
  EXPECT_EQ(FindExtendedCapability(PciRoutingId(0, 28, 0), sim::capid::VirtualChannel), bench::kVcCap);
  EXPECT_EQ(FindExtendedCapability(PciRoutingId(0, 28, 0), sim::capid::L1PmSubstates), bench::kL1ssCap);
  EXPECT_EQ(FindCapability(PciRoutingId(1, 0, 0), sim::capid::PciExpress), bench::kUpstreamPcieCap);
  EXPECT_EQ(FindExtendedCapability(PciRoutingId(1, 0, 0), sim::capid::LatencyToleranceReporting), bench::kLtrCap);
  EXPECT_EQ(FindExtendedCapability(PciRoutingId(1, 0, 0), sim::capid::L1PmSubstates), bench::kL1ssCap);
  // Nothing is written by a lookup.
  EXPECT_EQ(machine_->trace().Count(AccessKind::MmioWrite), 0u);
}

}  // namespace

/*
 * Runs the chipset helpers against a simulated board and checks both their results and the exact
 * register accesses they make. The fixture builds and binds the board; a test then pokes registers
 * or sets up the power-management timer, calls the helper and reads the machine's trace. Pokes set
 * state directly, so the trace holds the helper's own accesses. The stall tests also steer
 * simulated time, through the cost of an access and the timer's count. The remaining tests cover
 * chipset identification, the root-port function map and the base addresses held by the LPC
 * bridge.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "hw/ChipsetServices.h"
#include "hw/RegisterAccess.h"
#include "sim/Board.h"
#include "sim/Gpio.h"
#include "sim/PmTimer.h"
#include "tests/BenchRegisters.h"
#include "tests/CaseNames.h"

namespace {

using sim::Access;
using sim::AccessKind;

using bench::kLpcAtBoot;
using sim::GpioBlock;
using sim::PmTimer;

constexpr uint32_t kRootPortMap = bench::kRootPortFunctionMap;
constexpr uint16_t kRootComplexBase = sim::lpcbridge::RootComplexBase;
// The timer counts in 24 bits; the upper byte of a 32-bit read is not part of the count.
constexpr uint32_t kCounterMask = 0x00FFFFFFu;

class ChipsetServicesTest : public ::testing::Test {
 protected:
  void SetUp() override { Build({}); }

  // The order matters: the board must exist before it is bound and searched. timer_ points into
  // machine_, so it is valid only until machine_ is replaced.
  void Build(const sim::BoardConfig& config) {
    config_ = config;
    machine_ = sim::MakeBoard(config_);
    sim::BindMachine(machine_.get());
    timer_ = machine_->FindDevice<sim::PmTimer>();
    ASSERT_NE(timer_, nullptr);
  }

  // The series, and with it the number of root ports, is derived from this register, so poking it
  // is enough to change the chipset.
  void SetDeviceId(uint16_t id) { machine_->LpcBridge()->Poke(sim::pci::DeviceId, 16, id); }

  // Worked out from the register's present value, so it follows a base that a test has moved. The
  // mask drops the low flag bits: 0x2001 gives base 0x2000 and port 0x2008.
  uint16_t TimerPort() const {
    return static_cast<uint16_t>(
        (machine_->LpcBridge()->Peek(sim::lpcbridge::AcpiBase, 16) & sim::lpcbridge::IoBaseDecoded.Mask()) +
        PmTimer::kTimerOffset);
  }

  // Counter values of the stall's timer reads, in order.
  std::vector<uint32_t> TimerReads() const {
    std::vector<uint32_t> reads;
    for (const Access& a : machine_->trace().events()) {
      // Masking here lets the tests compare counts directly even when the timer's upper bits are
      // set.
      if (a.kind == AccessKind::IoRead && a.address == TimerPort()) reads.push_back(a.value & kCounterMask);
    }
    return reads;
  }

  uint64_t CountMmioReads(unsigned width, uint32_t address) const {
    return std::count_if(machine_->trace().events().begin(), machine_->trace().events().end(), [&](const Access& a) {
      return a.kind == AccessKind::MmioRead && a.width == width && a.address == address;
    });
  }

  sim::BoardConfig config_;
  std::unique_ptr<sim::Machine> machine_;
  sim::PmTimer* timer_ = nullptr;
};

// How far the counter has moved from the first read to read `upTo`,
// counted across its wraps (successive reads are less than a turn apart).
uint64_t Progress(const std::vector<uint32_t>& reads, size_t upTo) {
  uint64_t moved = 0;
  // Subtracting modulo 2^24 carries the difference over a wrap: from 0xFFFFF0 to 0x000010 is 0x20
  // ticks. upTo is an index, so it must be below reads.size().
  for (size_t i = 1; i <= upTo; ++i) moved += (reads[i] - reads[i - 1]) & kCounterMask;
  return moved;
}

// --- PmTimerStall -------------------------------------------------------------

struct StallCase {
  const char* what;
  uint32_t microseconds;
  // The count that the stall's first timer read should return, not the count at the moment of the
  // call.
  uint32_t startCount;
  uint64_t ioCostNs;  // time one timer read takes
  // Placed above the 24-bit count in the value read.
  uint8_t upperBits = 0;
  uint16_t acpiBase = 0;  // 0: the board's
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.what; }

// With 358 ticks per 100 us, 10 us is 35 ticks, and the stall waits for one more: starting 36
// below 0xFFFFFF, it ends exactly at the top. 5 s is 17.9 million ticks, more than the 16,777,216
// of one turn. For 20 s the product 20,000,000 * 358 is about 7.2 billion, beyond 32 bits. The
// long cases make a read slower to keep the trace short, yet still far shorter than a turn, so no
// wrap goes unseen.
const StallCase kStallCases[] = {
    {"10 us from 0x100", 10, 0x100, 500},
    {"100 us from 16 ticks below the top, one wrap", 100, 0xFFFFF0, 500},
    {"10 us ending right at the top", 10, 0xFFFFFF - 36, 500},
    {"upper bits all set never count", 100, 0xFFFF80, 500, 0xFF},
    {"upper bits pattern", 10, 0x7FFFF0, 500, 0xA5},
    {"ACPI base moved", 10, 0x1234, 500, 0, 0x2000},
    {"reads far faster than a tick stay exact", 100, 0x40, 1},
    {"5 s: more than one turn", 5000000, 0x10, 100000},
    {"10 s from near the top: two wraps and more", 10000000, 0xFFFF00, 100000},
    {"20 s: the 32-bit product would wrap", 20000000, 0x800000, 1000000},
    {"the largest request", 0xFFFFFFFFu, 0x123456, 100000000},
};

class PmTimerStallExact : public ChipsetServicesTest, public ::testing::WithParamInterface<StallCase> {};

// Sets up the timer so that the first read returns startCount, runs the stall, and checks from the
// trace that it ended neither a read too early nor a read too late.
TEST_P(PmTimerStallExact, EndsAtTheFirstReadTicksPlusOnePastTheStart) {
  const StallCase& c = GetParam();
  // Bit 0 is set as in the board's own value; it is a flag and not part of the address.
  if (c.acpiBase) machine_->LpcBridge()->Poke(sim::lpcbridge::AcpiBase, 16, c.acpiBase | 1u);
  machine_->costs().ioNs = c.ioCostNs;
  timer_->set_upper_bits(c.upperBits);
  // The first read follows the bootstrap read of the ACPI base.
  timer_->SetCount(c.startCount - static_cast<uint32_t>((machine_->costs().mmioNs + c.ioCostNs) *
                                                        sim::PmTimer::kFrequencyHz / 1000000000u));

  PmTimerStall(c.microseconds);

  // Widened before multiplying so that the expected value does not overflow for the long cases.
  // The division rounds down: 10 us gives 35.
  const uint64_t ticks = static_cast<uint64_t>(c.microseconds) * 358 / 100;
  const auto& events = machine_->trace().events();
  // The base read and at least two timer reads; the check on the last read but one below relies on
  // this.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0], (Access{AccessKind::MmioRead, 16, kLpcAtBoot + sim::lpcbridge::AcpiBase,
                               static_cast<uint32_t>((c.acpiBase ? c.acpiBase : config_.acpiBase) | 1u), 0}));
  const std::vector<uint32_t> reads = TimerReads();
  ASSERT_EQ(reads.size(), events.size() - 1) << "only the timer port is read after the base";
  EXPECT_EQ(reads.front(), c.startCount);
  // The first read can fall anywhere within a tick, so it takes ticks + 1 steps of the counter to
  // be sure that ticks whole periods have passed. The last read must have reached that point and
  // the one before it must not.
  EXPECT_GE(Progress(reads, reads.size() - 1), ticks + 1);
  EXPECT_LT(Progress(reads, reads.size() - 2), ticks + 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, PmTimerStallExact, ::testing::ValuesIn(kStallCases), bench::NameFromWhat());

// No access at all, not even the read of the ACPI base, and no simulated time spent.
TEST_F(ChipsetServicesTest, StallOfZeroTouchesNothing) {
  const uint64_t before = machine_->now_ns();
  PmTimerStall(0);
  EXPECT_EQ(machine_->trace().Total(), 0u);
  EXPECT_EQ(machine_->now_ns(), before);
}

TEST_F(ChipsetServicesTest, WrapTheStallDidNotExpectEndsIt) {
  // 56 us from 0xFFFF00: 201 ticks end below the top, so no wrap is due.
  timer_->SetCount(0xFFFF00);
  // 56 us is 200 ticks, and one more makes 201, so the stall should end at 0xFFFFC9. The jump to
  // 0x100 passes that point without a read landing between it and the top.
  timer_->JumpAfterReads(2, 0x100);  // the third read lands past the top
  const uint64_t before = machine_->now_ns();

  PmTimerStall(56);

  const std::vector<uint32_t> reads = TimerReads();
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_LT(reads[1], 0xFFFF00u + 201) << "not finished before the jump";
  EXPECT_LT(reads[2], reads[1]);
  // A full turn of the counter takes about 4.7 s, so a bound of 10 us clearly tells the two
  // outcomes apart.
  EXPECT_LT(machine_->now_ns() - before, 10000u) << "no wait for a further turn";
}

TEST_F(ChipsetServicesTest, StoppedTimerGivesUpAfterTheUnchangedReadLimit) {
  timer_->SetCount(0x100);
  timer_->set_stuck(true);
  PmTimerStall(100);
  // The first read sets the reference, then the limit's worth of unchanged reads follows before
  // the stall returns.
  EXPECT_EQ(machine_->trace().Count(AccessKind::IoRead), 1u + PmTimerStuckReadLimit);
}

TEST_F(ChipsetServicesTest, UnprogrammedAcpiBaseReadsAllOnesAndGivesUp) {
  machine_->LpcBridge()->Poke(sim::lpcbridge::AcpiBase, 32, 0);
  PmTimerStall(100);
  const auto& events = machine_->trace().events();
  // The read of the ACPI base, the first timer read and then the unchanged reads up to the limit.
  // With base 0 the timer port is 0x0008, where nothing answers; the constant all ones looks like
  // a stopped timer.
  ASSERT_EQ(events.size(), 2u + PmTimerStuckReadLimit);
  EXPECT_EQ(events[1], (Access{AccessKind::IoRead, 32, 0x0008, 0xFFFFFFFFu, 0}));
}

// --- GetChipsetSeries, GetRootPortCount --------------------------------------------

const uint16_t kSeriesA[] = {0x8C41, 0x8C42, 0x8C44, 0x8C46, 0x8C49, 0x8C4A, 0x8C4B, 0x8C4C,
                             0x8C4E, 0x8C4F, 0x8C50, 0x8C52, 0x8C54, 0x8C56, 0x8C58, 0x8C5C};
const uint16_t kSeriesB[] = {0x9C41, 0x9C42, 0x9C43, 0x9C44, 0x9C45, 0x9C46, 0x9C47};

// Looks the ID up in the literal lists, so a gap such as 0x8C43 or 0x8C45 is expected to be
// unknown although it lies between listed IDs.
ChipsetSeries ExpectedSeries(uint16_t id) {
  if (std::find(std::begin(kSeriesA), std::end(kSeriesA), id) != std::end(kSeriesA)) return ChipsetSeriesA;
  if (std::find(std::begin(kSeriesB), std::end(kSeriesB), id) != std::end(kSeriesB)) return ChipsetSeriesB;
  return ChipsetSeriesUnknown;
}

TEST_F(ChipsetServicesTest, EveryListedDeviceIdAndItsNeighbours) {
  // The whole stretch around both lists, so every gap in the series-A list
  // and the IDs just outside both lists are checked.
  std::vector<uint16_t> ids;
  for (uint32_t id = 0x8C38; id <= 0x8C68; ++id) ids.push_back(static_cast<uint16_t>(id));
  for (uint32_t id = 0x9C38; id <= 0x9C50; ++id) ids.push_back(static_cast<uint16_t>(id));
  // The two extreme values, and IDs that share a listed low byte, 0x41, under a different high
  // byte.
  ids.insert(ids.end(), {0x0000, 0xFFFF, 0x8D41, 0x9D41, 0x1C41});
  for (uint16_t id : ids) {
    SetDeviceId(id);
    const ChipsetSeries want = ExpectedSeries(id);
    EXPECT_EQ(GetChipsetSeries(), want) << std::hex << "0x" << id;
    EXPECT_EQ(GetRootPortCount(), want == ChipsetSeriesA   ? 8
                                  : want == ChipsetSeriesB ? 6
                                                           : 0)
        << std::hex << "0x" << id;
  }
}

// One access in total: the host bridge's window register is not read first, so the series can be
// told without the configuration window.
TEST_F(ChipsetServicesTest, SeriesIsReadThroughTheBootstrapWindowOnly) {
  GetChipsetSeries();
  const auto& events = machine_->trace().events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (Access{AccessKind::MmioRead, 16, kLpcAtBoot + sim::pci::DeviceId, config_.lpcDeviceId, 0}));
}

// --- Root-port function map ------------------------------------------------------

struct FindCase {
  const char* what;
  uint16_t deviceId;
  uint32_t map;
  uint8_t function;
  uint8_t index;      // expected result
  uint32_t mapReads;  // register reads expected
};

void PrintTo(const FindCase& c, std::ostream* os) { *os << c.what; }

// Ports are tried from 0 upwards with one map read for each, so a match at port n costs n + 1
// reads and a miss costs the port count of the series, 8 or 6. In 0x76511230 the groups from port
// 0 up are 0, 3, 2, 1, 1, 5, 6, 7: function 1 is found at port 3 after 4 reads. A group is cut to
// three bits, so 0xA counts as 2 and function 8 cannot match.
const FindCase kFindCases[] = {
    {"A: function 5 at port 5", 0x8C4F, 0x76543210u, 5, 5, 6},
    {"B: function 5 at port 5", 0x9C43, 0x76543210u, 5, 5, 6},
    {"A: function 7 at port 7", 0x8C4F, 0x76543210u, 7, 7, 8},
    {"B: group 7 is not a port", 0x9C43, 0x76543210u, 7, RootPortIndexNone, 6},
    {"A: bit 3 of a group is not part of the function", 0x8C41, 0xFFFFFFFAu, 2, 0, 1},
    {"A: the lower of two equal groups", 0x8C41, 0x76511230u, 1, 3, 4},
    {"A: function 8 matches no group", 0x8C41, 0x88888888u, 8, RootPortIndexNone, 8},
    {"unknown chipset: the map is not read", 0x8C43, 0x76543210u, 0, RootPortIndexNone, 0},
};

class FindRootPortIndexCase : public ChipsetServicesTest, public ::testing::WithParamInterface<FindCase> {};

TEST_P(FindRootPortIndexCase, LowestMatchingPortOfTheSeries) {
  const FindCase& c = GetParam();
  SetDeviceId(c.deviceId);
  machine_->PokeChipset32(kRootPortMap, c.map);
  EXPECT_EQ(FindRootPortIndex(config_.rootComplexBase, c.function), c.index);
  EXPECT_EQ(CountMmioReads(32, config_.rootComplexBase + kRootPortMap), c.mapReads);
  EXPECT_EQ(machine_->trace().Total(), 1u + c.mapReads) << "one Device ID read, then only the map";
}

INSTANTIATE_TEST_SUITE_P(Cases, FindRootPortIndexCase, ::testing::ValuesIn(kFindCases), bench::NameFromWhat());

TEST_F(ChipsetServicesTest, RootPortFunctionOfEachGroup) {
  machine_->PokeChipset32(kRootPortMap, 0x76543210u);
  EXPECT_EQ(GetRootPortFunction(config_.rootComplexBase, 3), 3);
  machine_->PokeChipset32(kRootPortMap, 0x0000000Au);
  EXPECT_EQ(GetRootPortFunction(config_.rootComplexBase, 0), 2) << "bit 3 is not part of the function";
  // Port 7 uses the top group, bits 30 to 28, which hold 5 here; the other groups would give 7.
  machine_->PokeChipset32(kRootPortMap, 0x5FFFFFFFu);
  EXPECT_EQ(GetRootPortFunction(config_.rootComplexBase, 7), 5);
  // Each call reads the register once; the series is not consulted.
  const auto& events = machine_->trace().events();
  ASSERT_EQ(events.size(), 3u);
  for (const Access& a : events) {
    EXPECT_EQ(a.kind, AccessKind::MmioRead);
    EXPECT_EQ(a.address, config_.rootComplexBase + kRootPortMap);
  }
}

// With the map all ones, a real group would give 7, so a 0 shows that no group was used. Index 64
// is a telling value: 4 * 64 is 256, which cut to 8 bits would be a shift of 0 and pick port 0's
// group. The register is still read once per call.
TEST_F(ChipsetServicesTest, PortIndexAboveSevenNamesNoGroupAndReadsAsFunctionZero) {
  machine_->PokeChipset32(kRootPortMap, 0xFFFFFFFFu);
  for (uint8_t index : {uint8_t{8}, uint8_t{9}, uint8_t{64}, uint8_t{255}}) {
    EXPECT_EQ(GetRootPortFunction(config_.rootComplexBase, index), 0) << int{index};
  }
  EXPECT_EQ(machine_->trace().Count(AccessKind::MmioRead), 4u);
}

// A block base within 0x408 of the top would wrap the map's read into low
// memory; the map then reads as all ones, function 7 for every port,
// without an access. A base just below that still reads it.
TEST_F(ChipsetServicesTest, WrappingBlockBaseReadsNoMap) {
  // The first base would put the read at 0x402 after wrapping. The second, 0xFFFFFBF9, puts it at
  // 0xFFFFFFFD, where its four bytes would run past the top.
  for (uint32_t base : {0xFFFFFFFEu, 0xFFFFFFFCu - kRootPortMap + 1}) {
    machine_->trace().Clear();
    EXPECT_EQ(GetRootPortFunction(base, 0), 7) << std::hex << base;
    EXPECT_EQ(machine_->trace().Total(), 0u) << std::hex << base;
  }
  machine_->trace().Clear();
  // 0xFFFFFBF8 + 0x404 is 0xFFFFFFFC, the last address where a 32-bit read fits.
  GetRootPortFunction(0xFFFFFFFCu - kRootPortMap, 0);
  EXPECT_EQ(CountMmioReads(32, 0xFFFFFFFCu), 1u);
}

// --- LPC bridge bases ----------------------------------------------------------------

TEST_F(ChipsetServicesTest, BasesComeFromTheLpcBridgeThroughTheirWindows) {
  // The low bits are set on purpose, so that the results show them masked off: 0x1803 must come
  // back as 0x1800.
  machine_->LpcBridge()->Poke(sim::lpcbridge::AcpiBase, 16, 0x1803);
  machine_->LpcBridge()->Poke(sim::lpcbridge::GpioBase, 16, 0x0503);
  machine_->LpcBridge()->Poke(kRootComplexBase, 32, 0xFED1C001u);

  EXPECT_EQ(ReadAcpiIoBase(), 0x1800);
  EXPECT_EQ(ReadGpioBase(), 0x0500);
  EXPECT_EQ(ReadRootComplexBase(), 0xFED1C000u);

  const uint32_t window = config_.pciExpressBase;
  const uint32_t hostBar = config_.pciExpressBase | 1u;
  // The ACPI base takes a single read through the bootstrap window. The GPIO and root complex
  // bases go through the configuration window, and the host bridge's register is read again before
  // each of them, so its address is not kept between calls. Device 31 starts at 31 << 15 = 0xF8000
  // in the window.
  const std::vector<Access> expected = {
      {AccessKind::MmioRead, 16, kLpcAtBoot + sim::lpcbridge::AcpiBase, 0x1803, 0},
      {AccessKind::MmioRead, 32, bench::kHostBridgeWindowAtBoot, hostBar, 0},
      {AccessKind::MmioRead, 16, window + (31u << 15) + sim::lpcbridge::GpioBase, 0x0503, 0},
      {AccessKind::MmioRead, 32, bench::kHostBridgeWindowAtBoot, hostBar, 0},
      {AccessKind::MmioRead, 32, window + (31u << 15) + kRootComplexBase, 0xFED1C001u, 0},
  };
  EXPECT_EQ(machine_->trace().events(), expected);
}

TEST_F(ChipsetServicesTest, GpioBlockAnswersAtTheBaseTheLpcBridgeHolds) {
  auto* gpio = machine_->FindDevice<sim::GpioBlock>();
  ASSERT_NE(gpio, nullptr);
  gpio->Set(bench::ClockRequestGpio(2), 0x00000001u);
  EXPECT_EQ(IoRead32(static_cast<uint16_t>(ReadGpioBase() + bench::ClockRequestGpio(2))), 1u);
  // Moving the base moves the block with its contents: the value set earlier now answers at 0x0C00
  // plus the same offset, and the former port reads as all ones.
  machine_->LpcBridge()->Poke(sim::lpcbridge::GpioBase, 16, 0x0C01);
  EXPECT_EQ(IoRead32(0x0C00 + bench::ClockRequestGpio(2)), 1u);
  EXPECT_EQ(IoRead32(config_.gpioBase + bench::ClockRequestGpio(2)), 0xFFFFFFFFu) << "the old base no longer decodes";
}

}  // namespace

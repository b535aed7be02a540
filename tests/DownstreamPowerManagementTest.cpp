// The power-management walk below a root port: what gathering narrows and
// collects, what applying writes and in which order, how bridges are
// descended with temporary bus numbers, and where a bus visit ends early.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pcie/DownstreamPowerManagement.h"
#include "sim/Capabilities.h"
#include "sim/LaptopBoard.h"
#include "tests/CaseNames.h"
#include "tests/TestBench.h"

namespace {

// A walk's record and the mode the test runs it in.
struct WalkUnderTest : PmWalkContext {
  // The walk takes its mode as a separate argument, so a test sets it here once and passes w.Mode
  // next to the record itself.
  uint32_t Mode;
};

using bench::BusNumbers;
using bench::Cfg;
using bench::DeviceControl2;
using bench::kBusNumbers;
using bench::kDownstreamPcieCap;
using bench::kEcam;
using bench::kEndpointDeviceCapabilities;
using bench::kEndpointDeviceControl2;
using bench::kEndpointLinkCapabilities;
using bench::kEndpointLinkControl;
using bench::kL1ssCap;
using bench::kLtrCap;
using bench::kPortLinkCapabilities;
using bench::kPortLinkControl;
using bench::kUpstreamPcieCap;
using bench::L1ssControl1;
using bench::L1ssControl2;
using bench::LinkControl;
using bench::LtrMaxNoSnoopLatency;
using bench::LtrMaxSnoopLatency;
using bench::Read;
using bench::Write;
using sim::LaptopBoard;

// The three addresses are simulated RAM, 4 KiB apart, so an options record and short override
// tables can be stored together without overlapping. They also lie far above 0x100, below which
// some tests treat any memory read as one made through a zero table or options address.
constexpr uint32_t kOptions = 0x10001000u;
constexpr uint32_t kAspmTable = 0x10002000u;
constexpr uint32_t kLtrTable = 0x10003000u;

// The mask is given unshifted and applied to the value as well, so an oversized value cannot spill
// into neighbouring fields. With shift 12, mask 7 and value 5, bits 14:12 are cleared and 0x5000
// is put in their place. Peek and Poke are used rather than the walk's own access path.
void SetField(sim::PciFunction& f, uint16_t offset, unsigned shift, uint32_t mask, uint32_t value) {
  f.Poke(offset, 32, (f.Peek(offset, 32) & ~(mask << shift)) | ((value & mask) << shift));
}

// Fixture that builds one simulated laptop board per test and binds its machine for the code under
// test. A test usually calls Context for a port, places tables or options in RAM, then calls Run
// and inspects the returned record, the functions' registers and the trace. Tables must come after
// Context, because the Put helpers for them store the address and count in the record it returns.
class Walk : public ::testing::Test {
 protected:
  explicit Walk(const sim::LaptopBoardConfig& config = {}) : board_(sim::MakeLaptopBoard(config)) {
    sim::BindMachine(board_.machine.get());
  }
  // The destructor body runs before board_ is destroyed, so the binding is dropped while the
  // machine still exists.
  ~Walk() override { sim::BindMachine(nullptr); }

  sim::Machine& machine() { return *board_.machine; }

  // Inputs as the root-port programming hands them to the walk.
  WalkUnderTest Context(uint8_t port, uint32_t mode) {
    // Value-initialised, so a field not set below, such as the LTR value, the override table
    // addresses and the gathered L1 substates timings, starts at zero unless the test fills it in.
    WalkUnderTest w{};
    w.RootPortBase = Cfg(0, LaptopBoard::kRootPortDevice, board_.RootPortFunction(port));
    w.Mode = mode;
    w.RootPortCapOffset = kDownstreamPcieCap;
    w.RootPortL1ssOffset = kL1ssCap;
    w.Port.Options = kOptions;
    w.Port.L1SubstatesMode = 3;
    w.Port.PolicyRevision = 2;
    // Bit 0 stands for L0s and bit 1 for L1. Gathering only narrows this value, so it starts with
    // both states allowed; applying writes it as the ASPM Control field.
    w.Aspm = 3;
    // Starts as usable, and one function without Clock PM is enough to clear it.
    w.ClockRequestUsable = 1;
    return w;
  }

  // The port holds its recorded bus numbers as its own for the walk.
  EFI_STATUS Run(uint8_t port, WalkUnderTest& w) {
    // The root port's secondary bus is where the walk starts, and its subordinate bus is the
    // highest number the walk can hand to a bridge below. The trace is cleared last, so assertions
    // on it see only the walk's accesses.
    const auto [secondary, subordinate] = sim::LaptopTempBuses(port);
    sim::SetBusNumbers(*board_.rootPorts[port], 0, secondary, subordinate);
    machine().trace().Clear();
    return ConfigureDownstreamPowerManagement(w, w.Mode, secondary);
  }

  // Only the RAM contents change here: Context already points the record at kOptions. A test that
  // skips this call runs with whatever that RAM holds.
  void PutOptions(const sim::PortPmOptionsFields& options) {
    const auto bytes = sim::EncodePortPmOptions(options);
    machine().PokeRam(kOptions, bytes.data(), bytes.size());
  }
  // Stores the table and links it into the record, address and count together. The count field is
  // 8 bits wide, so a table of more than 255 entries would be recorded with a wrapped count.
  void PutAspmTable(PmWalkContext& w, const std::vector<sim::AspmOverrideFields>& entries) {
    const auto bytes = sim::EncodeAspmOverrideTable(entries);
    machine().PokeRam(kAspmTable, bytes.data(), bytes.size());
    w.Port.AspmOverrideTable = kAspmTable;
    w.Port.AspmOverrideCount = static_cast<uint8_t>(entries.size());
  }
  // An empty list still sets a nonzero table address with count 0. That differs from having no
  // table at all, where the address stays 0, and the LTR enable test runs both cases.
  void PutLtrTable(PmWalkContext& w, const std::vector<sim::LtrOverrideFields>& entries) {
    const auto bytes = sim::EncodeLtrOverrideTable(entries);
    if (!bytes.empty()) machine().PokeRam(kLtrTable, bytes.data(), bytes.size());
    w.Port.LtrOverrideTable = kLtrTable;
    w.Port.LtrOverrideCount = static_cast<uint8_t>(entries.size());
  }

  std::vector<sim::Access> Writes() { return bench::Writes(machine().trace()); }
  // Writes into one function's configuration space.
  std::vector<sim::Access> WritesToFunction(uint32_t function) {
    return bench::WritesToFunction(machine().trace(), function);
  }
  bool Touched(uint32_t from, uint32_t to) { return bench::Touched(machine().trace(), from, to); }
  // Looks at the start address of each memory read, with the upper bound excluded. A wider read
  // that begins below the range and runs into it is not counted.
  bool ReadRecordedMemory(uint32_t from, uint32_t to) {
    for (const auto& a : machine().trace().events()) {
      if (a.kind == sim::AccessKind::MemRead && a.address >= from && a.address < to) return true;
    }
    return false;
  }

  sim::LaptopBoard board_;
};

// --- SelectLowerLatency -------------------------------------------------------

TEST(SelectLowerLatency, KeepsTheLowerLatencyComparedExactly) {
  // Latencies are in the LTR encoding: bits 9:0 hold a value and bits 12:10 a scale of 2^(5 x
  // scale) ns. 0x0846 is 70 x 2^10 ns, about 72 us; 0x1003 is 3 x 2^20 ns, about 3.1 ms; 0x1464 is
  // 100 x 2^25 ns, about 3.4 s. Zero is treated differently on each side: as current it means that
  // nothing is known yet, as candidate it is the lowest latency. The scale 7 cases need more than
  // 32 bits, since 2^35 truncated to 32 bits would be 0.
  struct Case {
    const char* what;
    uint16_t current, candidate, expected;
  } cases[] = {
      {"no latency takes the candidate", 0x0000, 0x1003, 0x1003},
      {"no latency takes even a zero candidate, bit 15 included", 0x0000, 0x8000, 0x8000},
      {"value 0 at any scale denotes no latency", 0x1400, 0x0846, 0x0846},
      {"3.4 s loses to 3.1 ms", 0x1464, 0x1003, 0x1003},
      {"the lower current stays", 0x0846, 0x1003, 0x0846},
      {"equal latencies keep current and its bits", 0x0846, 0x8846, 0x0846},
      {"a zero-latency candidate replaces a real current", 0x0846, 0x8000, 0x8000},
      {"scale 7 beyond 32 bits: 1 x 2^35 ns beats 1023 x 2^30 ns", 0x1BFF, 0x1C01, 0x1C01},
      {"scale 7 beyond 32 bits: 1 x 2^35 ns stays against 1023 x 2^30 ns", 0x1C01, 0x1BFF, 0x1C01},
      {"top of the range", 0x1FFF, 0x1FFE, 0x1FFE},
  };
  for (const auto& c : cases) {
    uint16_t current = c.current;
    const uint16_t candidate = c.candidate;
    current = SelectLowerLatency(current, candidate);
    EXPECT_EQ(current, c.expected) << c.what;
  }
}

// --- gathering ------------------------------------------------------------------

struct LatencyCase {
  const char* what;
  // Latencies below are the 3-bit codes of the capability registers, not times. A larger code
  // means a longer latency, so codes can be compared directly.
  uint32_t mode;
  uint8_t rootL0sExit, rootL1Exit;
  uint8_t l0sExit, l1Exit;
  uint8_t l0sAcceptable, l1Acceptable;
  uint16_t expectedAspm;
};

// For each state the larger of the two exit codes is compared with what the function accepts, and
// a state above the limit loses its bit. In the second case L1 has max(3, 5) = 5 against 4, so bit
// 1 goes and 3 becomes 1. In the fourth, L0s has max(4, 1) = 4 against 3, so bit 0 goes and 2 is
// left. Each case sets all six fields, because the same board is used for every case and would
// otherwise keep the previous codes.
TEST_F(Walk, AutomaticGatheringLimitsAspmByTheWorseExitLatencyOfRootPortAndFunction) {
  const LatencyCase cases[] = {
      {"within limits", PmWalkGatherAuto, 1, 2, 2, 3, 3, 4, 3},
      {"function's L1 exit 5 over acceptable 4", PmWalkGatherAuto, 1, 3, 1, 5, 3, 4, 1},
      {"root port's L1 exit 5 over acceptable 4", PmWalkGatherAuto, 1, 5, 1, 1, 3, 4, 1},
      {"root port's L0s exit 4 over acceptable 3", PmWalkGatherAuto, 4, 2, 1, 3, 3, 4, 2},
      {"both over", PmWalkGatherAuto, 4, 6, 1, 1, 3, 4, 0},
      {"exit equal to acceptable is accepted", PmWalkGatherAuto, 3, 4, 3, 4, 3, 4, 3},
      {"forced gathering ignores latencies", PmWalkGatherForced, 4, 6, 1, 5, 3, 4, 3},
  };
  for (const auto& c : cases) {
    sim::PciFunction& root = *board_.rootPorts[sim::kWirelessPort];
    sim::PciFunction& wifi = *board_.wireless;
    // The exit latencies are in Link Capabilities, L0s in bits 14:12 and L1 in bits 17:15. The
    // acceptable ones are in Device Capabilities, at bits 8:6 and 11:9. Root port and endpoint
    // keep their PCI Express capability at different offsets, hence the separate constants.
    SetField(root, kPortLinkCapabilities, 12, 7, c.rootL0sExit);
    SetField(root, kPortLinkCapabilities, 15, 7, c.rootL1Exit);
    SetField(wifi, kEndpointLinkCapabilities, 12, 7, c.l0sExit);
    SetField(wifi, kEndpointLinkCapabilities, 15, 7, c.l1Exit);
    SetField(wifi, kEndpointDeviceCapabilities, 6, 7, c.l0sAcceptable);
    SetField(wifi, kEndpointDeviceCapabilities, 9, 7, c.l1Acceptable);
    WalkUnderTest w = Context(sim::kWirelessPort, c.mode);
    EXPECT_EQ(Run(sim::kWirelessPort, w), EFI_SUCCESS) << c.what;
    EXPECT_EQ(w.Aspm, c.expectedAspm) << c.what;
  }
}

// The capability reads of one gathering visit: Link Capabilities for Clock
// PM (32 bits) and ASPM Support (16), Device Capabilities for Role-Based
// Error Reporting (16, automatic only), then one latency check per ASPM
// state still held after the override rule: the root port's and the
// function's Link Capabilities and the function's Device Capabilities.
TEST_F(Walk, AutomaticGatheringChecksTheLatencyOfEachStateItStillHolds) {
  // The number of latency checks follows the bits left after the override, not the bits the
  // function reports. Support 3 with an override of 1 leaves only L0s and therefore one check,
  // while support 2 with an override of 3 gives two.
  struct Case {
    const char* what;
    uint32_t mode;
    uint8_t aspmSupport;
    int aspmOverride;  // -1: no table
    int latencyChecks;
    uint16_t expectedAspm;
  } cases[] = {
      {"L0s and L1", PmWalkGatherAuto, 3, -1, 2, 3},
      {"L1 only", PmWalkGatherAuto, 2, -1, 1, 2},
      {"L0s only", PmWalkGatherAuto, 1, -1, 1, 1},
      {"no ASPM", PmWalkGatherAuto, 0, -1, 0, 0},
      {"an entry leaving L0s only", PmWalkGatherAuto, 3, 1, 1, 1},
      {"an entry adding L0s to L1", PmWalkGatherAuto, 2, 3, 2, 3},
      {"forced gathering checks nothing", PmWalkGatherForced, 3, -1, 0, 3},
  };
  const uint32_t f = Cfg(1, 0, 0);
  const uint32_t portLinkCapabilities =
      Cfg(0, LaptopBoard::kRootPortDevice, board_.RootPortFunction(sim::kWirelessPort), kPortLinkCapabilities);
  // Turns a read into a label that carries its width, or into an empty string when the address is
  // none of the three registers. The width matters, because Link Capabilities is read once with 32
  // bits and once with 16 for different fields.
  auto name = [&](const sim::Access& a) -> std::string {
    const std::string width = "read" + std::to_string(a.width) + " ";
    if (a.address == portLinkCapabilities) return width + "port LnkCap";
    if (a.address == f + kEndpointLinkCapabilities) return width + "LnkCap";
    if (a.address == f + kEndpointDeviceCapabilities) return width + "DevCap";
    return {};
  };
  const std::vector<std::string> latencyCheck = {"read32 port LnkCap", "read32 LnkCap", "read32 DevCap"};
  for (const auto& c : cases) {
    SetField(*board_.wireless, kEndpointLinkCapabilities, 10, 3, c.aspmSupport);
    WalkUnderTest w = Context(sim::kWirelessPort, c.mode);
    if (c.aspmOverride >= 0) {
      PutAspmTable(w, {{.aspmOverride = static_cast<uint16_t>(c.aspmOverride), .entryFlags = 1}});
    }
    EXPECT_EQ(Run(sim::kWirelessPort, w), EFI_SUCCESS) << c.what;
    EXPECT_EQ(w.Aspm, c.expectedAspm) << c.what;

    std::vector<std::string> expected = {"read32 LnkCap", "read16 LnkCap"};
    if (c.mode == PmWalkGatherAuto) expected.push_back("read16 DevCap");
    // Each check adds the same three reads in the same order. Automatic gathering with both states
    // held thus expects 3 + 2 x 3 = 9 labelled reads, and forced gathering only the first two.
    for (int i = 0; i < c.latencyChecks; ++i) expected.insert(expected.end(), latencyCheck.begin(), latencyCheck.end());
    std::vector<std::string> reads;
    for (const auto& a : machine().trace().events()) {
      if (a.kind != sim::AccessKind::MmioRead) continue;
      if (std::string n = name(a); !n.empty()) reads.push_back(n);
    }
    EXPECT_EQ(reads, expected) << c.what;
  }
}

// ASPM stays at 3 only if each endpoint is compared with the root port and itself. Had a switch
// port's code 7 entered the comparison, it would exceed the endpoints' limits of 4 and 3 and both
// bits would be lost.
TEST_F(Walk, AnIntermediateBridgesExitLatencyIsNeverConsulted) {
  // Switch ports with the worst exit latency, acceptable to themselves;
  // the endpoints below accept L1 code 4 and L0s code 3.
  for (sim::PciFunction* port : {board_.switchUpstream, board_.switchDownstream[0], board_.switchDownstream[1]}) {
    // The upstream port of a switch has its PCI Express capability at the offset used for
    // endpoints, its downstream ports at the one used for root ports. The wrong constant would
    // change unrelated registers and leave the latencies as they were.
    const uint16_t cap = port == board_.switchUpstream ? kUpstreamPcieCap : kDownstreamPcieCap;
    SetField(*port, cap + sim::pcie::LinkCapabilities, 12, 7, 7);
    SetField(*port, cap + sim::pcie::LinkCapabilities, 15, 7, 7);
  }
  WalkUnderTest w = Context(sim::kDockPort, PmWalkGatherAuto);
  EXPECT_EQ(Run(sim::kDockPort, w), EFI_SUCCESS);
  EXPECT_EQ(w.Aspm, 3);
}

// The first run shows the function's own support of 2 narrowing the record. The second adds an
// entry with override 3 and ends at 3, so the override takes the place of the reported support and
// does not merely restrict it further.
TEST_F(Walk, AspmOverrideEntryReplacesSupportBeforeTheLatencyLimits) {
  SetField(*board_.wireless, kEndpointLinkCapabilities, 10, 3, 2);  // L1 only
  {
    WalkUnderTest w = Context(sim::kWirelessPort, PmWalkGatherAuto);
    EXPECT_EQ(Run(sim::kWirelessPort, w), EFI_SUCCESS);
    EXPECT_EQ(w.Aspm, 2);
  }
  WalkUnderTest w = Context(sim::kWirelessPort, PmWalkGatherAuto);
  PutAspmTable(w, {{.aspmOverride = 3, .entryFlags = 1}});
  EXPECT_EQ(Run(sim::kWirelessPort, w), EFI_SUCCESS);
  EXPECT_EQ(w.Aspm, 3);

  // Forced gathering neither applies the ASPM rule nor looks at error
  // reporting; the table's entry flags are still read by the L1 substates
  // rule, but never an AspmOverride.
  board_.wireless->Poke(kEndpointDeviceCapabilities, 32,
                        board_.wireless->Peek(kEndpointDeviceCapabilities, 32) & ~(1u << 15));
  // Bit 15 of Device Capabilities, Role-Based Error Reporting, was just cleared, so automatic
  // gathering would record the lack. Forced gathering must leave that flag at 0 and keep the
  // function's own support of 2 despite the entry's 3.
  WalkUnderTest forced = Context(sim::kWirelessPort, PmWalkGatherForced);
  PutAspmTable(forced, {{.aspmOverride = 3, .entryFlags = 1}});
  EXPECT_EQ(Run(sim::kWirelessPort, forced), EFI_SUCCESS);
  EXPECT_EQ(forced.Aspm, 2);
  EXPECT_EQ(forced.NoRoleBasedErrors, 0);
  // The range is the two bytes of the first entry's AspmOverride field. Checking the reads as well
  // as the result shows that the field is not fetched, rather than fetched and then ignored.
  EXPECT_FALSE(ReadRecordedMemory(kAspmTable + 0x08, kAspmTable + 0x0A));
}

// Both flags describe the whole hierarchy, so a single function among those below the port decides
// them. The error reporting flag is set only by automatic gathering, while the Clock PM flag is
// also lowered by forced gathering.
TEST_F(Walk, GatheringRecordsMissingClockPmAndRoleBasedErrorReporting) {
  // The dock's USB controller lacks Role-Based Error Reporting.
  WalkUnderTest automatic = Context(sim::kDockPort, PmWalkGatherAuto);
  Run(sim::kDockPort, automatic);
  EXPECT_EQ(automatic.NoRoleBasedErrors, 1);
  EXPECT_EQ(automatic.ClockRequestUsable, 1);

  WalkUnderTest forced = Context(sim::kDockPort, PmWalkGatherForced);
  Run(sim::kDockPort, forced);
  EXPECT_EQ(forced.NoRoleBasedErrors, 0);

  // Bit 18 is Clock Power Management in Link Capabilities. Clearing it in the Ethernet controller
  // alone makes the whole hierarchy's clock request unusable.
  SetField(*board_.dockEndpoints[0], kEndpointLinkCapabilities, 18, 1, 0);
  WalkUnderTest noClockPm = Context(sim::kDockPort, PmWalkGatherForced);
  Run(sim::kDockPort, noClockPm);
  EXPECT_EQ(noClockPm.ClockRequestUsable, 0);
}

// Common mode restore time and T_POWER_ON are maximised independently, but scale and value of
// T_POWER_ON move as a pair. Scales 0, 1 and 2 mean 2, 10 and 100 us per unit and 3 is reserved.
// Stored 1/5 is 50 us and loses to 0/31 at 62 us; 0/25 against 1/5 is a tie at 50 us. The last
// case, 100 us against 90 us, would go wrong if only the raw values 1 and 9 were compared.
TEST_F(Walk, GatheringKeepsTheLongestL1SubstatesTiming) {
  struct Case {
    const char* what;
    uint32_t storedCmrt, storedScale, storedValue;
    uint8_t cmrt, scale, value;
    uint32_t expectedCmrt, expectedScale, expectedValue;
  } cases[] = {
      {"62 us replaces 50 us", 40, 1, 5, 60, 0, 31, 60, 0, 31},
      {"a tie keeps the stored pair", 80, 0, 25, 60, 1, 5, 80, 0, 25},
      {"scale 3 never replaces", 0, 0, 1, 0, 3, 31, 0, 0, 1},
      {"a stored scale 3 counts as no time", 0, 3, 31, 0, 0, 1, 0, 0, 1},
      {"100 us stays against 90 us", 0, 2, 1, 0, 1, 9, 0, 2, 1},
  };
  for (const auto& c : cases) {
    sim::PciFunction& wifi = *board_.wireless;
    // The low five bits, 0x1F, report every substate and the Supported bit, so that only the
    // timing decides the result. Restore time goes to bits 15:8, the T_POWER_ON scale to bits
    // 17:16 and its value to bits 23:19.
    wifi.Poke(kL1ssCap + sim::l1ss::Capabilities, 32,
              0x1F | (uint32_t{c.cmrt} << 8) | (uint32_t{c.scale} << 16) | (uint32_t{c.value} << 19));
    WalkUnderTest w = Context(sim::kWirelessPort, PmWalkGatherAuto);
    w.CommonModeRestoreTime = c.storedCmrt;
    w.TPowerOnScale = c.storedScale;
    w.TPowerOnValue = c.storedValue;
    Run(sim::kWirelessPort, w);
    EXPECT_EQ(w.L1ssUsable, 1) << c.what;
    EXPECT_EQ(w.CommonModeRestoreTime, c.expectedCmrt) << c.what;
    EXPECT_EQ(w.TPowerOnScale, c.expectedScale) << c.what;
    EXPECT_EQ(w.TPowerOnValue, c.expectedValue) << c.what;
  }
}

// Each row after the first takes away one condition. The root port value 0x17 lacks bit 3, ASPM
// L1.1, and the function value 0x0F lacks bit 4, the Supported bit. With the entry's mask of 0x0F
// the function is tested as 0x0F & 0x0F == 0x0F and passes.
TEST_F(Walk, L1SubstatesNeedBothEndsAndAPolicy) {
  struct Case {
    const char* what;
    uint32_t rootCaps, functionCaps, mode;
    uint16_t rootOffset;
    uint32_t requiredMask;  // 0: default
    uint8_t expectedUsable;
  } cases[] = {
      {"all present", 0x1F, 0x1F, 3, kL1ssCap, 0, 1},
      {"no policy", 0x1F, 0x1F, 0, kL1ssCap, 0, 0},
      {"root port lacks ASPM L1.1", 0x17, 0x1F, 3, kL1ssCap, 0, 0},
      {"root port without the capability", 0x1F, 0x1F, 3, 0, 0, 0},
      {"function lacks the Supported bit", 0x1F, 0x0F, 3, kL1ssCap, 0, 0},
      {"an entry's mask without bit 4 accepts it", 0x1F, 0x0F, 3, kL1ssCap, 0x0F, 1},
  };
  for (const auto& c : cases) {
    board_.rootPorts[sim::kWirelessPort]->Poke(kL1ssCap + sim::l1ss::Capabilities, 32, c.rootCaps);
    // Gives the function a restore time of 50 us. Its arrival in the record shows that the
    // function's timing was gathered, and a rejected case must leave the time at 0 as well as the
    // usable flag.
    board_.wireless->Poke(kL1ssCap + sim::l1ss::Capabilities, 32, c.functionCaps | (50u << 8));
    WalkUnderTest w = Context(sim::kWirelessPort, PmWalkGatherAuto);
    w.Port.L1SubstatesMode = c.mode;
    w.RootPortL1ssOffset = c.rootOffset;
    if (c.requiredMask != 0) {
      // In these tables, entry flag 2 makes an entry count for the L1 substates mask, while flag 1
      // makes it count for the ASPM override.
      PutAspmTable(w, {{.vendorId = 0x1C2E, .deviceId = 0x0101, .entryFlags = 2, .l1ssCapMask = c.requiredMask}});
    }
    Run(sim::kWirelessPort, w);
    EXPECT_EQ(w.L1ssUsable, c.expectedUsable) << c.what;
    EXPECT_EQ(w.CommonModeRestoreTime, c.expectedUsable ? 50u : 0u) << c.what;
  }
}

class SeriesAWalk : public Walk {
 protected:
  SeriesAWalk() : Walk({.seriesB = false}) {}
};

// The context still names an L1 substates offset and a policy, so it is the chipset series alone
// that must keep the walk away. The two ranges start at the end of conventional configuration
// space and run to the end of each function's 4 KiB.
TEST_F(SeriesAWalk, GatheringReadsNoL1SubstatesCapability) {
  WalkUnderTest w = Context(sim::kWirelessPort, PmWalkGatherAuto);
  EXPECT_EQ(Run(sim::kWirelessPort, w), EFI_SUCCESS);
  EXPECT_EQ(w.L1ssUsable, 0);
  // No extended configuration space is touched, in the root port or below.
  EXPECT_FALSE(Touched(Cfg(1, 0, 0, sim::pci::ConventionalConfigSize), Cfg(1, 0, 0, 0x1000)));
  EXPECT_FALSE(Touched(w.RootPortBase + sim::pci::ConventionalConfigSize, w.RootPortBase + 0x1000));
}

// The low half of the value is the snoop latency and the high half the no-snoop one, each taken
// only when bit 15 of the entry's half is set. In the first case 0x8846 and 0x9003 combine to
// 0x90038846. In the third, the stored 0x8801 is 1 x 2^10 ns, about 1 us, and stays in both halves
// against the entry's 72 us.
TEST_F(Walk, LtrOverrideEntryNarrowsTheHierarchysLatency) {
  struct Case {
    const char* what;
    uint32_t ltrBefore;
    sim::LtrOverrideFields entry;
    uint32_t expected;
  } cases[] = {
      {"both halves taken from nothing",
       0,
       {.vendorId = 0x1C2E, .snoopLatency = 0x8846, .noSnoopLatency = 0x9003},
       0x90038846},
      {"snoop without bit 15 is left alone",
       0,
       {.vendorId = 0x1C2E, .snoopLatency = 0x0846, .noSnoopLatency = 0x9003},
       0x90030000},
      {"a lower latency already gathered stays",
       0x88018801,
       {.vendorId = 0x1C2E, .snoopLatency = 0x8846, .noSnoopLatency = 0x8846},
       0x88018801},
      {"vendor 0xFFFF matches nothing", 0, {.vendorId = 0xFFFF, .snoopLatency = 0x8846}, 0},
      {"another device", 0, {.vendorId = 0x1C2E, .deviceId = 0x0999, .snoopLatency = 0x8846}, 0},
  };
  for (const auto& c : cases) {
    WalkUnderTest w = Context(sim::kWirelessPort, PmWalkGatherForced);
    w.LtrValue = c.ltrBefore;
    PutLtrTable(w, {c.entry});
    Run(sim::kWirelessPort, w);
    EXPECT_EQ(w.LtrValue, c.expected) << c.what;
  }
  // No table, whatever the count: nothing is read.
  WalkUnderTest w = Context(sim::kWirelessPort, PmWalkGatherForced);
  // A count without an address is the trap here: a walk that trusted the count would read entries
  // from address 0 upwards, which the check on the first 0x100 bytes would catch.
  w.Port.LtrOverrideCount = 4;
  Run(sim::kWirelessPort, w);
  EXPECT_EQ(w.LtrValue, 0u);
  EXPECT_FALSE(ReadRecordedMemory(0, 0x100));
}

// The written value packs subordinate, secondary and primary bus from the high byte down, so
// 0x00060403 is 3/4/6. The second downstream port can be given bus 5 again because the first has
// already lost it. Mode 7 is none of the named modes and must still number and clear the bridges
// in the same way.
TEST_F(Walk, GatheringWritesNothingButTemporaryBridgeNumbers) {
  for (uint32_t mode : {uint32_t{PmWalkGatherAuto}, uint32_t{PmWalkGatherForced}, uint32_t{7}}) {
    WalkUnderTest w = Context(sim::kDockPort, mode);
    EXPECT_EQ(Run(sim::kDockPort, w), EFI_SUCCESS);
    // Pre-order: each bridge is given primary/secondary/subordinate just
    // before the walk goes below it, and loses them right after.
    EXPECT_EQ(Writes(), (std::vector<sim::Access>{
                            Write(32, BusNumbers(Cfg(3, 0, 0)), 0x00060403),
                            Write(32, BusNumbers(Cfg(4, 0, 0)), 0x00060504),
                            Write(32, BusNumbers(Cfg(4, 0, 0)), 0x00000000),
                            Write(32, BusNumbers(Cfg(4, 1, 0)), 0x00060504),
                            Write(32, BusNumbers(Cfg(4, 1, 0)), 0x00000000),
                            Write(32, BusNumbers(Cfg(3, 0, 0)), 0x00000000),
                        }))
        << "mode " << mode;
  }
}

// The Ethernet controller reports no ASPM and the LTR entry offers a latency, so any gathering
// would show up as Aspm 0 or LtrValue 0x8846. Both must keep their starting values although the
// endpoints are visited.
TEST_F(Walk, AnyOtherModeVisitsAndDescendsButGathersNothing) {
  SetField(*board_.dockEndpoints[0], kEndpointLinkCapabilities, 10, 3, 0);
  WalkUnderTest w = Context(sim::kDockPort, 3);
  PutLtrTable(w, {{.vendorId = 0x1C2E, .snoopLatency = 0x8846}});
  EXPECT_EQ(Run(sim::kDockPort, w), EFI_SUCCESS);
  EXPECT_EQ(w.Aspm, 3);
  EXPECT_EQ(w.LtrValue, 0u);
  EXPECT_TRUE(Touched(Cfg(5, 0, 0), Cfg(5, 0, 0, 0x1000)));  // the endpoints were reached
}

// --- applying -------------------------------------------------------------------

TEST_F(Walk, ApplyingProgramsEachFunctionInOrder) {
  PutOptions({.flags = 3});
  WalkUnderTest w = Context(sim::kWirelessPort, PmWalkApply);
  w.L1ssUsable = 1;
  w.Port.L1SubstatesMode = 1;
  w.TPowerOnValue = 6;
  w.TPowerOnScale = 1;
  // The low half, 0x0846, is meant for Max Snoop Latency and the high half, 0x1003, for Max
  // No-Snoop Latency, as the two separate 16-bit writes below show.
  w.LtrValue = 0x10030846;
  ASSERT_EQ(Run(sim::kWirelessPort, w), EFI_SUCCESS);
  const uint32_t f = Cfg(1, 0, 0);
  EXPECT_EQ(WritesToFunction(f), (std::vector<sim::Access>{
                                     Write(32, L1ssControl2(f), 0x00000030),                  // T_POWER_ON value
                                     Write(32, L1ssControl2(f), 0x00000031),                  // T_POWER_ON scale
                                     Write(32, L1ssControl1(f), 0x40A00000),                  // LTR_L1.2 threshold
                                     Write(32, L1ssControl1(f), 0x40A0000E),                  // enables of mode 1
                                     Write(16, LinkControl(f, kUpstreamPcieCap), 0x0003),     // ASPM Control
                                     Write(16, DeviceControl2(f, kUpstreamPcieCap), 0x0400),  // LTR Mechanism Enable
                                     Write(16, LtrMaxSnoopLatency(f), 0x0846),                // Max Snoop Latency
                                     Write(16, LtrMaxNoSnoopLatency(f), 0x1003),              // Max No-Snoop Latency
                                     Write(16, DeviceControl2(f, kUpstreamPcieCap), 0x6400),  // OBFF by WAKE#
                                 }));
  EXPECT_EQ(board_.wireless->Peek(kL1ssCap + sim::l1ss::Control1, 32), 0x40A0000Eu);
  EXPECT_EQ(board_.wireless->Peek(kEndpointDeviceControl2, 16), 0x6400u);
}

// The same programming on a function whose registers start with every bit
// set: each step keeps all bits it does not own (the test above starts them
// clear, so together each kept bit is seen set and clear).
TEST_F(Walk, ApplyingKeepsEveryBitItDoesNotOwn) {
  sim::PciFunction& wifi = *board_.wireless;
  wifi.Poke(kL1ssCap + sim::l1ss::Control1, 32, 0xFFFFFFFF);
  wifi.Poke(kL1ssCap + sim::l1ss::Control2, 32, 0xFFFFFFFF);
  wifi.Poke(kEndpointLinkControl, 16, 0xFFFF);
  wifi.Poke(kEndpointDeviceControl2, 16, 0xFFFF);
  // One 32-bit poke presets both 16-bit latency registers, as the no-snoop register directly
  // follows the snoop register.
  wifi.Poke(kLtrCap + sim::ltr::MaxSnoopLatency, 32, 0xFFFFFFFF);
  PutOptions({.flags = 3});
  WalkUnderTest w = Context(sim::kWirelessPort, PmWalkApply);
  w.L1ssUsable = 1;
  w.Port.L1SubstatesMode = 1;
  w.TPowerOnValue = 6;
  w.TPowerOnScale = 1;
  w.LtrValue = 0x10030846;
  // With only L0s allowed, bit 1 of Link Control has to be cleared from its preset 1, which a
  // plain OR would miss.
  w.Aspm = 1;
  ASSERT_EQ(Run(sim::kWirelessPort, w), EFI_SUCCESS);
  const uint32_t f = Cfg(1, 0, 0);
  EXPECT_EQ(WritesToFunction(f), (std::vector<sim::Access>{
                                     Write(32, L1ssControl2(f), 0xFFFFFF37),                  // T_POWER_ON value
                                     Write(32, L1ssControl2(f), 0xFFFFFF35),                  // T_POWER_ON scale
                                     Write(32, L1ssControl1(f), 0x5CA0FFFF),                  // LTR_L1.2 threshold
                                     Write(32, L1ssControl1(f), 0x5CA0FFEE),                  // enables of mode 1
                                     Write(16, LinkControl(f, kUpstreamPcieCap), 0xFFFD),     // ASPM Control L0s only
                                     Write(16, DeviceControl2(f, kUpstreamPcieCap), 0xFFFF),  // LTR Mechanism Enable
                                     Write(16, LtrMaxSnoopLatency(f), 0xE846),                // Max Snoop Latency
                                     Write(16, LtrMaxNoSnoopLatency(f), 0xF003),              // Max No-Snoop Latency
                                     Write(16, DeviceControl2(f, kUpstreamPcieCap), 0xFFFF),  // OBFF by WAKE#
                                 }));
}

// The two endpoints appear under the same address, since each downstream port in turn is given bus
// 5. The address list therefore proves the order but not which device was written, and the loop at
// the end checks the functions themselves for the value 2.
TEST_F(Walk, ApplyingReachesEveryFunctionABridgeBeforeThoseBelowIt) {
  WalkUnderTest w = Context(sim::kDockPort, PmWalkApply);
  w.Aspm = 2;
  ASSERT_EQ(Run(sim::kDockPort, w), EFI_SUCCESS);
  std::vector<uint32_t> linkControls;
  for (const auto& a : Writes()) {
    // The low 12 bits of a configuration address are the register offset. Requiring a 16-bit width
    // as well keeps the 32-bit bus number writes out of the list.
    const uint32_t offset = a.address & 0xFFF;
    if (a.width == 16 && (offset == kPortLinkControl || offset == kEndpointLinkControl)) {
      linkControls.push_back(a.address);
    }
  }
  EXPECT_EQ(linkControls, (std::vector<uint32_t>{
                              LinkControl(Cfg(3, 0, 0), kUpstreamPcieCap),  // switch upstream port
                              LinkControl(Cfg(4, 0, 0)),                    // downstream port 0
                              LinkControl(Cfg(5, 0, 0), kUpstreamPcieCap),  // Ethernet
                              LinkControl(Cfg(4, 1, 0)),                    // downstream port 1
                              LinkControl(Cfg(5, 0, 0), kUpstreamPcieCap),  // USB
                          }));
  for (sim::PciFunction* f : {board_.switchUpstream, board_.switchDownstream[0], board_.switchDownstream[1],
                              board_.dockEndpoints[0], board_.dockEndpoints[1]}) {
    const uint16_t cap = sim::IsDownstreamPort(*sim::FindPortType(*f)) ? kDownstreamPcieCap : kUpstreamPcieCap;
    EXPECT_EQ(f->Peek(cap + sim::pcie::LinkControl, 16) & 3, 2u) << f->name;
  }
}

// An entry that names the function withholds LTR Mechanism Enable, even when it is the last of
// three, so the search must cover the whole table. Without such an entry, bit 0 of the options
// flags decides.
TEST_F(Walk, LtrMechanismEnableFollowsTheOverrideTable) {
  const sim::LtrOverrideFields wifi{.vendorId = 0x1C2E, .deviceId = 0x0101};
  const sim::LtrOverrideFields other{.vendorId = 0x1C2E, .deviceId = 0x0999};
  struct Case {
    const char* what;
    uint8_t flags;
    bool table;
    std::vector<sim::LtrOverrideFields> entries;
    bool enabled;
  } cases[] = {
      {"no table", 1, false, {}, true},
      {"LtrEnable clear", 0, false, {}, false},
      {"one entry naming the function", 1, true, {wifi}, false},
      {"one entry naming another", 1, true, {other}, true},
      {"a table with no entries", 1, true, {}, true},
      {"three entries, the last naming the function", 1, true, {other, other, wifi}, false},
      {"three entries naming others", 1, true, {other, other, other}, true},
  };
  for (const auto& c : cases) {
    // The board is shared by the cases, so an enable bit set by one would survive into the next
    // and hide a missing write or break a disabled case.
    board_.wireless->Poke(kEndpointDeviceControl2, 16, 0);
    PutOptions({.flags = c.flags});
    WalkUnderTest w = Context(sim::kWirelessPort, PmWalkApply);
    if (c.table) PutLtrTable(w, c.entries);
    Run(sim::kWirelessPort, w);
    EXPECT_EQ((board_.wireless->Peek(kEndpointDeviceControl2, 16) & 0x0400) != 0, c.enabled) << c.what;
    // The maximum latencies are written either way.
    bool latencyWritten = false;
    for (const auto& a : Writes()) latencyWritten |= a.address == LtrMaxSnoopLatency(Cfg(1, 0, 0));
    EXPECT_TRUE(latencyWritten) << c.what;
  }
}

struct DefaultLatencyCase {
  const char* what;
  // Without a value the board's series decides the LPC device ID. A value replaces it, which is
  // how a chipset that belongs to neither series is built.
  std::optional<uint16_t> lpcDeviceId;
  bool seriesB;
  uint8_t revision;
  bool options;
  uint32_t ltrValue;
  uint16_t snoopWritten, noSnoopWritten;  // bits 15:13 of the register are 101b unless preset says otherwise
  uint32_t preset = 0xA000A000u;          // both latency registers before the walk
};

// GoogleTest finds this overload by name and prints the case's text in its output instead of the
// raw bytes of the structure.
void PrintTo(const DefaultLatencyCase& c, std::ostream* os) { *os << c.what; }

class DefaultLatency : public ::testing::TestWithParam<DefaultLatencyCase> {};

// A gathered half that is lower replaces the default, and the result is merged with the register's
// bits 15:13. Series A defaults to 0x0846 and series B to 0x1003, so a preset of 0xA000 gives
// 0xA846 or 0xB003. From revision 7 on, the recorded 0x1001 and 0x1002 are used instead and give
// 0xB001 and 0xB002. A gathered 0x8832 written over a zero register stays 0x8832, because its own
// bit 15 is carried along.
TEST_P(DefaultLatency, MaximumLatenciesFallBackToTheSeriesOrRecordedDefaults) {
  const auto& c = GetParam();
  sim::LaptopBoard board = sim::MakeLaptopBoard({.seriesB = c.seriesB, .lpcDeviceId = c.lpcDeviceId});
  sim::BindMachine(board.machine.get());
  const auto options = sim::EncodePortPmOptions({.maxSnoopLatency = 0x1001, .maxNoSnoopLatency = 0x1002});
  board.machine->PokeRam(kOptions, options.data(), options.size());
  board.wireless->Poke(kLtrCap + sim::ltr::MaxSnoopLatency, 32, c.preset);  // reserved bits kept
  sim::SetBusNumbers(*board.rootPorts[0], 0, 1, 1);
  WalkUnderTest w{};
  w.RootPortBase = Cfg(0, 28, 0);
  w.RootPortCapOffset = kDownstreamPcieCap;
  w.Mode = PmWalkApply;
  w.Port.PolicyRevision = c.revision;
  // A zero address means that there is no options record. The RAM at kOptions is filled in either
  // way, so a walk that used it regardless would show the recorded maxima instead of the series
  // defaults.
  w.Port.Options = c.options ? kOptions : 0;
  w.LtrValue = c.ltrValue;
  board.machine->trace().Clear();
  ConfigureDownstreamPowerManagement(w, w.Mode, 1);
  std::vector<sim::Access> latencyWrites;
  for (const auto& a : board.machine->trace().events()) {
    if (a.kind == sim::AccessKind::MmioWrite &&
        (a.address == LtrMaxSnoopLatency(Cfg(1, 0, 0)) || a.address == LtrMaxNoSnoopLatency(Cfg(1, 0, 0)))) {
      latencyWrites.push_back(a);
    }
  }
  EXPECT_EQ(latencyWrites, (std::vector<sim::Access>{Write(16, LtrMaxSnoopLatency(Cfg(1, 0, 0)), c.snoopWritten),
                                                     Write(16, LtrMaxNoSnoopLatency(Cfg(1, 0, 0)), c.noSnoopWritten)}));
  // Nothing is read through a zero Options address.
  for (const auto& a : board.machine->trace().events()) {
    EXPECT_FALSE(a.kind == sim::AccessKind::MemRead && a.address < 0x100);
  }
  // The board is local to the test, so the machine has to be unbound before it goes out of scope.
  // The checks above are EXPECTs, which do not return early and so let control reach this line.
  sim::BindMachine(nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Walk, DefaultLatency,
    ::testing::Values(
        DefaultLatencyCase{"series A below revision 7", std::nullopt, false, 6, true, 0, 0xA846, 0xA846},
        DefaultLatencyCase{"series B below revision 7", std::nullopt, true, 6, true, 0, 0xB003, 0xB003},
        DefaultLatencyCase{"neither series", uint16_t{0x1C2E}, true, 6, true, 0, 0xA000, 0xA000},
        DefaultLatencyCase{"revision 7 takes the recorded maxima", std::nullopt, true, 7, true, 0, 0xB001, 0xB002},
        // An absent options record leaves the series defaults in force.
        DefaultLatencyCase{"revision 7 without options", std::nullopt, true, 7, false, 0, 0xB003, 0xB003},
        // 50 us is below the 3.1 ms default; its bit 15 goes into the write.
        DefaultLatencyCase{"gathered snoop half below the default", std::nullopt, true, 6, true, 0x00008832, 0xA832,
                           0xB003},
        // Reserved bits 15:13 all clear, then all set: the written latency
        // carries no bit of its own there beyond bit 15 of an LTR encoding.
        DefaultLatencyCase{"series A, reserved bits clear", std::nullopt, false, 6, true, 0, 0x0846, 0x0846, 0},
        DefaultLatencyCase{"series B, reserved bits set", std::nullopt, true, 6, true, 0, 0xF003, 0xF003, 0xFFFFFFFFu},
        DefaultLatencyCase{"recorded maxima, reserved bits clear", std::nullopt, true, 7, true, 0, 0x1001, 0x1002, 0},
        DefaultLatencyCase{"recorded maxima, reserved bits set", std::nullopt, true, 7, true, 0, 0xF001, 0xF002,
                           0xFFFFFFFFu},
        DefaultLatencyCase{"gathered halves, reserved bits clear", std::nullopt, true, 6, true, 0x08018832, 0x8832,
                           0x0801, 0},
        DefaultLatencyCase{"gathered halves, reserved bits set", std::nullopt, true, 6, true, 0x08018832, 0xE832,
                           0xE801, 0xFFFFFFFFu}),
    bench::NameFromWhat());

// Options flag 2 asks for OBFF alone. The wireless card therefore ends at exactly 0x6000, the
// WAKE# setting in bits 14:13, with the LTR enable at bit 10 still clear.
TEST_F(Walk, ObffIsEnabledWhereWakeSignallingIsSupported) {
  PutOptions({.flags = 2});
  WalkUnderTest w = Context(sim::kDockPort, PmWalkApply);
  Run(sim::kDockPort, w);
  // No function of the dock reports OBFF by WAKE#.
  for (const auto& a : Writes()) EXPECT_NE(a.value & 0x6000, 0x6000u) << sim::FormatAccess(a);
  WalkUnderTest wifi = Context(sim::kWirelessPort, PmWalkApply);
  Run(sim::kWirelessPort, wifi);
  EXPECT_EQ(board_.wireless->Peek(kEndpointDeviceControl2, 16), 0x6000u);
}

// --- bus structure ------------------------------------------------------------------

TEST_F(Walk, MultiFunctionDeviceEndsTheBusAtItsAbsentFunction7) {
  WalkUnderTest w = Context(sim::kCardReaderPort, PmWalkApply);
  w.Aspm = 1;
  EXPECT_EQ(Run(sim::kCardReaderPort, w), EFI_NOT_FOUND);
  EXPECT_EQ(board_.cardReader[0]->Peek(kEndpointLinkControl, 16) & 3, 1u);
  EXPECT_EQ(board_.cardReader[1]->Peek(kEndpointLinkControl, 16) & 3, 1u);
  // Functions 2..7 were looked at, device 1 never.
  EXPECT_TRUE(Touched(Cfg(2, 0, 7), Cfg(2, 0, 7, sim::pci::ConventionalConfigSize)));
  // The range runs from device 1 function 0 to the end of device 31 function 7, so it covers
  // everything on the bus except device 0.
  EXPECT_FALSE(Touched(Cfg(2, 1, 0), Cfg(2, 31, 7, 0x1000)));
}

// The wireless card is revision 0x21. Every rule that names a revision
// applies exactly when it names that one; 0x00 is what a walk that never
// read the Revision ID would compare, 0x20 and 0x28 differ by one bit.
TEST_F(Walk, RulesNamingARevisionApplyOnlyToThatRevision) {
  struct Case {
    uint8_t revision;
    bool applies;
  } cases[] = {{0x21, true}, {0x00, false}, {0x20, false}, {0x28, false}, {0xFF, true}};
  board_.wireless->Poke(sim::pci::ClassRevision, 8, 0x21);
  // Without the Supported bit the card fails the default requirement. L1ssUsable can then become 1
  // only through the second entry's mask of 0x0F, that is, only when its revision matches.
  board_.wireless->Poke(kL1ssCap + sim::l1ss::Capabilities, 32, 0x0F | (50u << 8));  // no L1 PM Substates Supported bit
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "revision " << int{c.revision});
    // The two entries name the same function but carry different flags. Each rule has to find the
    // entry meant for it, so the first match on IDs alone would not do for the L1 substates mask.
    const std::vector<sim::AspmOverrideFields> aspmTable = {
        {.vendorId = 0x1C2E, .deviceId = 0x0101, .revisionId = c.revision, .aspmOverride = 1, .entryFlags = 1},
        {.vendorId = 0x1C2E, .deviceId = 0x0101, .revisionId = c.revision, .entryFlags = 2, .l1ssCapMask = 0x0F},
    };
    const std::vector<sim::LtrOverrideFields> ltrTable = {
        {.vendorId = 0x1C2E, .deviceId = 0x0101, .revisionId = c.revision, .snoopLatency = 0x8846}};
    WalkUnderTest gather = Context(sim::kWirelessPort, PmWalkGatherAuto);
    PutAspmTable(gather, aspmTable);
    PutLtrTable(gather, ltrTable);
    ASSERT_EQ(Run(sim::kWirelessPort, gather), EFI_SUCCESS);
    EXPECT_EQ(gather.Aspm, c.applies ? 1 : 3);             // ASPM rule
    EXPECT_EQ(gather.L1ssUsable, c.applies ? 1 : 0);       // L1 substates rule's mask
    EXPECT_EQ(gather.LtrValue, c.applies ? 0x8846u : 0u);  // LTR rule

    board_.wireless->Poke(kEndpointDeviceControl2, 16, 0);
    PutOptions({.flags = 1});
    WalkUnderTest apply = Context(sim::kWirelessPort, PmWalkApply);
    PutAspmTable(apply, aspmTable);
    PutLtrTable(apply, ltrTable);
    ASSERT_EQ(Run(sim::kWirelessPort, apply), EFI_SUCCESS);
    // A function the LTR table names is left without LTR Mechanism Enable.
    EXPECT_EQ(board_.wireless->Peek(kEndpointDeviceControl2, 16), c.applies ? 0x0000u : 0x0400u);
  }
}

// The wireless card is class 0x028000: Base Class 0x02 at 0x0B, Sub-Class
// 0x80 at 0x0A, Programming Interface 0x00 at 0x09; its Status register
// reads 0x1010 (Received Target Abort, Capabilities List), so the byte at
// 0x07 is 0x10. An ASPM entry naming a class applies exactly when it names
// the function's own Base Class and Sub-Class bytes.
TEST_F(Walk, AspmRuleNamingAClassAppliesOnlyToThatClass) {
  struct Case {
    const char* what;
    uint8_t baseClass, subClass;
    bool applies;
  } cases[] = {
      {"its Base Class and Sub-Class", 0x02, 0x80, true},
      {"its Base Class, any Sub-Class", 0x02, 0xFF, true},
      {"any Base Class, its Sub-Class", 0xFF, 0x80, true},
      {"the Status byte at 0x07 as Base Class", 0x10, 0xFF, false},
      {"its Sub-Class as Base Class", 0x80, 0xFF, false},
      {"its Base Class as Sub-Class", 0xFF, 0x02, false},
      {"its Programming Interface as Sub-Class", 0xFF, 0x00, false},
  };
  // The cases are built from this class code. If the board model gave the card another one, the
  // test stops here instead of failing with misleading results.
  ASSERT_EQ(board_.wireless->Peek(sim::pci::ClassRevision, 32) >> 8, 0x028000u);
  board_.wireless->Poke(sim::pci::Status, 16, 0x1010);
  for (const auto& c : cases) {
    WalkUnderTest w = Context(sim::kWirelessPort, PmWalkGatherAuto);
    PutAspmTable(w, {{.baseClass = c.baseClass, .subClass = c.subClass, .aspmOverride = 1, .entryFlags = 1}});
    ASSERT_EQ(Run(sim::kWirelessPort, w), EFI_SUCCESS) << c.what;
    EXPECT_EQ(w.Aspm, c.applies ? 1 : 3) << c.what;
  }
}

// A single-function device may answer at every function number (some
// decode only the device number); only function 0 is its own.
TEST_F(Walk, SingleFunctionDeviceIsVisitedAtFunction0Only) {
  sim::PcieFunctionConfig config;
  config.ltrCapability = true;
  config.l1PmSubstates = true;
  config.pcie.aspmSupport = 1;
  // The added function 1 is complete, with LTR, L1 substates and L0s-only ASPM, so it would take
  // part in gathering and applying if it were visited. Function 0 is left as a single-function
  // device, and that must keep the walk from probing further.
  machine().AddFunction(board_.rootPorts[sim::kWirelessPort],
                        sim::MakePcieEndpoint(0, 1, 0x1C2E, 0x0101, 0x028000, config));
  for (uint32_t mode : {uint32_t{PmWalkGatherAuto}, uint32_t{PmWalkGatherForced}, uint32_t{PmWalkApply}}) {
    WalkUnderTest w = Context(sim::kWirelessPort, mode);
    EXPECT_EQ(Run(sim::kWirelessPort, w), EFI_SUCCESS) << "mode " << mode;
    EXPECT_TRUE(Touched(Cfg(1, 0, 0), Cfg(1, 0, 0, 0x1000))) << "mode " << mode;
    EXPECT_FALSE(Touched(Cfg(1, 0, 1), Cfg(1, 0, 1, 0x1000))) << "mode " << mode;
  }
}

// A function 0 without a PCI Express capability stops the bus at once with EFI_NOT_FOUND, before
// any register is written and before device 1 is probed.
TEST_F(Walk, ConventionalFunctionAsDevice0EndsTheBus) {
  WalkUnderTest w = Context(sim::kLegacyPort, PmWalkApply);
  EXPECT_EQ(Run(sim::kLegacyPort, w), EFI_NOT_FOUND);
  EXPECT_FALSE(Touched(Cfg(7, 1, 0), Cfg(7, 1, 0, 0x1000)));
  EXPECT_TRUE(Writes().empty());
}

// The walk is called directly because Run would give the port its usual, wider range. With 3/3 the
// switch would need secondary bus 4, which is above the subordinate 3, so the walk returns
// EFI_OUT_OF_RESOURCES and leaves the bridge unnumbered.
TEST_F(Walk, BridgeWithoutNumbersNeedsRoomBelowTheRootPort) {
  sim::SetBusNumbers(*board_.rootPorts[sim::kDockPort], 0, 3, 3);
  WalkUnderTest w = Context(sim::kDockPort, PmWalkApply);
  machine().trace().Clear();
  EXPECT_EQ(ConfigureDownstreamPowerManagement(w, w.Mode, 3), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(board_.switchUpstream->Peek(kBusNumbers, 32), 0u);
  EXPECT_FALSE(Touched(Cfg(4, 0, 0), Cfg(6, 31, 7, 0x1000)));

  // With subordinate 5 the switch is given 3/4/5 and the buses below are visited.
  sim::SetBusNumbers(*board_.rootPorts[sim::kDockPort], 0, 3, 5);
  machine().trace().Clear();
  EXPECT_EQ(ConfigureDownstreamPowerManagement(w, w.Mode, 3), EFI_SUCCESS);
  // The bridge's own link is programmed before it receives 3/4/5, written as 0x00050403. The
  // numbers are taken away only after the buses below have been walked.
  EXPECT_EQ(WritesToFunction(Cfg(3, 0, 0)), (std::vector<sim::Access>{
                                                Write(16, LinkControl(Cfg(3, 0, 0), kUpstreamPcieCap), 0x0003),
                                                Write(32, BusNumbers(Cfg(3, 0, 0)), 0x00050403),
                                                Write(32, BusNumbers(Cfg(3, 0, 0)), 0x00000000),
                                            }));
  EXPECT_EQ(board_.switchUpstream->Peek(kBusNumbers, 32) & 0xFFFFFF, 0u);
  EXPECT_NE(board_.dockEndpoints[1]->Peek(kEndpointLinkControl, 16) & 3, 0u);
}

// Numbers found in a bridge belong to someone else: they are used to go below it and are neither
// rewritten nor cleared. Downstream port 1 is left without numbers here, so numbered and temporary
// bridges share one walk.
TEST_F(Walk, BridgeNumbersAlreadySetAreUsedAndKept) {
  sim::SetBusNumbers(*board_.switchUpstream, 3, 4, 6);
  sim::SetBusNumbers(*board_.switchDownstream[0], 4, 5, 5);
  WalkUnderTest w = Context(sim::kDockPort, PmWalkApply);
  Run(sim::kDockPort, w);
  EXPECT_EQ(board_.switchUpstream->Peek(kBusNumbers, 32), 0x00060403u);
  EXPECT_EQ(board_.switchDownstream[0]->Peek(kBusNumbers, 32), 0x00050504u);
  for (const auto& a : Writes()) {
    EXPECT_NE(a.address, BusNumbers(Cfg(3, 0, 0)));
    EXPECT_NE(a.address, BusNumbers(Cfg(4, 0, 0)));
  }
  EXPECT_EQ(board_.dockEndpoints[0]->Peek(kEndpointLinkControl, 16) & 3, 3u);

  // A bridge whose secondary bus is not above this bus is not descended.
  sim::SetBusNumbers(*board_.switchUpstream, 3, 3, 3);
  machine().trace().Clear();
  EXPECT_EQ(ConfigureDownstreamPowerManagement(w, w.Mode, 3), EFI_SUCCESS);
  EXPECT_FALSE(Touched(Cfg(4, 0, 0), Cfg(6, 31, 7, 0x1000)));
}

// Both downstream ports of the dock were left claiming bus 5. Entering it
// through each would walk it twice, and such a fan-out repeated level by
// level multiplies: the bus is entered once per walk.
TEST_F(Walk, ABusThatTwoNumberedBridgesClaimIsWalkedOnce) {
  sim::SetBusNumbers(*board_.switchUpstream, 3, 4, 6);
  sim::SetBusNumbers(*board_.switchDownstream[0], 4, 5, 5);
  sim::SetBusNumbers(*board_.switchDownstream[1], 4, 5, 5);
  for (uint32_t mode : {PmWalkGatherAuto, PmWalkApply}) {
    WalkUnderTest w = Context(sim::kDockPort, mode);
    EXPECT_EQ(Run(sim::kDockPort, w), EFI_SUCCESS);
    int probes = 0;
    for (const auto& a : machine().trace().events()) {
      // Counts 16-bit reads of the Vendor ID at bus 5, device 0, function 0. One visit makes two
      // of them, so a second entry through the other bridge would raise the count.
      probes += a.kind == sim::AccessKind::MmioRead && a.width == 16 && a.address == Cfg(5, 0, 0);
    }
    EXPECT_EQ(probes, 2) << "device probe and identity, once each; mode " << mode;
    EXPECT_EQ(board_.switchDownstream[1]->Peek(kBusNumbers, 32), 0x00050504u);
  }
}

// Each bus of this chain holds a numbered bridge (device 0, leading on) and
// two without numbers. Their temporary numbers collide with the numbered
// one, so each sends the walk into its subtree again: the entries of bus n
// double from bus to bus. The walk stops after 256 entries, the most a
// properly numbered hierarchy can need.
TEST_F(Walk, CollidingBusNumbersCannotMultiplyTheWalkBeyondItsEntryLimit) {
  sim::PciFunction* parent = board_.rootPorts[sim::kDockPort];
  parent->children.clear();
  sim::SetBusNumbers(*parent, 0, 1, 30);
  std::vector<sim::PciFunction*> unnumbered;
  for (uint8_t bus = 1; bus <= 10; ++bus) {
    sim::PciFunction* next = nullptr;
    for (uint8_t device = 0; device < 3; ++device) {
      auto& f = machine().AddFunction(parent, sim::MakeSwitchDownstreamPort(device, 0, 0x1AE0, 0x2001));
      if (device == 0) {
        sim::SetBusNumbers(f, bus, static_cast<uint8_t>(bus + 1), 30);
        next = &f;
      } else {
        unnumbered.push_back(&f);
      }
    }
    parent = next;
  }
  WalkUnderTest w = Context(sim::kDockPort, PmWalkGatherAuto);
  machine().trace().Clear();
  // Events are not stored for this long walk. The observer counts the probes as they happen
  // instead.
  machine().trace().set_record_events(false);
  uint64_t entries = 0;  // every completed scan of a bus probes device 31 once
  machine().trace().set_observer([&](const sim::Access& a) {
    // The mask drops the bus number from the configuration address, leaving device, function and
    // offset. The match is thus the Vendor ID of device 31 function 0 on whichever bus is being
    // scanned.
    entries += a.kind == sim::AccessKind::MmioRead && a.width == 16 && ((a.address - kEcam) & 0xFFFFF) == (31u << 15);
  });
  EXPECT_EQ(ConfigureDownstreamPowerManagement(w, w.Mode, 1), EFI_SUCCESS);
  // The observer holds a reference to the local counter, so it is removed before that counter goes
  // out of scope.
  machine().trace().set_observer(nullptr);
  EXPECT_EQ(entries, PmWalkBusEntryLimit);
  // Temporary numbers must be gone even when the limit cuts the walk short. The mask selects the
  // secondary and subordinate bytes and ignores the primary bus and the latency timer.
  for (sim::PciFunction* f : unnumbered) EXPECT_EQ(f->Peek(kBusNumbers, 32) & 0x00FFFF00u, 0u);
}

// An LTR capability placed at the last header position has its latency
// registers in the next function's space: it is left alone.
TEST_F(Walk, LtrCapabilityAtTheEndOfTheSpaceIsNotWritten) {
  sim::PciFunction& wireless = *board_.wireless;
  sim::SetExtendedCapabilityHeader(wireless, 0x100, sim::capid::AdvancedErrorReporting, 1, 0xFFC);
  sim::SetExtendedCapabilityHeader(wireless, 0xFFC, sim::capid::LatencyToleranceReporting, 1, 0);
  WalkUnderTest w = Context(sim::kWirelessPort, PmWalkApply);
  Run(sim::kWirelessPort, w);
  const uint8_t bus = sim::LaptopTempBuses(sim::kWirelessPort).first;
  EXPECT_FALSE(WritesToFunction(Cfg(bus, 0, 0)).empty());  // its Link Control still
  EXPECT_TRUE(WritesToFunction(Cfg(bus, 0, 1)).empty());
  for (const auto& a : WritesToFunction(Cfg(bus, 0, 0))) EXPECT_LT(a.address, Cfg(bus, 0, 0, 0xFFC));
}

// An early end below a bridge affects only that level: the bridge is still cleared on the way back
// and the caller sees EFI_SUCCESS. The same status is returned to the caller when the root port's
// own secondary bus ends early.
TEST_F(Walk, TemporaryNumbersAreClearedWhenALevelBelowEndsEarly) {
  // The USB controller loses its capability list: the level below
  // downstream port 1 ends with EFI_NOT_FOUND, which is not passed up.
  sim::SetCapabilitiesPointer(*board_.dockEndpoints[1], 0);
  WalkUnderTest w = Context(sim::kDockPort, PmWalkApply);
  EXPECT_EQ(Run(sim::kDockPort, w), EFI_SUCCESS);
  for (sim::PciFunction* bridge : {board_.switchUpstream, board_.switchDownstream[0], board_.switchDownstream[1]}) {
    EXPECT_EQ(bridge->Peek(kBusNumbers, 32), 0u) << bridge->name;
  }
}

// Host, ISA and other bridges share class 0x06 with PCI-to-PCI bridges but
// have a type 0 header: offset 0x18 is a memory BAR there.
TEST_F(Walk, OnlyAType1HeaderIsTreatedAsABridge) {
  struct Case {
    const char* what;
    uint32_t classCode;
    uint8_t layout;
    bool descended;
  } cases[] = {
      {"host bridge", 0x060000, sim::pci::HeaderLayoutEndpoint, false},
      {"ISA bridge", 0x060100, sim::pci::HeaderLayoutEndpoint, false},
      {"other bridge", 0x068000, sim::pci::HeaderLayoutEndpoint, false},
      {"PCI-to-PCI bridge", 0x060400, sim::pci::HeaderLayoutBridge, true},
  };
  for (const auto& c : cases) {
    for (uint32_t mode : {uint32_t{PmWalkGatherAuto}, uint32_t{PmWalkApply}}) {
      sim::LaptopBoard board = sim::MakeLaptopBoard();
      sim::BindMachine(board.machine.get());
      auto f = std::make_unique<sim::PciFunction>(0, 0, 0x1C2E, 0x0600, c.classCode, c.layout);
      sim::PcieFunctionConfig config;
      config.pcie.portType =
          c.layout == sim::pci::HeaderLayoutBridge ? sim::PortType::SwitchUpstream : sim::PortType::Endpoint;
      sim::AddTypicalCapabilities(*f, config);
      constexpr uint32_t kBar = 0xF7D00000u;
      // The upper 20 bits of this BAR are writable, as in a real memory BAR. Bus numbers 8/9/9,
      // that is 0x00090908, written here by mistake would turn it into 0x00090000, which the Peek
      // below would notice.
      if (c.layout == sim::pci::HeaderLayoutEndpoint) f->DefineRegister(0x18, 32, kBar, 0xFFFFF000u);
      sim::PciFunction& function = board.machine->AddFunction(board.rootPorts[sim::kEmptyPort], std::move(f));
      sim::SetBusNumbers(*board.rootPorts[sim::kEmptyPort], 0, 8, 9);
      WalkUnderTest w{};
      w.RootPortBase = Cfg(0, 28, board.RootPortFunction(sim::kEmptyPort));
      w.RootPortCapOffset = kDownstreamPcieCap;
      w.Mode = mode;
      w.Aspm = 3;
      board.machine->trace().Clear();
      EXPECT_EQ(ConfigureDownstreamPowerManagement(w, w.Mode, 8), EFI_SUCCESS) << c.what;
      unsigned busNumberWrites = 0;
      for (const auto& a : board.machine->trace().events()) {
        if (a.kind == sim::AccessKind::MmioWrite && a.address == BusNumbers(Cfg(8, 0, 0))) ++busNumberWrites;
      }
      // Two writes are the setting and the clearing of the temporary numbers. For a type 0 header
      // even a write that restored the old value would be counted as an error.
      EXPECT_EQ(busNumberWrites, c.descended ? 2u : 0u) << c.what;
      if (!c.descended) {
        EXPECT_EQ(function.Peek(0x18, 32), kBar) << c.what;
      }
      if (c.descended) {
        EXPECT_EQ(function.Peek(0x18, 32), 0u) << c.what;
      }
      sim::BindMachine(nullptr);
    }
  }
}

}  // namespace

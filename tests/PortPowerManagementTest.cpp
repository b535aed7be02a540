// Port power-management entries end to end on the laptop board: the root
// port's registers and sideband messages in order, the series-B-only steps,
// the gating of both walks, the LTR registers, and the bus numbers left
// behind on every path.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "sim/Capabilities.h"
#include "sim/LaptopBoard.h"
#include "tests/TestBench.h"

namespace {

using bench::BusNumbers;
using bench::Cfg;
using bench::DeviceControl2;
using bench::kBlock;
using bench::kBusNumbers;
using bench::kEndpointLinkControl;
using bench::kL1ssCap;
using bench::kPortDeviceControl2;
using bench::kPortLinkControl;
using bench::kRootPortFunctionMap;
using bench::kSidebandAddress;
using bench::kSidebandCommandStatus;
using bench::L1ssControl1;
using bench::L1ssControl2;
using bench::LinkControl;
using bench::RootPortAspmControl;
using bench::RootPortErrorControl;
using bench::RootPortLtrControl;
using bench::RootPortLtrValue;
using bench::RootPortPmControl;
using bench::Write;
using sim::LaptopBoard;

constexpr uint32_t kOptions = 0x10001000u;
constexpr uint32_t kLtrTable = 0x10003000u;

class PortPm : public bench::Bench {
 protected:
  explicit PortPm(const sim::LaptopBoardConfig& config = {}) : board_(sim::MakeLaptopBoard(config)) {
    config_ = board_.board;
    machine_ = std::move(board_.machine);
    sim::BindMachine(machine_.get());
  }

  uint32_t RootPort(uint8_t port) { return Cfg(0, LaptopBoard::kRootPortDevice, board_.RootPortFunction(port)); }
  sim::PciFunction& Root(uint8_t port) { return *board_.rootPorts[port]; }

  // A payload for the port with its recorded temporary buses.
  sim::PortPmPayloadFields Payload(uint8_t port) {
    sim::PortPmPayloadFields p;
    p.rootPortFunction = board_.RootPortFunction(port);
    std::tie(p.tempSecondaryBus, p.tempSubordinateBus) = sim::LaptopTempBuses(port);
    p.options = kOptions;
    p.policyRevision = 2;
    return p;
  }

  EFI_STATUS RunEntry(const sim::PortPmPayloadFields& payload, const sim::PortPmOptionsFields& options = {}) {
    const auto bytes = sim::EncodePortPmOptions(options);
    machine().PokeRam(kOptions, bytes.data(), bytes.size());
    sim::ScriptWriter(machine(), bench::kTable).PortPm(sim::EncodePortPmPayload(payload)).Write();
    machine().trace().Clear();
    return Invoke();
  }
  void PutLtrTable(sim::PortPmPayloadFields& p, const std::vector<sim::LtrOverrideFields>& entries) {
    const auto bytes = sim::EncodeLtrOverrideTable(entries);
    machine().PokeRam(kLtrTable, bytes.data(), bytes.size());
    p.ltrOverrideTable = kLtrTable;
    p.ltrOverrideCount = static_cast<uint8_t>(entries.size());
  }

  // Writes into the root port's configuration space, and the start of each
  // sideband message, in program order.
  std::vector<sim::Access> RootPortWritesAndMessages(uint8_t port) {
    const uint32_t root = RootPort(port);
    std::vector<sim::Access> out;
    for (const auto& a : bench::Writes(machine().trace())) {
      const bool keep = a.address == kSidebandCommandStatus
                            ? (a.value & 1) != 0
                            : a.address >= root && a.address < root + sim::pci::ExtendedConfigSize;
      if (keep) out.push_back(a);
    }
    return out;
  }
  std::vector<sim::Access> RootPortWritesTo(uint8_t port, uint16_t offset) {
    return bench::WritesTo(machine().trace(), RootPort(port) + offset);
  }
  bool Touched(uint32_t from, uint32_t to) { return bench::Touched(machine().trace(), from, to); }
  uint64_t IoReads() { return machine().trace().Count(sim::AccessKind::IoRead); }

  sim::LaptopBoard board_;
};

TEST_F(PortPm, SeriesBProgramsTheRootPortAroundBothWalksInOrder) {
  sim::PortPmPayloadFields p = Payload(sim::kWirelessPort);
  p.policyRevision = 7;
  p.l1SubstatesMode = 3;
  p.sidebandAdjustEnable = 1;
  p.sidebandAdjustBits21To20 = 1;
  p.sidebandAdjustBit14 = 1;
  PutLtrTable(p, {{.vendorId = 0x1C2E, .deviceId = 0x0101, .noSnoopLatency = 0x9003}});
  const sim::PortPmOptionsFields options{.flags = 7,
                                         .maxSnoopLatency = 0x1003,
                                         .maxNoSnoopLatency = 0x1003,
                                         .snoopLatencyMode = 1,
                                         .snoopLatencyScale = 2,
                                         .snoopLatencyValue = 0x46,
                                         .noSnoopLatencyMode = 2};
  ASSERT_EQ(RunEntry(p, options), EFI_SUCCESS);

  const uint32_t r = RootPort(sim::kWirelessPort);
  EXPECT_EQ(RootPortWritesAndMessages(sim::kWirelessPort),
            (std::vector<sim::Access>{
                Write(16, DeviceControl2(r), 0x0400),  // LTR Mechanism Enable
                Write(16, DeviceControl2(r), 0x6400),  // OBFF by WAKE#
                Write(32, BusNumbers(r), 0x00010100),  // temporary buses 1/1
                // gathering walk
                Write(32, RootPortLtrValue(r), 0x90038846),    // no-snoop gathered, snoop recorded
                Write(32, RootPortLtrControl(r), 0x00000007),  // both modes set, Flags bit 2
                Write(32, L1ssControl1(r), 0x00003C00),        // Common_Mode_Restore_Time 60 us
                Write(32, L1ssControl2(r), 0x00000031),        // T_POWER_ON 6 x 10 us
                Write(32, L1ssControl1(r), 0x40A03C00),        // LTR_L1.2 threshold
                Write(32, RootPortPmControl(r), 0x00000001),   // L1 substates with clock request
                Write(32, L1ssControl1(r), 0x40A03C0F),        // all four substates
                Write(16, kSidebandCommandStatus, 0x0401),     // sideband read
                Write(16, kSidebandCommandStatus, 0x0501),     // sideband write, bits 21:20
                Write(32, RootPortPmControl(r), 0x00000001),   // bit 17 cleared
                Write(32, RootPortPmControl(r), 0x20000001),   // bit 29 set
                Write(16, kSidebandCommandStatus, 0x0401),     // sideband read
                Write(16, kSidebandCommandStatus, 0x0501),     // sideband write, bit 14
                Write(16, LinkControl(r), 0x0003),             // ASPM L0s and L1
                Write(8, RootPortErrorControl(r), 0x00),       // every function reports role-based errors
                // applying walk
                Write(32, BusNumbers(r), 0x00000000),  // temporary buses removed
                Write(8, RootPortAspmControl(r), 0x08),
                Write(8, RootPortAspmControl(r), 0x0A),
            }));
  const auto& messages = machine().sideband().messages();
  ASSERT_EQ(messages.size(), 4u);
  const uint32_t data[] = {0x00000001, 0x00300001, 0x00300001, 0x00304001};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(messages[i].opcode, i % 2 == 0 ? 4 : 5) << i;
    EXPECT_EQ(messages[i].route, 0xE0) << i;
    EXPECT_EQ(messages[i].address, 0xE00000E0u) << i;
    EXPECT_EQ(messages[i].data, data[i]) << i;
  }
  EXPECT_EQ(Root(sim::kWirelessPort).Peek(kBusNumbers, 32), 0u);
  EXPECT_EQ(board_.wireless->Peek(kEndpointLinkControl, 16) & 3, 3u);
}

// The same entry on a root port whose registers start with every bit set:
// each read-modify-write keeps all bits it does not own (the test above
// starts them clear, so together each kept bit is seen set and clear).
TEST_F(PortPm, SeriesBRootPortStepsKeepEveryBitTheyDoNotOwn) {
  sim::PciFunction& root = Root(sim::kWirelessPort);
  root.Poke(kPortDeviceControl2, 16, 0xFFFF);                 // Device Control 2
  root.Poke(kPortLinkControl, 16, 0xFFFF);                    // Link Control
  root.Poke(kBusNumbers, 32, 0xFF0000FF);                     // no bus numbers, the rest set
  root.Poke(kL1ssCap + sim::l1ss::Control1, 32, 0xFFFFFFFF);  // L1 PM Substates Control 1
  root.Poke(kL1ssCap + sim::l1ss::Control2, 32, 0xFFFFFFFF);  // L1 PM Substates Control 2
  root.Poke(LaptopBoard::kPmControl, 32, 0xFFFFFFFF);
  root.Poke(LaptopBoard::kErrorControl, 8, 0xFF);
  root.Poke(LaptopBoard::kAspmControl, 8, 0xFF);
  sim::PortPmPayloadFields p = Payload(sim::kWirelessPort);
  p.policyRevision = 7;
  p.l1SubstatesMode = 3;
  p.sidebandAdjustEnable = 1;
  p.sidebandAdjustBits21To20 = 1;
  p.sidebandAdjustBit14 = 1;
  PutLtrTable(p, {{.vendorId = 0x1C2E, .deviceId = 0x0101, .noSnoopLatency = 0x9003}});
  const sim::PortPmOptionsFields options{
      .flags = 7, .snoopLatencyMode = 1, .snoopLatencyScale = 2, .snoopLatencyValue = 0x46, .noSnoopLatencyMode = 2};
  ASSERT_EQ(RunEntry(p, options), EFI_SUCCESS);

  const uint32_t r = RootPort(sim::kWirelessPort);
  EXPECT_EQ(RootPortWritesAndMessages(sim::kWirelessPort),
            (std::vector<sim::Access>{
                Write(16, DeviceControl2(r), 0xFFFF),
                Write(16, DeviceControl2(r), 0xFFFF),
                Write(32, BusNumbers(r), 0xFF0101FF),
                Write(32, RootPortLtrValue(r), 0x90038846),
                Write(32, RootPortLtrControl(r), 0x00000007),
                Write(32, L1ssControl1(r), 0xFFFF3CFF),  // Common_Mode_Restore_Time 60 us
                Write(32, L1ssControl2(r), 0xFFFFFF35),  // T_POWER_ON 6 x 10 us, bit 2 kept
                Write(32, L1ssControl1(r), 0x5CA03CFF),  // LTR_L1.2 threshold
                Write(32, RootPortPmControl(r), 0xFFFFFFFF),
                Write(32, L1ssControl1(r), 0x5CA03CEF),  // all four substates
                Write(16, kSidebandCommandStatus, 0x0401),
                Write(16, kSidebandCommandStatus, 0x0501),
                Write(32, RootPortPmControl(r), 0xFFFDFFFF),  // bit 17 cleared, the rest kept
                Write(32, RootPortPmControl(r), 0xFFFDFFFF),
                Write(16, kSidebandCommandStatus, 0x0401),
                Write(16, kSidebandCommandStatus, 0x0501),
                Write(16, LinkControl(r), 0xFFFF),
                Write(8, RootPortErrorControl(r), 0xE3),
                Write(32, BusNumbers(r), 0xFF0000FF),
                Write(8, RootPortAspmControl(r), 0xFB),
                Write(8, RootPortAspmControl(r), 0xFB),
            }));
}

class SeriesAPortPm : public PortPm {
 protected:
  SeriesAPortPm() : PortPm({.seriesB = false}) {}
};

TEST_F(SeriesAPortPm, MakesNoGpioL1SubstatesSidebandOr0x420Access) {
  Root(sim::kWirelessPort).Poke(LaptopBoard::kAspmControl, 8, 0x0C);
  sim::PortPmPayloadFields p = Payload(sim::kWirelessPort);
  p.l1SubstatesMode = 3;
  p.sidebandAdjustEnable = p.sidebandAdjustBits21To20 = p.sidebandAdjustBit14 = 1;
  ASSERT_EQ(RunEntry(p, {.flags = 3}), EFI_SUCCESS);
  const uint32_t r = RootPort(sim::kWirelessPort);
  EXPECT_EQ(IoReads(), 0u);
  EXPECT_TRUE(machine().sideband().messages().empty());
  EXPECT_FALSE(Touched(r + sim::pci::ConventionalConfigSize,
                       r + sim::pci::ExtendedConfigSize));  // no extended capability, no 0x400..0x420
  EXPECT_FALSE(Touched(Cfg(1, 0, 0, kL1ssCap), Cfg(1, 0, 0, kL1ssCap + sim::l1ss::Status)));
  // Bits 3:2 of 0xE8 are left alone; bit 1 follows ASPM L0s and L1.
  EXPECT_EQ(RootPortWritesTo(sim::kWirelessPort, LaptopBoard::kAspmControl),
            (std::vector<sim::Access>{Write(8, RootPortAspmControl(r), 0x0E)}));
}

TEST_F(PortPm, WithNoDevicePresentNoWalkRuns) {
  sim::PortPmPayloadFields p = Payload(sim::kEmptyPort);
  p.policyRevision = 7;
  ASSERT_EQ(RunEntry(p, {.flags = 3, .snoopLatencyMode = 1, .snoopLatencyScale = 2, .snoopLatencyValue = 0x46}),
            EFI_SUCCESS);
  EXPECT_FALSE(Touched(Cfg(1, 0, 0), Cfg(255, 31, 7, 0x1000)));
  EXPECT_TRUE(RootPortWritesTo(sim::kEmptyPort, LaptopBoard::kLtrValue).empty());
  EXPECT_TRUE(RootPortWritesTo(sim::kEmptyPort, LaptopBoard::kLtrControl).empty());
  sim::PciFunction& root = Root(sim::kEmptyPort);
  EXPECT_EQ(root.Peek(kPortDeviceControl2, 16), 0x6400u);  // the port's own LTR and OBFF
  EXPECT_EQ(root.Peek(kPortLinkControl, 16) & 3, 3u);      // its own ASPM support
  EXPECT_EQ(root.Peek(LaptopBoard::kAspmControl, 8), 0x0Au);
}

// The root port's own LTR and OBFF enables, on the empty port so that no
// walk runs: each needs its Device Capabilities 2 bit (11 LTR Mechanism
// Supported, 19 OBFF by WAKE#) and its Options flag (bit 0 LtrEnable, bit 1
// ObffEnable). OBFF by message alone (bit 18) does not carry WAKE#.
TEST_F(PortPm, RootPortLtrAndObffNeedTheirSupportAndTheirFlag) {
  constexpr uint16_t kPortDeviceCapabilities2 = bench::kDownstreamPcieCap + sim::pcie::DeviceCapabilities2;
  constexpr uint32_t kLtrAndObffSupport = 0x000C0800;  // bits 19, 18 and 11
  struct Case {
    const char* what;
    uint32_t support;  // Device Capabilities 2 bits 19, 18 and 11
    uint8_t flags;
    std::vector<uint16_t> written;  // Device Control 2, in order
  } cases[] = {
      {"LTR and OBFF by WAKE#, both enabled", 0x00080800, 3, {0x0400, 0x6400}},
      {"no OBFF support, ObffEnable set", 0x00000800, 3, {0x0400}},
      {"OBFF by message only, ObffEnable set", 0x00040800, 3, {0x0400}},
      {"no LTR support, LtrEnable set", 0x00080000, 3, {0x6000}},
      {"ObffEnable alone", 0x000C0800, 2, {0x6000}},
      {"LtrEnable alone", 0x000C0800, 1, {0x0400}},
  };
  sim::PciFunction& root = Root(sim::kEmptyPort);
  const uint32_t r = RootPort(sim::kEmptyPort);
  for (const auto& c : cases) {
    root.Poke(kPortDeviceCapabilities2, 32,
              (root.Peek(kPortDeviceCapabilities2, 32) & ~kLtrAndObffSupport) | c.support);
    root.Poke(kPortDeviceControl2, 16, 0);
    ASSERT_EQ(RunEntry(Payload(sim::kEmptyPort), {.flags = c.flags}), EFI_SUCCESS) << c.what;
    std::vector<std::string> expected, written;
    for (uint16_t value : c.written) expected.push_back(sim::FormatAccess(Write(16, DeviceControl2(r), value)));
    for (const auto& a : RootPortWritesTo(sim::kEmptyPort, kPortDeviceControl2))
      written.push_back(sim::FormatAccess(a));
    EXPECT_EQ(written, expected) << c.what;
  }
}

TEST_F(PortPm, AnAspmMaskForcesTheGatheringAndKeepsL1Off) {
  sim::PortPmPayloadFields p = Payload(sim::kWirelessPort);
  p.aspmSetting = 1;
  p.sidebandAdjustEnable = p.sidebandAdjustBits21To20 = p.sidebandAdjustBit14 = 1;
  p.l1SubstatesMode = 3;
  ASSERT_EQ(RunEntry(p), EFI_SUCCESS);
  EXPECT_EQ(Root(sim::kWirelessPort).Peek(kPortLinkControl, 16) & 3, 1u);
  EXPECT_EQ(board_.wireless->Peek(kEndpointLinkControl, 16) & 3, 1u);
  EXPECT_TRUE(machine().sideband().messages().empty());
  const uint32_t r = RootPort(sim::kWirelessPort);
  EXPECT_FALSE(Touched(RootPortPmControl(r), RootPortPmControl(r) + 4));
  EXPECT_TRUE(RootPortWritesTo(sim::kWirelessPort, LaptopBoard::kAspmControl).empty());
}

TEST_F(PortPm, RootPortBusNumbersAreLentOnlyWhenItHasNone) {
  sim::PciFunction& root = Root(sim::kWirelessPort);
  {
    sim::PortPmPayloadFields p = Payload(sim::kWirelessPort);
    p.tempSecondaryBus = p.tempSubordinateBus = 5;
    root.Poke(kBusNumbers, 32, 0x40000000);  // secondary latency timer only
    ASSERT_EQ(RunEntry(p), EFI_SUCCESS);
    EXPECT_TRUE(Touched(Cfg(5, 0, 0), Cfg(5, 0, 0, 0x1000)));
    EXPECT_EQ(board_.wireless->Peek(kEndpointLinkControl, 16) & 3, 3u);
    EXPECT_EQ(root.Peek(kBusNumbers, 32), 0x40000000u);
  }
  {
    sim::PortPmPayloadFields p = Payload(sim::kWirelessPort);
    p.tempSecondaryBus = 0;
    ASSERT_EQ(RunEntry(p), EFI_SUCCESS);
    EXPECT_FALSE(Touched(Cfg(1, 0, 0), Cfg(255, 31, 7, 0x1000)));
  }
  {
    root.Poke(kBusNumbers, 32, 0x00020200);
    sim::PortPmPayloadFields p = Payload(sim::kWirelessPort);
    ASSERT_EQ(RunEntry(p), EFI_SUCCESS);
    EXPECT_TRUE(RootPortWritesTo(sim::kWirelessPort, kBusNumbers).empty());
    EXPECT_EQ(root.Peek(kBusNumbers, 32), 0x00020200u);
    EXPECT_TRUE(Touched(Cfg(2, 0, 0), Cfg(2, 0, 0, 0x1000)));
  }
}

TEST_F(PortPm, RootPortLtrRegistersFollowTheRevisionAndModes) {
  struct Case {
    const char* what;
    uint8_t revision;
    sim::PortPmOptionsFields options;
    std::vector<sim::LtrOverrideFields> entries;
    bool written;
    uint32_t value, control;
  } cases[] = {
      {"nothing gathered below revision 7", 6, {.flags = 1}, {}, false, 0, 0},
      {"gathered below revision 7",
       6,
       {.flags = 5},
       {{.vendorId = 0x1C2E, .noSnoopLatency = 0x9003}},
       true,
       0x90030000,
       3},
      {"recorded snoop half",
       7,
       {.flags = 1, .snoopLatencyMode = 1, .snoopLatencyScale = 2, .snoopLatencyValue = 0x46},
       {},
       true,
       0x00008846,
       1},
      {"recorded snoop half, Flags bit 2",
       7,
       {.flags = 5, .snoopLatencyMode = 1, .snoopLatencyScale = 2, .snoopLatencyValue = 0x46},
       {},
       true,
       0x00008846,
       5},
      {"both modes 2 keep the gathered value",
       7,
       {.flags = 1, .snoopLatencyMode = 2, .noSnoopLatencyMode = 2},
       {{.vendorId = 0x1C2E, .snoopLatency = 0x8801, .noSnoopLatency = 0x9003}},
       true,
       0x90038801,
       3},
      {"both modes 2, Flags bit 2",
       7,
       {.flags = 5, .snoopLatencyMode = 2, .noSnoopLatencyMode = 2},
       {{.vendorId = 0x1C2E, .snoopLatency = 0x8801}},
       true,
       0x00008801,
       7},
      {"LtrEnable clear", 7, {.flags = 0, .snoopLatencyMode = 1, .snoopLatencyValue = 1}, {}, false, 0, 0},
      // A recorded half replaces only its own 16 bits: the gathered half
      // beside it arrives whole, with all of its bits set or all but bit 15 clear.
      {"recorded snoop half beside a gathered no-snoop half of all ones",
       7,
       {.flags = 1, .snoopLatencyMode = 1, .snoopLatencyScale = 2, .snoopLatencyValue = 0x46, .noSnoopLatencyMode = 2},
       {{.vendorId = 0x1C2E, .noSnoopLatency = 0xFFFF}},
       true,
       0xFFFF8846,
       3},
      {"recorded no-snoop half beside a gathered snoop half of all ones",
       7,
       {.flags = 1,
        .snoopLatencyMode = 2,
        .noSnoopLatencyMode = 1,
        .noSnoopLatencyScale = 2,
        .noSnoopLatencyValue = 0x46},
       {{.vendorId = 0x1C2E, .snoopLatency = 0xFFFF}},
       true,
       0x8846FFFF,
       3},
      {"recorded fields at their widest beside a gathered zero latency",
       7,
       {.flags = 1, .snoopLatencyMode = 1, .snoopLatencyScale = 7, .snoopLatencyValue = 0x3FF, .noSnoopLatencyMode = 2},
       {{.vendorId = 0x1C2E, .noSnoopLatency = 0x8000}},
       true,
       0x80009FFF,
       3},
      {"recorded no-snoop fields at their widest",
       7,
       {.flags = 1, .noSnoopLatencyMode = 1, .noSnoopLatencyScale = 7, .noSnoopLatencyValue = 0x3FF},
       {{.vendorId = 0x1C2E, .snoopLatency = 0x8000}},
       true,
       0x9FFF8000,
       2},
  };
  for (const auto& c : cases) {
    sim::PortPmPayloadFields p = Payload(sim::kWirelessPort);
    p.policyRevision = c.revision;
    if (!c.entries.empty()) PutLtrTable(p, c.entries);
    ASSERT_EQ(RunEntry(p, c.options), EFI_SUCCESS) << c.what;
    const uint32_t r = RootPort(sim::kWirelessPort);
    if (c.written) {
      EXPECT_EQ(RootPortWritesTo(sim::kWirelessPort, LaptopBoard::kLtrValue),
                (std::vector<sim::Access>{Write(32, RootPortLtrValue(r), c.value)}))
          << c.what;
      EXPECT_EQ(RootPortWritesTo(sim::kWirelessPort, LaptopBoard::kLtrControl),
                (std::vector<sim::Access>{Write(32, RootPortLtrControl(r), c.control)}))
          << c.what;
    } else {
      EXPECT_FALSE(Touched(RootPortLtrValue(r), RootPortLtrControl(r) + 4)) << c.what;
    }
  }
}

class RemappedPortPm : public PortPm {
 protected:
  // Root port 0 at function 2, port 2 at function 0.
  RemappedPortPm() : PortPm({.rootPortFunctionMap = 0x76543012u}) {}
};

TEST_F(RemappedPortPm, SidebandRouteIsRootPort0sFunctionReadBeforeEveryMessage) {
  sim::PortPmPayloadFields p = Payload(sim::kEmptyPort);
  p.sidebandAdjustEnable = p.sidebandAdjustBits21To20 = p.sidebandAdjustBit14 = 1;
  ASSERT_EQ(RunEntry(p), EFI_SUCCESS);
  const auto& messages = machine().sideband().messages();
  ASSERT_EQ(messages.size(), 4u);
  for (const auto& m : messages) EXPECT_EQ(m.route, 0xE2);
  // Between two messages the root-port map is read again.
  bool mapRead = false;
  unsigned messagesSeen = 0;
  for (const auto& a : machine().trace().events()) {
    if (a.kind == sim::AccessKind::MmioRead && a.address == kBlock + kRootPortFunctionMap) mapRead = true;
    if (a.kind == sim::AccessKind::MmioWrite && a.address == kSidebandAddress) {
      EXPECT_TRUE(mapRead) << "message " << messagesSeen;
      mapRead = false;
      ++messagesSeen;
    }
  }
  EXPECT_EQ(messagesSeen, 4u);
}

TEST_F(PortPm, SidebandFailuresSetTheStatusAndAFailedReadSendsNoWrite) {
  struct Case {
    const char* what;
    std::vector<uint8_t> results;
    uint8_t bit14;
    EFI_STATUS status;
    std::vector<uint8_t> opcodes;
  } cases[] = {
      {"read fails", {0x02}, 0, EFI_DEVICE_ERROR, {4}},
      {"write fails", {0x00, 0x04}, 0, EFI_DEVICE_ERROR, {4, 5}},
      {"a later adjustment succeeds", {0x02, 0x00, 0x00}, 1, EFI_SUCCESS, {4, 4, 5}},
  };
  for (const auto& c : cases) {
    machine().sideband() = sim::SidebandInterface();
    machine().sideband().SetTarget(0xE0, 0xE00000E0u, 1);
    machine().sideband().InjectResults(c.results);
    Root(sim::kEmptyPort).Poke(LaptopBoard::kAspmControl, 8, 0);
    sim::PortPmPayloadFields p = Payload(sim::kEmptyPort);
    p.sidebandAdjustEnable = p.sidebandAdjustBits21To20 = 1;
    p.sidebandAdjustBit14 = c.bit14;
    EXPECT_EQ(RunEntry(p), c.status) << c.what;
    std::vector<uint8_t> opcodes;
    for (const auto& m : machine().sideband().messages()) opcodes.push_back(m.opcode);
    EXPECT_EQ(opcodes, c.opcodes) << c.what;
    // ASPM is still programmed; 0xE8 only after success.
    EXPECT_EQ(Root(sim::kEmptyPort).Peek(kPortLinkControl, 16) & 3, 3u) << c.what;
    EXPECT_EQ(Root(sim::kEmptyPort).Peek(LaptopBoard::kAspmControl, 8), c.status == EFI_SUCCESS ? 0x0Au : 0x00u)
        << c.what;
  }
}

TEST_F(PortPm, MissingRoleBasedErrorReportingSetsRegister0xD4OnlyAfterAutomaticGathering) {
  struct Case {
    uint32_t aspmSetting;
    uint8_t expected;
  } cases[] = {{4, 0xFB}, {3, 0xE3}};
  for (const auto& c : cases) {
    Root(sim::kDockPort).Poke(LaptopBoard::kErrorControl, 8, 0xFF);
    sim::PortPmPayloadFields p = Payload(sim::kDockPort);
    p.aspmSetting = c.aspmSetting;
    ASSERT_EQ(RunEntry(p), EFI_SUCCESS);
    EXPECT_EQ(Root(sim::kDockPort).Peek(LaptopBoard::kErrorControl, 8), c.expected) << "AspmSetting " << c.aspmSetting;
  }
}

TEST_F(PortPm, AbsentOrNonExpressRootPortIsLeftUntouched) {
  SKIP_IN_HARDENED_MODULE();
  sim::PortPmPayloadFields absent = Payload(sim::kAbsentPort);
  EXPECT_EQ(RunEntry(absent), EFI_SUCCESS);  // EFI_NOT_FOUND, reported as success
  EXPECT_EQ(machine().trace().Count(sim::AccessKind::MmioWrite), 0u);
  EXPECT_EQ(NextOffset(), 8u);

  sim::SetCapabilitiesPointer(Root(sim::kEmptyPort), 0);
  EXPECT_EQ(RunEntry(Payload(sim::kEmptyPort)), EFI_UNSUPPORTED);
  EXPECT_EQ(machine().trace().Count(sim::AccessKind::MmioWrite), 0u);
}

TEST_F(PortPm, ClockRequestLineDecidesRegister0x420) {
  struct Case {
    const char* what;
    bool listed;
    uint32_t gpio;
    uint64_t ioReads;
    uint32_t pmControl;
    uint32_t before = 0;
  } cases[] = {
      {"line free", true, 0, 1, 0x20000000},
      {"line in use", true, 1, 1, 0},
      // A port the function map does not list has no GPIO register to read.
      {"port not in the function map", false, 0, 0, 0},
      // Without L1 PM Substates in use bit 17 stays, and so does every other bit.
      {"line free, bit 17 kept", true, 0, 1, 0x20020000, 0x00020000},
      {"line free, every other bit kept", true, 0, 1, 0xFFFFFFFF, 0xDFFFFFFF},
      {"line in use, nothing changed", true, 1, 1, 0xDFFFFFFF, 0xDFFFFFFF},
  };
  for (const auto& c : cases) {
    sim::PortPmPayloadFields p = Payload(sim::kEmptyPort);
    sim::PciFunction* port = &Root(sim::kEmptyPort);
    if (!c.listed) {
      // Function 6 of device 28: series B maps only six root ports.
      sim::PcieFunctionConfig config;
      config.pcie.presenceDetect = false;
      config.pcie.clockPowerManagement = true;
      auto f = sim::MakeRootPort(LaptopBoard::kRootPortDevice, 6, 0x1C2D, 0x9C1C, config);
      f->DefineRegister(LaptopBoard::kPmControl, 32, 0, 0xFFFFFFFFu);
      f->DefineRegister(LaptopBoard::kAspmControl, 8, 0, 0xFF);
      port = &machine().AddFunction(nullptr, std::move(f));
      p.rootPortFunction = 6;
    }
    board_.SetClockRequestGpio(sim::kEmptyPort, c.gpio);
    port->Poke(LaptopBoard::kPmControl, 32, c.before);
    ASSERT_EQ(RunEntry(p), EFI_SUCCESS) << c.what;
    EXPECT_EQ(IoReads(), c.ioReads) << c.what;
    EXPECT_EQ(port->Peek(LaptopBoard::kPmControl, 32), c.pmControl) << c.what;
  }
}

TEST_F(PortPm, ZeroRecordAddressesAreNeverRead) {
  sim::PortPmPayloadFields p = Payload(sim::kWirelessPort);
  p.options = 0;
  p.aspmOverrideCount = 3;
  p.aspmOverrideTable = 0;
  p.ltrOverrideCount = 2;
  p.ltrOverrideTable = 0;
  p.policyRevision = 7;
  ASSERT_EQ(RunEntry(p), EFI_SUCCESS);
  for (const auto& a : machine().trace().events()) {
    EXPECT_FALSE(a.kind == sim::AccessKind::MemRead && a.address < 0x1000) << sim::FormatAccess(a);
  }
  EXPECT_EQ(Root(sim::kWirelessPort).Peek(kPortDeviceControl2, 16), 0u);  // nothing enabled
}

// Every path of an entry leaves no temporary bus numbers behind, and a root
// port's own numbers stay as they were.
TEST_F(PortPm, TemporaryBusNumbersAreGoneAfterEveryPath) {
  struct Case {
    const char* what;
    uint8_t port;
    uint8_t tempSubordinate;  // 0: the recorded one
    bool ownNumbers;
    bool usbLosesCapabilities;
    EFI_STATUS status;
  } cases[] = {
      {"dock", sim::kDockPort, 0, false, false, EFI_SUCCESS},
      {"dock without room for the switch", sim::kDockPort, 3, false, false, EFI_OUT_OF_RESOURCES},
      {"dock with a level below ending early", sim::kDockPort, 0, false, true, EFI_SUCCESS},
      {"dock on the port's own numbers", sim::kDockPort, 0, true, false, EFI_SUCCESS},
      {"legacy slot", sim::kLegacyPort, 0, false, false, EFI_SUCCESS},
      {"card reader", sim::kCardReaderPort, 0, false, false, EFI_SUCCESS},
  };
  for (const auto& c : cases) {
    sim::LaptopBoard b = sim::MakeLaptopBoard();
    board_ = std::move(b);
    machine_ = std::move(board_.machine);
    sim::BindMachine(machine_.get());
    CachedResumeTable = 0;
    sim::PortPmPayloadFields p = Payload(c.port);
    if (c.tempSubordinate != 0) p.tempSubordinateBus = c.tempSubordinate;
    if (c.ownNumbers) sim::SetBusNumbers(Root(c.port), 0, 3, 6);
    if (c.usbLosesCapabilities) sim::SetCapabilitiesPointer(*board_.dockEndpoints[1], 0);
    EXPECT_EQ(RunEntry(p), c.status) << c.what;
    EXPECT_EQ(Root(c.port).Peek(kBusNumbers, 32), c.ownNumbers ? 0x00060300u : 0u) << c.what;
    for (sim::PciFunction* bridge : {board_.switchUpstream, board_.switchDownstream[0], board_.switchDownstream[1]}) {
      EXPECT_EQ(bridge->Peek(kBusNumbers, 32), 0u) << c.what << ": " << bridge->name;
    }
  }
}

TEST_F(PortPm, MultiFunctionEndpointSkipsRegister0xE8YetReportsSuccess) {
  ASSERT_EQ(RunEntry(Payload(sim::kCardReaderPort)), EFI_SUCCESS);
  EXPECT_TRUE(RootPortWritesTo(sim::kCardReaderPort, LaptopBoard::kAspmControl).empty());
  EXPECT_EQ(board_.cardReader[1]->Peek(kEndpointLinkControl, 16) & 3, 3u);
}

}  // namespace

// The link features applied to one secondary bus: TC/VC mapping, common
// clock with retraining, clock power management, Max_Payload_Size gather
// and set, and the root port's EOI-forwarding bit. The port is the root
// port 0:28.0 with secondary bus 1 unless a test says otherwise.
#include <gtest/gtest.h>

#include <optional>

#include "pcie/LinkFeatures.h"
#include "sim/Gpio.h"
#include "tests/PcieBench.h"

namespace {

using bench::Cfg;
using bench::Read;
using bench::Write;
using sim::PortType;

constexpr uint8_t kPort = bench::kRootPortDevice;
constexpr uint32_t kPortLinkControl = bench::LinkControl(Cfg(0, kPort, 0));
constexpr uint32_t kPortLinkStatus = bench::LinkStatus(Cfg(0, kPort, 0));
constexpr uint32_t kPortD4 = bench::RootPortErrorControl(Cfg(0, kPort, 0));

class LinkFeatures : public bench::PcieBench {
 protected:
  explicit LinkFeatures(const sim::BoardConfig& config = {}) : PcieBench(config) { Number(rootPort(), 0, 1, 1); }
};

// --- TC/VC map -------------------------------------------------------------

TEST_F(LinkFeatures, MapsOnlyTc0InThePortAndEveryFunctionWithVirtualChannel) {
  auto noVc = bench::Pcie(1);
  noVc.virtualChannel = false;
  auto& f0 = AddEndpoint(&rootPort(), 0, 0);
  MakeMultiFunction(f0);
  AddEndpoint(&rootPort(), 0, 1, noVc);  // without the capability: nothing written there
  auto& other = AddEndpoint(&rootPort(), 4, 0);

  EXPECT_EQ(MapTcToVc0(PciRoutingId(0, kPort, 0), 1, 31, 0), EFI_SUCCESS);

  // 0xFF first keeps TC7..4 and maps TC0 alone in bits 3:0, then TC0 only.
  const uint32_t map = bench::VcResource0Control(Cfg(1, 0, 0));
  EXPECT_EQ(WritesTo(map), (std::vector<sim::Access>{Write(8, map, 0xF1), Write(8, map, 0x01)}));
  const uint16_t resource0Control = bench::kVcCap + sim::vc::Resource0Control;
  EXPECT_EQ(rootPort().Peek(resource0Control, 8), 0x01u);
  EXPECT_EQ(f0.Peek(resource0Control, 8), 0x01u);
  EXPECT_EQ(other.Peek(resource0Control, 8), 0x01u);
  EXPECT_TRUE(WritesIn(Cfg(1, 0, 1, 0), Cfg(1, 0, 2, 0)).empty());
}

TEST_F(LinkFeatures, PortWithoutVirtualChannelLeavesEveryMapAlone) {
  auto noVc = bench::Pcie(2);
  noVc.virtualChannel = false;
  ReconfigureRootPort(noVc);
  auto& ep = AddEndpoint(&rootPort(), 0, 0);

  EXPECT_EQ(MapTcToVc0(PciRoutingId(0, kPort, 0), 1, 31, 0), EFI_UNSUPPORTED);
  EXPECT_TRUE(Writes().empty());
  EXPECT_EQ(ep.Peek(bench::kVcCap + sim::vc::Resource0Control, 8), 0xFFu);
}

// A header at the last position of the extended space has its TC/VC map
// 0x14 bytes on, in the next function's space: such a capability is unusable.
TEST_F(LinkFeatures, VirtualChannelAtTheEndOfTheSpaceIsNotWritten) {
  auto& f0 = AddEndpoint(&rootPort(), 0, 0);
  MakeMultiFunction(f0);
  AddEndpoint(&rootPort(), 0, 1);
  sim::SetExtendedCapabilityHeader(f0, 0x100, sim::capid::AdvancedErrorReporting, 1, 0xFFC);
  sim::SetExtendedCapabilityHeader(f0, 0xFFC, sim::capid::VirtualChannel, 1, 0);

  EXPECT_EQ(MapTcToVc0(PciRoutingId(0, kPort, 0), 1, 31, 0), EFI_SUCCESS);
  EXPECT_TRUE(WritesIn(Cfg(1, 0, 0, 0), Cfg(1, 0, 1, 0)).empty());
  EXPECT_EQ(WritesIn(Cfg(1, 0, 1, 0), Cfg(1, 0, 2, 0)).size(), 2u);                // its own map only
  EXPECT_TRUE(WritesTo(Cfg(1, 0, 0, 0xFFC + sim::vc::Resource0Control)).empty());  // function 0's map, past its space

  // The same at the port: nothing is mapped anywhere.
  machine().trace().Clear();
  sim::SetExtendedCapabilityHeader(rootPort(), 0x100, sim::capid::AdvancedErrorReporting, 1, 0xFFC);
  sim::SetExtendedCapabilityHeader(rootPort(), 0xFFC, sim::capid::VirtualChannel, 1, 0);
  EXPECT_EQ(MapTcToVc0(PciRoutingId(0, kPort, 0), 1, 31, 0), EFI_UNSUPPORTED);
  EXPECT_TRUE(Writes().empty());
}

// --- common clock ------------------------------------------------------------

// A port that cannot share its reference clock is left as it is, and so is
// the device below, which does report Slot Clock Configuration. Without a
// capability list the port's registers still sit at 0x40 with bit 12 set,
// and its BAR0 at 0xF7D00000 has bit 12 set in the word at 0x12 (Link
// Status at offset 0): only the search tells that it has no PCI Express
// capability.
TEST_F(LinkFeatures, CommonClockNeedsAPciExpressPortWithSlotClock) {
  struct Case {
    const char* what;
    bool slotClock;
    bool capabilityList;
  } cases[] = {
      {"port without Slot Clock Configuration", false, true},
      {"port without a PCI Express capability", true, false},
  };
  AddEndpoint(&rootPort(), 0, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReconfigureRootPort(bench::Pcie(2, c.slotClock));
    if (!c.capabilityList) {
      sim::SetCapabilitiesPointer(rootPort(), 0);
      rootPort().Poke(sim::pci::BaseAddress0, 32, 0xF7D00000u);
      ASSERT_NE(rootPort().Peek(bench::kPortLinkStatus, 16) & 0x1000, 0u);
    }
    machine().trace().Clear();

    EXPECT_EQ(ConfigureCommonClock(PciRoutingId(0, kPort, 0), 1, 31), EFI_UNSUPPORTED);
    EXPECT_TRUE(Writes().empty());
    EXPECT_EQ(rootPort().retrains(), 0u);
  }
}

TEST_F(LinkFeatures, DeviceWithoutSlotClockStillGetsD4AndRetrainButNoCommonClock) {
  auto& ep = AddEndpoint(&rootPort(), 0, 0, bench::Pcie(1, /*slotClock=*/false));

  EXPECT_EQ(ConfigureCommonClock(PciRoutingId(0, kPort, 0), 1, 31), EFI_UNSUPPORTED);
  EXPECT_EQ(LinkControlOf(rootPort()) & 0x40, 0);
  EXPECT_EQ(LinkControlOf(ep) & 0x40, 0);
  EXPECT_EQ(WritesTo(kPortD4), (std::vector<sim::Access>{Write(32, kPortD4, 0x1040)}));
  EXPECT_EQ(rootPort().retrains(), 1u);
}

TEST_F(LinkFeatures, QualifyingFunctionsAndThePortOnceThenRetrainAndPoll) {
  auto& f0 = AddEndpoint(&rootPort(), 0, 0);
  MakeMultiFunction(f0);
  auto& f1 = AddEndpoint(&rootPort(), 0, 1, bench::Pcie(1, /*slotClock=*/false));
  Attach(&rootPort(), sim::MakeEndpoint(0, 2, 0x1C2D, 0x1234, 0x020000));  // conventional function
  auto& f3 = AddEndpoint(&rootPort(), 0, 3);
  auto& single = AddEndpoint(&rootPort(), 6, 0);
  rootPort().set_training_reads(3);

  EXPECT_EQ(ConfigureCommonClock(PciRoutingId(0, kPort, 0), 1, 31), EFI_SUCCESS);

  EXPECT_NE(LinkControlOf(f0) & 0x40, 0);
  EXPECT_EQ(LinkControlOf(f1) & 0x40, 0);
  EXPECT_NE(LinkControlOf(f3) & 0x40, 0);
  EXPECT_NE(LinkControlOf(single) & 0x40, 0);
  // The port: Common Clock Configuration once, then Retrain Link, 8 bits each.
  EXPECT_EQ(WritesTo(kPortLinkControl),
            (std::vector<sim::Access>{Write(8, kPortLinkControl, 0x40), Write(8, kPortLinkControl, 0x60)}));
  EXPECT_EQ(WritesTo(bench::LinkControl(Cfg(1, 0, 0), bench::kUpstreamPcieCap)),
            (std::vector<sim::Access>{Write(8, bench::LinkControl(Cfg(1, 0, 0), bench::kUpstreamPcieCap), 0x40)}));

  // D4 on bus 0, retrain, then a tight poll until Link Training clears.
  const auto& e = machine().trace().events();
  std::vector<sim::Access> tail(e.end() - 7, e.end());
  const uint16_t status = static_cast<uint16_t>(rootPort().Peek(bench::kPortLinkStatus, 16));
  const uint16_t training = status | sim::pcie::linksta::LinkTraining.Mask();
  EXPECT_EQ(tail, (std::vector<sim::Access>{
                      Write(32, kPortD4, 0x1040),
                      Read(8, kPortLinkControl, 0x40),
                      Write(8, kPortLinkControl, 0x60),
                      Read(16, kPortLinkStatus, training),
                      Read(16, kPortLinkStatus, training),
                      Read(16, kPortLinkStatus, training),
                      Read(16, kPortLinkStatus, status),
                  }));
  EXPECT_EQ(CountIoReads(), 0u);
}

// The wait for Link Training: tight reads first, then reads 10 us apart,
// giving up after about 100 ms with EFI_TIMEOUT.
TEST_F(LinkFeatures, LinkTrainingWaitIsTightThenStalledThenBounded) {
  struct Case {
    std::optional<uint32_t> trainingReads;
    EFI_STATUS status;
    uint64_t statusReadsAfterRetrain;
    uint64_t stalls;
  };
  const Case cases[] = {
      {0, EFI_SUCCESS, 1, 0},
      {999, EFI_SUCCESS, 1000, 0},
      {1000, EFI_SUCCESS, 1001, 1},
      {1200, EFI_SUCCESS, 1201, 201},
      {std::nullopt, EFI_TIMEOUT, 11000, 10000},
  };
  AddEndpoint(&rootPort(), 0, 0);
  machine().trace().set_event_filter([](const sim::Access& a) { return IsStallStart(a); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statusReadsAfterRetrain);
    machine().trace().Clear();
    rootPort().set_training_reads(c.trainingReads);
    const uint64_t before = rootPort().link_status_reads();
    const uint64_t start = machine().now_ns();

    EXPECT_EQ(ConfigureCommonClock(PciRoutingId(0, kPort, 0), 1, 31), c.status);
    EXPECT_EQ(rootPort().link_status_reads() - before - 1, c.statusReadsAfterRetrain);
    EXPECT_EQ(machine().trace().events().size(), c.stalls);
    if (!c.trainingReads) {
      EXPECT_GE(machine().now_ns() - start, 100'000'000u);
    }
  }
}

// --- clock power management ---------------------------------------------------

struct ClockPmCase {
  const char* name;
  uint16_t lpcDeviceId;
  uint8_t portFunction;
  uint32_t gpioBit0;  // bit 0 of the port's GPIO register
  bool enabled;       // Clock PM ends up enabled on the capable device
  int gpioRead;       // -1: no I/O read at all; else the GPIO port read once
};

void PrintTo(const ClockPmCase& c, std::ostream* os) { *os << c.name; }

class ClockPm : public bench::PcieBench, public ::testing::WithParamInterface<ClockPmCase> {
 protected:
  ClockPm() : PcieBench(Config(GetParam())) { Number(rootPort(), 0, 1, 1); }
  static sim::BoardConfig Config(const ClockPmCase& c) {
    sim::BoardConfig config;
    config.lpcDeviceId = c.lpcDeviceId;
    return config;
  }
};

TEST_P(ClockPm, WholeDevicesOnlyAndAsTheChipsetAllows) {
  const ClockPmCase& c = GetParam();
  // Device 0: function 1 lacks Clock PM, so function 0 is left alone too.
  auto& blocked0 = AddEndpoint(&rootPort(), 0, 0, bench::Pcie(1, true, /*clockPm=*/true));
  MakeMultiFunction(blocked0);
  AddEndpoint(&rootPort(), 0, 1, bench::Pcie(1, true, /*clockPm=*/false));
  // Device 2: both PCI Express functions capable; function 2 is conventional.
  auto& capable0 = AddEndpoint(&rootPort(), 2, 0, bench::Pcie(1, true, true));
  MakeMultiFunction(capable0);
  auto& capable1 = AddEndpoint(&rootPort(), 2, 1, bench::Pcie(1, true, true));
  Attach(&rootPort(), sim::MakeEndpoint(2, 2, 0x1C2D, 0x1234, 0x0C0330));
  auto* gpio = machine().FindDevice<sim::GpioBlock>();
  ASSERT_NE(gpio, nullptr);
  for (uint8_t i = 0; i < 8; ++i) gpio->Set(bench::ClockRequestGpio(i), c.gpioBit0 | 0xFFFFFFFEu);

  EnableClockPowerManagement(1, 31, c.portFunction);

  EXPECT_EQ(LinkControlOf(blocked0) & 0x100, 0);
  EXPECT_EQ((LinkControlOf(capable0) & 0x100) != 0, c.enabled);
  EXPECT_EQ((LinkControlOf(capable1) & 0x100) != 0, c.enabled);
  for (const auto& w : Writes()) {
    EXPECT_EQ(w.width, 16u);
    EXPECT_EQ(w.address & 0xFFFF8000u, Cfg(1, 2, 0, 0)) << "only device 2";
  }
  EXPECT_EQ(Writes().size(), c.enabled ? 2u : 0u);
  if (c.gpioRead < 0) {
    EXPECT_EQ(CountIoReads(), 0u);
  } else {
    EXPECT_EQ(CountIoReads(), 1u);
    EXPECT_EQ(CountIoReads(static_cast<uint16_t>(c.gpioRead)), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Series, ClockPm,
    ::testing::Values(ClockPmCase{"SeriesANeverReadsGpio", 0x8C41, 0, 1, true, -1},
                      ClockPmCase{"UnknownSeriesNeverReadsGpio", 0x1234, 0, 1, true, -1},
                      ClockPmCase{"SeriesBGpioAllows", 0x9C43, 0, 0, true, bench::ClockRequestGpioPort(0)},
                      ClockPmCase{"SeriesBGpioBlocks", 0x9C43, 0, 1, false, bench::ClockRequestGpioPort(0)},
                      ClockPmCase{"SeriesBPortIndexTwo", 0x9C43, 2, 1, false, bench::ClockRequestGpioPort(2)},
                      // No series-B root port carries function 6: the port's
                      // CLKREQ# wiring is unknown, so the clock keeps running.
                      ClockPmCase{"SeriesBUnmappedPortFunction", 0x9C43, 6, 0, false, -1}),
    [](const auto& info) { return std::string(info.param.name); });

// A function whose capability search finds nothing has no register to
// reach, so its configuration address is never formed: host bridge 0x60 is
// read once per device for function 0, once per capability search, and once
// more only for a function other than 0 that has a PCI Express capability.
TEST_F(LinkFeatures, ClockPmFormsAddressesOnlyForFunctionsItProgrammes) {
  auto& f0 = AddEndpoint(&rootPort(), 0, 0, bench::Pcie(1, true, /*clockPm=*/true));
  MakeMultiFunction(f0);
  Attach(&rootPort(), sim::MakeEndpoint(0, 1, 0x1C2D, 0x1234, 0x0C0330));  // conventional function
  AddEndpoint(&rootPort(), 0, 2, bench::Pcie(1, true, /*clockPm=*/true));
  // functions 3..7 absent
  machine().trace().set_event_filter([](const sim::Access& a) {
    return a.kind == sim::AccessKind::MmioRead && a.address == bench::kHostBridgeWindowAtBoot;
  });

  EnableClockPowerManagement(1, 31, 0);

  // GpioBase and RootComplexBase (series B), 32 devices, 8 searches of
  // device 0, and the address of function 2.
  EXPECT_EQ(machine().trace().events().size(), 2u + 32u + 8u + 1u);
  EXPECT_NE(LinkControlOf(f0) & 0x100, 0);
}

// --- Max_Payload_Size -----------------------------------------------------------

TEST_F(LinkFeatures, GatherTakesTheSmallestSupportedAndSkipsAbsentFunctions) {
  auto& f0 = AddEndpoint(&rootPort(), 0, 0, bench::Pcie(3));
  MakeMultiFunction(f0);
  AddEndpoint(&rootPort(), 0, 1, bench::Pcie(1));
  // function 2 absent
  AddEndpoint(&rootPort(), 0, 3, bench::Pcie(5));
  Attach(&rootPort(), sim::MakeEndpoint(0, 4, 0x1C2D, 0x1234, 0x020000));  // no PCI Express capability

  uint16_t maxPayload = 2;
  EXPECT_EQ(ConfigureMaxPayload(1, 31, maxPayload, MaxPayloadGather), EFI_SUCCESS);
  EXPECT_EQ(maxPayload, 1u);
  EXPECT_EQ(AccessesOf(1, 0, 2), (std::vector<sim::Access>{Read(16, Cfg(1, 0, 2, 0), 0xFFFF)}));
  EXPECT_TRUE(Writes().empty());

  maxPayload = 0;
  ConfigureMaxPayload(1, 31, maxPayload, 7);  // any value but 1 gathers
  EXPECT_EQ(maxPayload, 0u);
}

TEST_F(LinkFeatures, SetReplacesOnlyBits7To5OfDeviceControl) {
  auto& f0 = AddEndpoint(&rootPort(), 0, 0, bench::Pcie(3));
  MakeMultiFunction(f0);
  auto& f1 = AddEndpoint(&rootPort(), 0, 1, bench::Pcie(1));
  const uint16_t dc = bench::kEndpointDeviceControl;
  f0.Poke(dc, 16, 0x5CFF);
  f1.Poke(dc, 16, 0x2810);

  uint16_t maxPayload = 1;
  EXPECT_EQ(ConfigureMaxPayload(1, 31, maxPayload, MaxPayloadSet), EFI_SUCCESS);
  EXPECT_EQ(f0.Peek(dc, 16), 0x5C3Fu);
  EXPECT_EQ(f1.Peek(dc, 16), 0x2830u);
  for (const auto& w : Writes()) EXPECT_EQ(w.width, 16u);
  EXPECT_EQ(Writes().size(), 2u);
}

TEST_F(LinkFeatures, MaxDeviceZeroVisitsDeviceZeroOnly) {
  AddEndpoint(&rootPort(), 0, 0, bench::Pcie(2));
  AddEndpoint(&rootPort(), 5, 0, bench::Pcie(0));
  uint16_t maxPayload = 3;
  ConfigureMaxPayload(1, 0, maxPayload, MaxPayloadGather);
  EXPECT_EQ(maxPayload, 2u);
  EXPECT_TRUE(AccessesIn(Cfg(1, 1, 0, 0), Cfg(2, 0, 0, 0)).empty());

  // A MaxDevice beyond the 32 device numbers ends at device 31.
  maxPayload = 3;
  ConfigureMaxPayload(1, 255, maxPayload, MaxPayloadGather);
  EXPECT_EQ(maxPayload, 0u);
  EXPECT_TRUE(AccessesIn(Cfg(2, 0, 0, 0), Cfg(3, 0, 0, 0)).empty());
}

// --- EOI forwarding -------------------------------------------------------------

struct EoiCase {
  const char* name;
  uint32_t function1Class;
  bool hotPlugPort;
  bool bitSet;
};

void PrintTo(const EoiCase& c, std::ostream* os) { *os << c.name; }

class EoiForwarding : public bench::PcieBench, public ::testing::WithParamInterface<EoiCase> {};

TEST_P(EoiForwarding, BitOneOfD4WithoutIoApicOrHotPlug) {
  const EoiCase& c = GetParam();
  auto config = bench::Pcie(2);
  config.pcie.hotPlugCapable = c.hotPlugPort;
  ReconfigureRootPort(config);
  Number(rootPort(), 0, 1, 1);
  auto& f0 = AddEndpoint(&rootPort(), 0, 0);
  MakeMultiFunction(f0);
  AddEndpoint(&rootPort(), 0, 1, bench::Pcie(1), c.function1Class);
  rootPort().Poke(bench::kD4, 32, 0x00001040);

  EXPECT_EQ(ConfigureEoiForwarding(PciRoutingId(0, kPort, 0), 1, 31), EFI_SUCCESS);
  EXPECT_EQ(rootPort().Peek(bench::kD4, 32), c.bitSet ? 0x1042u : 0x1040u);
  EXPECT_EQ(WritesTo(kPortD4),
            c.bitSet ? std::vector<sim::Access>{Write(8, kPortD4, 0x42)} : std::vector<sim::Access>{});
  // The class code is read base class first, then sub-class, then
  // programming interface, one byte each.
  const uint32_t classCode = c.function1Class;
  EXPECT_EQ(AccessesIn(Cfg(1, 0, 1, 0x09), Cfg(1, 0, 1, 0x0C)),
            (std::vector<sim::Access>{Read(8, Cfg(1, 0, 1, 0x0B), classCode >> 16),
                                      Read(8, Cfg(1, 0, 1, 0x0A), (classCode >> 8) & 0xFF),
                                      Read(8, Cfg(1, 0, 1, 0x09), classCode & 0xFF)}));
}

INSTANTIATE_TEST_SUITE_P(
    Classes, EoiForwarding,
    ::testing::Values(EoiCase{"NoIoApic", 0x020000, false, true}, EoiCase{"IoApic", sim::kClassIoApic, false, false},
                      EoiCase{"IoxApic", sim::kClassIoxApic, false, false},
                      EoiCase{"LegacyInterruptControllerIsNoIoApic", sim::kClassLegacyInterruptController, false, true},
                      EoiCase{"HotPlugCapablePort", 0x020000, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- ports that are not root ports ---------------------------------------------

// Below a switch the "port" is the switch's downstream port: its 0x54 and
// 0xD4 are device-specific space, never chipset registers.
TEST_F(LinkFeatures, SwitchDownstreamPortKeepsItsDeviceSpecificRegisters) {
  Number(rootPort(), 0, 1, 3);
  auto& up = Add(&rootPort(), PortType::SwitchUpstream, 0, 0, bench::Pcie(2));
  Number(up, 1, 2, 3);
  auto& down = Add(&up, PortType::SwitchDownstream, 0, 0, bench::Pcie(2));
  Number(down, 2, 3, 3);
  down.DefineRegister(bench::kD4, 32, 0, 0xFFFFFFFFu);
  AddEndpoint(&down, 0, 0);

  EXPECT_EQ(ConfigureCommonClock(PciRoutingId(2, 0, 0), 3, 31), EFI_SUCCESS);
  EXPECT_EQ(ConfigureEoiForwarding(PciRoutingId(2, 0, 0), 3, 31), EFI_SUCCESS);

  EXPECT_EQ(down.retrains(), 1u);
  EXPECT_TRUE(
      AccessesIn(Cfg(2, 0, 0, bench::kPortSlotCapabilities), Cfg(2, 0, 0, bench::kPortSlotCapabilities + 1)).empty());
  EXPECT_TRUE(AccessesIn(Cfg(2, 0, 0, bench::kD4), Cfg(2, 0, 0, bench::kD4 + 4)).empty());
  EXPECT_EQ(down.Peek(bench::kD4, 32), 0u);
}

}  // namespace

// Port power-management entries replayed on a real root port and its
// endpoint (partial-laptop-2017-l1ss.txt: root port 00:1c.0, a GPU at
// 02:00.0 with L1 PM Substates and LTR). What the registers must hold
// afterwards is worked out here from the captured bytes by the rules of
// the policy, independently of the import.
#include <gtest/gtest.h>

#include <algorithm>

#include "dispatch/ResumeDispatch.h"
#include "sim/FakePei.h"
#include "sim/LaptopBoard.h"
#include "sim/LspciImport.h"
#include "tests/BenchRegisters.h"
#include "tests/DumpFiles.h"

namespace {

constexpr const char* kDump = "partial-laptop-2017-l1ss.txt";
using bench::kRootPortDevice;
using bench::kTable;
constexpr uint32_t kOptions = 0x10001000u;
constexpr uint8_t kEndpointBus = 2;
constexpr uint16_t kL1ssId = sim::capid::L1PmSubstates;
constexpr uint16_t kLtrId = sim::capid::LatencyToleranceReporting;
constexpr uint32_t kL1ssEnableAll = 0x0F;        // L1SubstatesMode 3
constexpr uint32_t kL12Threshold = 0x40A00000u;  // value 160, scale 2: 163 840 ns

// T_POWER_ON in microseconds from an L1 PM Substates Capabilities value.
unsigned TPowerOnUs(uint32_t caps) {
  static const unsigned kScaleUs[] = {2, 10, 100, 0};
  return ((caps >> 19) & 0x1F) * kScaleUs[(caps >> 16) & 3];
}

}  // namespace

namespace sim {
void PrintTo(BusNumbers numbers, std::ostream* os) {
  *os << (numbers == BusNumbers::AsCaptured ? "bus numbers as captured" : "bus numbers all cleared");
}
}  // namespace sim

namespace {

class RealMachineReplay : public testing::TestWithParam<sim::BusNumbers> {
 protected:
  void SetUp() override {
    raw_ = dumps::ReadRaw(dumps::Load(kDump));
    root_ = dumps::FindRaw(raw_, 0, kRootPortDevice, 0);
    endpoint_ = dumps::FindRaw(raw_, kEndpointBus, 0, 0);
    ASSERT_TRUE(root_ && endpoint_);
    sim::ImportOptions options;
    options.busNumbers = GetParam();
    options.lpcDeviceId = 0x9C43;  // no LPC bridge captured: the board names a series-B one
    board_ = sim::ImportLspciDump(dumps::Load(kDump), options);
    ASSERT_FALSE(board_.error) << board_.error->ToString();
    sim::BindMachine(board_.machine.get());
    CachedResumeTable = 0;
    pei_.resumeTableAddress = kTable;
  }
  void TearDown() override { sim::BindMachine(nullptr); }

  EFI_STATUS ReplayPortPm(uint32_t aspmSetting) {
    sim::PortPmPayloadFields p;
    p.rootPortDevice = kRootPortDevice;
    p.aspmSetting = aspmSetting;
    p.tempSecondaryBus = kEndpointBus;  // used only where the root port's numbers were cleared
    p.tempSubordinateBus = kEndpointBus;
    p.options = kOptions;
    p.l1SubstatesMode = 3;
    p.policyRevision = 7;
    sim::PortPmOptionsFields o;
    o.flags = 0x01;  // LtrEnable
    o.maxSnoopLatency = 0x0846;
    o.maxNoSnoopLatency = 0x0850;
    const auto options = sim::EncodePortPmOptions(o);
    board_.machine->PokeRam(kOptions, options.data(), options.size());
    sim::ScriptWriter(*board_.machine, kTable).PortPm(sim::EncodePortPmPayload(p)).Write();
    return ResumeDispatchEntryPoint(nullptr, pei_.services());
  }

  sim::PciFunction& Root() { return *board_.machine->Route(0, kRootPortDevice, 0); }
  sim::PciFunction& Endpoint() { return *Root().children.at(0); }

  std::vector<dumps::RawFunction> raw_;
  const dumps::RawFunction* root_ = nullptr;
  const dumps::RawFunction* endpoint_ = nullptr;
  sim::ImportedBoard board_;
  sim::FakePei pei_;
};

// The root port reports no ASPM support in Link Capabilities while the
// GPU reports L0s and L1: the link must stay at ASPM disabled at both
// ends, however the firmware left Link Control and whatever the policy
// asks for.
TEST_P(RealMachineReplay, RootPortWithoutAspmSupportKeepsTheLinkAtAspmDisabled) {
  const uint8_t rootCap = dumps::WalkStandard(*root_, 0x10);
  const uint8_t endpointCap = dumps::WalkStandard(*endpoint_, 0x10);
  ASSERT_EQ((root_->U32(rootCap + 0x0C) >> 10) & 3, 0u);
  ASSERT_EQ((endpoint_->U32(endpointCap + 0x0C) >> 10) & 3, 3u);
  for (uint32_t aspmSetting : {4u, 3u, 2u}) {
    SCOPED_TRACE(aspmSetting);
    Root().Poke(rootCap + 0x10, 16, Root().Peek(rootCap + 0x10, 16) | 0x2);  // L1 left enabled
    Endpoint().Poke(endpointCap + 0x10, 16, Endpoint().Peek(endpointCap + 0x10, 16) | 0x2);
    CachedResumeTable = 0;
    EXPECT_FALSE(EfiError(ReplayPortPm(aspmSetting)));
    EXPECT_EQ(Root().Peek(rootCap + 0x10, 16) & 3, 0u);
    EXPECT_EQ(Endpoint().Peek(endpointCap + 0x10, 16) & 3, 0u);
  }
}

// Both ends qualify for L1 PM Substates (all of bits 4:0 reported), so the
// link gets the larger of the two Common_Mode_Restore_Times (root port
// only) and the longer of the two T_POWER_ONs (both ends), the 163 840 ns
// LTR_L1.2 threshold and the enables of the mode; the GPU's LTR registers
// take the options' latencies, which are lower than nothing gathered.
TEST_P(RealMachineReplay, L1SubstatesAndLtrFollowTheCapturedCapabilities) {
  const uint16_t rootL1ss = dumps::WalkExtended(*root_, kL1ssId);
  const uint16_t endpointL1ss = dumps::WalkExtended(*endpoint_, kL1ssId);
  const uint16_t endpointLtr = dumps::WalkExtended(*endpoint_, kLtrId);
  ASSERT_TRUE(rootL1ss && endpointL1ss && endpointLtr);
  const uint32_t rootCaps = root_->U32(rootL1ss + 4);
  const uint32_t endpointCaps = endpoint_->U32(endpointL1ss + 4);
  ASSERT_EQ(rootCaps & 0x1F, 0x1Fu);
  ASSERT_EQ(endpointCaps & 0x1F, 0x1Fu);

  const uint32_t commonModeRestore = std::max((rootCaps >> 8) & 0xFF, (endpointCaps >> 8) & 0xFF);
  // The root port's own value stands unless the endpoint's is longer.
  const uint32_t tPowerOn = TPowerOnUs(endpointCaps) > TPowerOnUs(rootCaps) ? endpointCaps : rootCaps;
  const uint32_t tPowerOnField = ((tPowerOn >> 19) & 0x1F) << 3 | ((tPowerOn >> 16) & 3);

  ASSERT_FALSE(EfiError(ReplayPortPm(4)));

  const uint32_t rootControl1 = Root().Peek(rootL1ss + 8, 32);
  EXPECT_EQ(rootControl1 & 0xF, kL1ssEnableAll);
  EXPECT_EQ((rootControl1 >> 8) & 0xFF, commonModeRestore);
  EXPECT_EQ(rootControl1 & 0xE3FF0000u, kL12Threshold);
  EXPECT_EQ(Root().Peek(rootL1ss + 12, 32) & 0xFB, tPowerOnField);

  const uint32_t endpointControl1 = Endpoint().Peek(endpointL1ss + 8, 32);
  EXPECT_EQ(endpointControl1 & 0xF, kL1ssEnableAll);
  EXPECT_EQ(endpointControl1 & 0xE3FF0000u, kL12Threshold);
  EXPECT_EQ(endpointControl1 & 0xFF00, endpoint_->U32(endpointL1ss + 8) & 0xFF00);  // not written below the port
  EXPECT_EQ(Endpoint().Peek(endpointL1ss + 12, 32) & 0xFB, tPowerOnField);

  const uint8_t endpointCap = dumps::WalkStandard(*endpoint_, 0x10);
  const bool ltrSupported = (endpoint_->U32(endpointCap + 0x24) & (1u << 11)) != 0;
  EXPECT_EQ((Endpoint().Peek(endpointCap + 0x28, 16) & 0x0400) != 0, ltrSupported);
  EXPECT_EQ(Endpoint().Peek(endpointLtr + 4, 16) & 0x1FFF, 0x0846u);
  EXPECT_EQ(Endpoint().Peek(endpointLtr + 6, 16) & 0x1FFF, 0x0850u);
}

// The root port's own bus numbers as captured, and the resume state in
// which the port has none and the entry lends it its recorded ones.
INSTANTIATE_TEST_SUITE_P(BusNumbers, RealMachineReplay,
                         testing::Values(sim::BusNumbers::AsCaptured, sim::BusNumbers::AllCleared),
                         [](const auto& info) {
                           return info.param == sim::BusNumbers::AsCaptured ? std::string("AsCaptured")
                                                                            : std::string("AllCleared");
                         });

}  // namespace

// The simulator's capability registers behave as the PCI Express Base
// Specification declares them: tests of the module rely on a write that
// hardware would drop being dropped here too.
#include <gtest/gtest.h>

#include "sim/Capabilities.h"
#include "tests/CaseNames.h"

namespace sim {
namespace {

// Counts the self-clearing bits written, as a link-training model would.
class PulseCountingFunction : public PciFunction {
 public:
  using PciFunction::PciFunction;
  int pulses = 0;
  uint16_t lastOffset = 0;

 protected:
  void OnSelfClearingWrite(uint16_t offset, uint8_t bits) override {
    ++pulses;
    lastOffset = offset;
    (void)bits;
  }
};

struct MaskCase {
  const char* what;
  PortType type;
  PcieFunctionConfig config;
  uint16_t offset;  // relative to the capability, or absolute when extended
  bool extended;
  unsigned width;
  uint32_t before;  // poked first (0xFFFFFFFF: keep the placed value)
  uint32_t written;
  uint32_t expected;
};

constexpr uint32_t kKeep = 0xFFFFFFFFu;

std::unique_ptr<PciFunction> Make(PortType type, const PcieFunctionConfig& config) {
  switch (type) {
    case PortType::RootPort:
      return MakeRootPort(28, 0, 0x8086, 0x0F10, config);
    case PortType::SwitchUpstream:
      return MakeSwitchUpstreamPort(0, 0, 0x1C2E, 0x0A01, config);
    case PortType::SwitchDownstream:
      return MakeSwitchDownstreamPort(1, 0, 0x1C2E, 0x0A01, config);
    default:
      return MakePcieEndpoint(0, 0, 0x1C2D, 0x0E01, 0x020000, config);
  }
}

uint16_t PcieCap(const PciFunction& f) { return IsDownstreamPort(*FindPortType(f)) ? 0x40 : 0x70; }

PcieFunctionConfig WithClockPm() {
  PcieFunctionConfig c;
  c.pcie.clockPowerManagement = true;
  return c;
}
PcieFunctionConfig WithLtrObff() {
  PcieFunctionConfig c;
  c.ltrCapability = true;
  c.pcie.obffSupported = 2;
  return c;
}
PcieFunctionConfig WithL1ss(uint32_t supported) {
  PcieFunctionConfig c;
  c.l1PmSubstates = true;
  c.l1ss.supported = supported;
  return c;
}

const MaskCase kMaskCases[] = {
    // Retrain Link (5) reads 0; Enable Clock PM (8) does not exist downstream;
    // a root port's Read Completion Boundary (3) is hardwired.
    {"root port Link Control", PortType::RootPort, {}, pcie::LinkControl, false, 16, kKeep, 0xFFFF, 0x0ED3},
    {"switch downstream Link Control (no RCB)",
     PortType::SwitchDownstream,
     {},
     pcie::LinkControl,
     false,
     16,
     kKeep,
     0xFFFF,
     0x0ED3},
    {"endpoint Link Control without Clock PM",
     PortType::Endpoint,
     {},
     pcie::LinkControl,
     false,
     16,
     kKeep,
     0xFFFF,
     0x02CB},
    {"endpoint Link Control with Clock PM", PortType::Endpoint, WithClockPm(), pcie::LinkControl, false, 16, kKeep,
     0xFFFF, 0x03CB},
    {"ASPM Control and Common Clock read back",
     PortType::Endpoint,
     {},
     pcie::LinkControl,
     false,
     16,
     kKeep,
     0x0042,
     0x0042},
    {"Link Status read-only upstream", PortType::Endpoint, {}, pcie::LinkStatus, false, 16, 0x1011, 0xFFFF, 0x1011},
    {"Link Status bandwidth bits write-1-to-clear downstream",
     PortType::RootPort,
     {},
     pcie::LinkStatus,
     false,
     16,
     0xF011,
     0xFFFF,
     0x3011},
    {"Slot Status change bits write-1-to-clear",
     PortType::RootPort,
     {},
     pcie::SlotStatus,
     false,
     16,
     0x0148,
     0x0008,
     0x0140},
    {"Slot Status Presence Detect State read-only",
     PortType::RootPort,
     {},
     pcie::SlotStatus,
     false,
     16,
     0x0040,
     0xFFFF,
     0x0040},
    {"Slot Control interlock pulse reads 0",
     PortType::RootPort,
     {},
     pcie::SlotControl,
     false,
     16,
     kKeep,
     0xFFFF,
     0x37FF},
    {"endpoint has no Slot Control", PortType::Endpoint, {}, pcie::SlotControl, false, 16, kKeep, 0xFFFF, 0},
    {"Max_Payload_Size and Max_Read_Request_Size",
     PortType::Endpoint,
     {},
     pcie::DeviceControl,
     false,
     16,
     kKeep,
     0x50A0,
     0x50A0},
    {"Device Status errors write-1-to-clear",
     PortType::Endpoint,
     {},
     pcie::DeviceStatus,
     false,
     16,
     0x002F,
     0x0005,
     0x002A},
    {"LTR and OBFF enables where supported", PortType::Endpoint, WithLtrObff(), pcie::DeviceControl2, false, 16, kKeep,
     0x6400, 0x6400},
    {"LTR and OBFF enables hardwired without support",
     PortType::Endpoint,
     {},
     pcie::DeviceControl2,
     false,
     16,
     kKeep,
     0x6400,
     0},
    {"Completion Timeout Value and Disable where supported",
     PortType::Endpoint,
     {},
     pcie::DeviceControl2,
     false,
     16,
     kKeep,
     0x001F,
     0x001F},
    {"Completion Timeout reserved in a switch port",
     PortType::SwitchUpstream,
     {},
     pcie::DeviceControl2,
     false,
     16,
     kKeep,
     0x001F,
     0},
    {"Device Capabilities read-only",
     PortType::Endpoint,
     {},
     pcie::DeviceCapabilities,
     false,
     32,
     kKeep,
     0xFFFFFFFF,
     0x00008FC1},
    {"TC/VC Map bit 0 stays set in VC0",
     PortType::RootPort,
     {},
     0x140 + vc::Resource0Control,
     true,
     8,
     kKeep,
     0x00,
     0x01},
    {"TC/VC Map bits 7:1 read-write", PortType::Endpoint, {}, 0x140 + vc::Resource0Control, true, 8, kKeep, 0xF1, 0xF1},
    {"VC0 ID and enable fixed, port arbitration load reads 0",
     PortType::Endpoint,
     {},
     0x140 + vc::Resource0Control,
     true,
     32,
     kKeep,
     0x00000000,
     0x80000001},
    {"LTR latency bits 15:13 reserved", PortType::Endpoint, WithLtrObff(), 0x180 + ltr::MaxSnoopLatency, true, 16,
     kKeep, 0xFFFF, 0x1FFF},
    {"L1SS Control 1 all fields on a root port", PortType::RootPort, WithL1ss(0x1F), 0x200 + l1ss::Control1, true, 32,
     kKeep, 0xFFFFFFFF, 0xE3FFFF0F},
    {"L1SS Control 1 upstream keeps Common_Mode_Restore_Time reserved", PortType::Endpoint, WithL1ss(0x1F),
     0x200 + l1ss::Control1, true, 32, kKeep, 0xFFFFFFFF, 0xE3FF000F},
    {"L1SS enables of unsupported substates hardwired", PortType::Endpoint, WithL1ss(0x1A), 0x200 + l1ss::Control1,
     true, 32, kKeep, 0xFFFFFFFF, 0x0000000A},
    {"L1SS Control 2 T_POWER_ON fields", PortType::Endpoint, WithL1ss(0x1F), 0x200 + l1ss::Control2, true, 32, kKeep,
     0xFFFFFFFF, 0x000000FB},
    {"L1SS Control 2 reserved without L1.2", PortType::Endpoint, WithL1ss(0x1A), 0x200 + l1ss::Control2, true, 32,
     kKeep, 0xFFFFFFFF, 0},
    {"L1SS Capabilities read-only", PortType::Endpoint, WithL1ss(0x1F), 0x200 + l1ss::Capabilities, true, 32, kKeep, 0,
     0x1F},
};

void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.what; }

class CapabilityMaskTest : public testing::TestWithParam<MaskCase> {};

TEST_P(CapabilityMaskTest, WriteLeavesTheDeclaredBits) {
  const MaskCase& c = GetParam();
  auto f = Make(c.type, c.config);
  const uint16_t at = c.extended ? c.offset : static_cast<uint16_t>(PcieCap(*f) + c.offset);
  if (c.before != kKeep) f->Poke(at, c.width, c.before);
  f->ConfigWrite(at, c.width, c.written);
  EXPECT_EQ(f->ConfigRead(at, c.width), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Registers, CapabilityMaskTest, testing::ValuesIn(kMaskCases), bench::NameFromWhat());

// In a multi-function device on an Upstream Port, function 0's LTR and OBFF
// enables act for the component; in its other functions they are RsvdP.
// Root ports are each their own link, whatever their function number.
TEST(SimCapabilities, LtrAndObffEnablesBelongToFunctionZeroOfAMultiFunctionDevice) {
  struct Case {
    const char* what;
    bool rootPort;
    uint8_t function;
    uint32_t expected;
  };
  const Case cases[] = {
      {"endpoint function 0", false, 0, 0x6400}, {"endpoint function 1", false, 1, 0},
      {"endpoint function 3", false, 3, 0},      {"root port function 0", true, 0, 0x6400},
      {"root port function 2", true, 2, 0x6400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto f = c.rootPort ? MakeRootPort(28, c.function, 0x8086, 0x0F10, WithLtrObff())
                        : MakePcieEndpoint(0, c.function, 0x1C2D, 0x0E01, 0x020000, WithLtrObff());
    const uint16_t at = static_cast<uint16_t>(PcieCap(*f) + pcie::DeviceControl2);
    f->ConfigWrite(at, 16, 0x6400);
    EXPECT_EQ(f->ConfigRead(at, 16), c.expected);
  }
}

TEST(SimCapabilities, RetrainLinkPulsesTheModelAndReadsZero) {
  PulseCountingFunction port(28, 0, 0x8086, 0x0F10, 0x060400, pci::HeaderLayoutBridge);
  PcieFunctionConfig config;
  config.pcie.portType = PortType::RootPort;
  AddTypicalCapabilities(port, config);
  port.ConfigWrite(0x40 + pcie::LinkControl, 16, pcie::linkctl::RetrainLink.Mask() | pcie::linkctl::CommonClock.Mask());
  EXPECT_EQ(port.pulses, 1);
  EXPECT_EQ(port.lastOffset, 0x40 + pcie::LinkControl);
  EXPECT_EQ(port.ConfigRead(0x40 + pcie::LinkControl, 16), pcie::linkctl::CommonClock.Mask());
}

TEST(SimCapabilities, TypicalLayoutsLinkInAddressOrder) {
  PcieFunctionConfig config;
  config.ltrCapability = true;
  config.l1PmSubstates = true;
  auto rp = MakeRootPort(28, 0, 0x8086, 0x0F10, config);
  EXPECT_EQ(rp->Peek(pci::CapabilitiesPointer, 8), 0x40u);
  EXPECT_EQ(rp->Peek(0x40, 16), 0x8010u);
  EXPECT_EQ(rp->Peek(0x80, 16), 0xA005u);
  EXPECT_EQ(rp->Peek(0xA0, 16), 0x0001u);
  EXPECT_NE(rp->Peek(pci::Status, 16) & 0x10, 0u);
  // Root-port registers the module reads at fixed offsets.
  EXPECT_EQ(rp->Peek(0x5A, 16) & pcie::slotsta::PresenceDetectState.Mask(), pcie::slotsta::PresenceDetectState.Mask());
  EXPECT_EQ(rp->Peek(0x42, 16), 0x0142u);  // version 2, root port, slot implemented

  EXPECT_EQ(rp->Peek(0x100, 32), 0x14020001u);
  EXPECT_EQ(rp->Peek(0x140, 32), 0x18010002u);
  EXPECT_EQ(rp->Peek(0x180, 32), 0x20010018u);
  EXPECT_EQ(rp->Peek(0x200, 32), 0x0001001Eu);

  auto ep = MakePcieEndpoint(0, 0, 0x1C2D, 0x0E01, 0x020000, PcieFunctionConfig{.virtualChannel = false});
  EXPECT_EQ(ep->Peek(pci::CapabilitiesPointer, 8), 0x40u);
  EXPECT_EQ(ep->Peek(0x40, 16), 0x5001u);
  EXPECT_EQ(ep->Peek(0x50, 16), 0x7005u);
  EXPECT_EQ(ep->Peek(0x70, 16), 0x0010u);
  EXPECT_EQ(ep->Peek(0x100, 32), 0x00020001u);  // AER alone
}

TEST(SimCapabilities, CardBusPointerLivesAt0x14) {
  PciFunction f(0, 0, 0x1C2F, 0x0C01, 0x060700, pci::HeaderLayoutCardBus);
  AddCapability(f, 0x80, capid::PowerManagement);
  LinkCapabilities(f, {0x80});
  EXPECT_EQ(f.Peek(pci::CardBusCapabilitiesPointer, 8), 0x80u);
  EXPECT_EQ(f.Peek(pci::CapabilitiesPointer, 8), 0u);
}

TEST(SimCapabilities, MasksAppliedToDumpedContentsKeepThem) {
  // A function filled byte by byte, as from a configuration-space dump: a
  // switch downstream port's PCI Express capability at 0x68 and an L1 PM
  // Substates capability at 0x150.
  PciFunction f(2, 0, 0x1C2E, 0x0A01, 0x060400, pci::HeaderLayoutBridge);
  f.Poke(pci::CapabilitiesPointer, 8, 0x68);
  f.Poke(0x68, 16, 0x0010);
  f.Poke(0x68 + pcie::CapabilitiesRegister, 16, 0x0162);
  f.Poke(0x68 + pcie::LinkControl, 16, 0x0043);
  f.Poke(0x68 + pcie::SlotStatus, 16, 0x0048);
  f.Poke(0x100, 32, 0x1500000B);  // vendor-specific, next 0x150
  f.Poke(0x150, 32, 0x0001001E);
  f.Poke(0x150 + l1ss::Capabilities, 32, 0x0028281F);
  ApplyKnownCapabilityMasks(f);

  EXPECT_EQ(f.Peek(0x68 + pcie::LinkControl, 16), 0x0043u);
  f.ConfigWrite(0x68 + pcie::LinkControl, 16, 0x0023);
  EXPECT_EQ(f.ConfigRead(0x68 + pcie::LinkControl, 16), 0x0003u);
  f.ConfigWrite(0x68 + pcie::SlotStatus, 16, 0x0008);
  EXPECT_EQ(f.ConfigRead(0x68 + pcie::SlotStatus, 16), 0x0040u);
  // Downstream port: Common_Mode_Restore_Time is programmable.
  f.ConfigWrite(0x150 + l1ss::Control1, 32, 0x0000280F);
  EXPECT_EQ(f.ConfigRead(0x150 + l1ss::Control1, 32), 0x0000280Fu);
  f.ConfigWrite(0x150 + l1ss::Capabilities, 32, 0);
  EXPECT_EQ(f.ConfigRead(0x150 + l1ss::Capabilities, 32), 0x0028281Fu);
}

}  // namespace
}  // namespace sim

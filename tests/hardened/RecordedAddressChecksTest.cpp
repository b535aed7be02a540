// The hardened module: before an entry touches anything, the addresses it
// carries are compared with what the live machine decodes. The board has
// root ports at 0:28.0 and 0:28.1, each with an endpoint below, the HD Audio
// function 0:27.0 (memory space enabled) whose memory BAR holds the
// controller at 0xF7F10000, and the chipset register block at 0xFED1C000
// (LPC register 0xF0). Genuine entries run as
// in the default module; an entry whose addresses leave its device is
// refused with EFI_SECURITY_VIOLATION, writes nothing and is consumed.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "firmware/ResumeCaller.h"
#include "hw/ConfigAddress.h"
#include "include/Hardening.h"
#include "include/ResumeScript.h"
#include "sim/HdaController.h"
#include "sim/LaptopBoard.h"
#include "tests/PcieBench.h"

namespace {

static_assert(HardenedBuild, "this suite runs against the hardened module");

using bench::Cfg;
using bench::kTable;

constexpr uint8_t kPort = bench::kRootPortDevice;
constexpr uint8_t kHdaDevice = 27;
constexpr uint32_t kController = 0xF7F10000u;
using bench::kBlock;
constexpr uint32_t kSidebandTarget = 0x100;
constexpr uint32_t kHostBridge60 = 0xE0000001u;  // window at 0xE0000000, 256 buses

class Hardened : public bench::PcieBench {
 protected:
  Hardened() {
    AddEndpoint(&rootPort(), 0, 0);
    MakeMultiFunction(rootPort());
    otherPort_ = &AddRootPort(bench::Pcie(1), 1);
    otherSwitch_ = &Add(otherPort_, sim::PortType::SwitchUpstream, 0, 0, bench::Pcie(1), 0x060400);
    hdaFunction_ = &Attach(nullptr, sim::MakeEndpoint(kHdaDevice, 0, 0x8086, 0x9C20, 0x040300));
    hdaFunction_->Poke(0x10, 32, kController | 0x4);  // 64-bit memory BAR, upper half 0
    hdaFunction_->Poke(0x04, 16, 0x0006);             // Command: Memory Space Enable, Bus Master Enable
    auto controller = std::make_unique<sim::HdaController>(kController);
    hda_ = controller.get();
    machine().AddMmioDevice(std::move(controller));
    machine().sideband().SetTarget(0, kSidebandTarget, 0);
  }

  // Runs the script's first entry; the trace holds that invocation only.
  EFI_STATUS RunFirst(sim::ScriptWriter& script) {
    script.Write();
    machine().trace().Clear();
    return Invoke();
  }
  bool NothingWritten() const {
    for (const auto& a : machine_->trace().events()) {
      if (a.kind == sim::AccessKind::MmioWrite) return false;
      if (a.kind == sim::AccessKind::MemWrite && a.address != kTable + ResumeTableNextOffsetOffset) return false;
    }
    return true;
  }
  static std::vector<uint8_t> PortPm(const sim::PortPmPayloadFields& fields) {
    return sim::EncodePortPmPayload(fields);
  }
  static sim::PortPmPayloadFields GenuinePortPm() {
    sim::PortPmPayloadFields p;
    p.rootPortDevice = kPort;
    p.tempSecondaryBus = 1;
    p.tempSubordinateBus = 1;
    return p;
  }

  sim::PciFunction* otherPort_ = nullptr;
  sim::PciFunction* otherSwitch_ = nullptr;  // a switch's upstream port below 0:28.1
  sim::PciFunction* hdaFunction_ = nullptr;
  sim::HdaController* hda_ = nullptr;
};

TEST_F(Hardened, GenuineEntriesRunAsRecorded) {
  sim::ScriptWriter script(machine(), kTable);
  script.HdaVerb(kController, 0x00170500)
      .SidebandRmw(kBlock, kSidebandTarget, 0, 0x5)
      .DownstreamInit(0, kPort, 0, 1, 1)
      .PortPm(PortPm(GenuinePortPm()))
      .Write();
  for (int entry = 0; entry < 4; ++entry) {
    SCOPED_TRACE(entry);
    const EFI_STATUS status = Invoke();
    EXPECT_NE(status, EFI_SECURITY_VIOLATION);
    EXPECT_FALSE(EfiError(status));
  }
  EXPECT_EQ(NextOffset(), ResumeTableHeaderSize);
  EXPECT_EQ(hda_->verbs(), (std::vector<uint32_t>{0x00170500}));
  EXPECT_EQ(machine().sideband().Target(0, kSidebandTarget), 0x5u);
  EXPECT_EQ(rootPort().retrains(), 1u);
}

// The functions a case may change before its entry runs.
struct CaseBoard {
  sim::PciFunction& otherPort;  // 0:28.1
  sim::PciFunction& hdaFunction;
};

struct RefusedCase {
  const char* name;
  uint32_t type;
  std::vector<uint8_t> payload;
  uint32_t hostBridge60 = kHostBridge60;
  void (*arrange)(CaseBoard&) = nullptr;
};

// Bus numbers a root port keeps over the resume (firmware or the board set
// them): it routes those buses whatever an entry for another port writes.
void KeepBusNumbers(sim::PciFunction& bridge, uint8_t secondary, uint8_t subordinate) {
  bridge.Poke(0x18, 32, (uint32_t{subordinate} << 16) | (uint32_t{secondary} << 8));
}
void HdaBar(sim::PciFunction& f, uint32_t base) { f.Poke(0x10, 32, base | 0x4); }
void HdaCommand(sim::PciFunction& f, uint16_t command) { f.Poke(0x04, 16, command); }

std::vector<uint8_t> HdaPayload(uint32_t base) {
  std::vector<uint8_t> p;
  sim::PutLe32(p, base);
  sim::PutLe32(p, 0x00170500);
  return p;
}
std::vector<uint8_t> SidebandPayload(uint32_t base) {
  std::vector<uint8_t> p;
  sim::PutLe32(p, base);
  sim::PutLe32(p, kSidebandTarget);
  sim::PutLe32(p, 0);
  sim::PutLe32(p, 0x41414141);
  return p;
}
std::vector<uint8_t> DownstreamPayload(uint8_t bus, uint8_t device, uint8_t function, uint8_t secondary,
                                       uint8_t subordinate) {
  return {bus, device, function, secondary, subordinate, 0, 0, 0};
}
template <class Change>
std::vector<uint8_t> PortPmWith(Change change) {
  sim::PortPmPayloadFields p;
  p.rootPortDevice = kPort;
  p.tempSecondaryBus = 1;
  p.tempSubordinateBus = 1;
  change(p);
  return sim::EncodePortPmPayload(p);
}

// Host bridge register 0x60 with a 128-bus window (length 01b).
constexpr uint32_t k128Buses = 0xE0000000u | (1u << 1) | 1u;

const std::vector<RefusedCase>& RefusedCases() {
  static const std::vector<RefusedCase> cases = {
      {"verb aimed at the table's cursor", 0, HdaPayload(kTable + 4 - 0x60)},
      {"verb aimed at the LPC bridge's registers", 0, HdaPayload(Cfg(0, 31, 0, 0xDC) - 0x60)},
      {"verb aimed at low memory", 0, HdaPayload(0x46)},
      {"verb aimed at page 1", 0, HdaPayload(0x100)},
      {"verb inside the controller, not at its base", 0, HdaPayload(kController + 0x1000)},
      {"verb at the root port's configuration space", 0, HdaPayload(Cfg(0, kPort, 0, 0))},
      {"sideband block aimed at the table header", 3, SidebandPayload(kTable - sim::SidebandInterface::DataOffset)},
      {"sideband block at low memory", 3, SidebandPayload(0x100)},
      {"sideband block at the HD Audio controller", 3, SidebandPayload(kController)},
      {"downstream init below a port off bus 0", 1, DownstreamPayload(1, 0, 0, 2, 2)},
      {"downstream init at an absent port", 1, DownstreamPayload(0, 5, 0, 1, 1)},
      {"downstream init at the LPC bridge", 1, DownstreamPayload(0, 31, 0, 1, 1)},
      {"downstream init with secondary bus 0", 1, DownstreamPayload(0, kPort, 0, 0, 1)},
      {"downstream init past a 128-bus window", 1, DownstreamPayload(0, kPort, 0, 0x80, 0x80), k128Buses},
      {"downstream init whose subordinate bus leaves the window", 1, DownstreamPayload(0, kPort, 0, 1, 0x90),
       k128Buses},
      {"port PM of a port off bus 0", 2, PortPmWith([](auto& p) { p.rootPortBus = 2; })},
      {"port PM of the host bridge", 2, PortPmWith([](auto& p) { p.rootPortDevice = 0; })},
      {"port PM lending buses past the window", 2, PortPmWith([](auto& p) { p.tempSecondaryBus = 0x80; }), k128Buses},
      {"port PM options in the chipset register block", 2, PortPmWith([](auto& p) { p.options = kBlock + 0x100; })},
      {"port PM ASPM table over the HD Audio registers", 2, PortPmWith([](auto& p) {
         p.aspmOverrideCount = 2;
         p.aspmOverrideTable = kController + 0x3FF0;
         p.policyRevision = 2;
       })},
      {"port PM LTR table in the configuration window", 2, PortPmWith([](auto& p) {
         p.ltrOverrideCount = 1;
         p.ltrOverrideTable = bench::RootPortLtrValue(Cfg(0, kPort, 0));
       })},
      {"port PM LTR table wrapping past 4 GiB", 2, PortPmWith([](auto& p) {
         p.ltrOverrideCount = 4;
         p.ltrOverrideTable = 0xFFFFFFF0u;
       })},
      // Buses another root port routes: the entry's accesses to them would
      // program that port's devices.
      {"downstream init numbering the bus another root port keeps", 1, DownstreamPayload(0, kPort, 0, 1, 1),
       kHostBridge60, [](CaseBoard& b) { KeepBusNumbers(b.otherPort, 1, 1); }},
      {"downstream init whose buses take in another root port's", 1, DownstreamPayload(0, kPort, 0, 1, 4),
       kHostBridge60, [](CaseBoard& b) { KeepBusNumbers(b.otherPort, 3, 3); }},
      {"port PM lending a bus another root port keeps", 2, PortPmWith([](auto& p) {
         p.tempSecondaryBus = 2;
         p.tempSubordinateBus = 2;
       }),
       kHostBridge60, [](CaseBoard& b) { KeepBusNumbers(b.otherPort, 1, 2); }},
      // HD Audio functions that do not decode the base the verb names.
      {"verb to an HD Audio function whose memory space is disabled", 0, HdaPayload(kController), kHostBridge60,
       [](CaseBoard& b) { HdaCommand(b.hdaFunction, 0); }},
      {"verb to a disabled function's old BAR in RAM", 0, HdaPayload(0x00100000u), kHostBridge60,
       [](CaseBoard& b) {
         HdaCommand(b.hdaFunction, 0);
         HdaBar(b.hdaFunction, 0x00100000u);
       }},
      {"verb to a BAR left at the bootstrap window", 0, HdaPayload(BootstrapPciExpressBase), kHostBridge60,
       [](CaseBoard& b) { HdaBar(b.hdaFunction, BootstrapPciExpressBase); }},
      {"verb to a BAR over the chipset register block", 0, HdaPayload(kBlock), kHostBridge60,
       [](CaseBoard& b) { HdaBar(b.hdaFunction, kBlock); }},
      {"verb to a BAR off the controller's 16 KiB boundary", 0, HdaPayload(kController + 0x2000), kHostBridge60,
       [](CaseBoard& b) { HdaBar(b.hdaFunction, kController + 0x2000); }},
  };
  return cases;
}

// A power-management walk keeps the numbers a bridge below the port already
// holds. Here the switch below 0:28.1 keeps bus 5, which 0:28.0 routes to
// its endpoint: the walk would give that endpoint 0:28.1's policy. The
// entry is refused when the walk meets the switch; until then it has
// written only 0:28.1's temporary bus numbers, which it clears again.
TEST_F(Hardened, WalkMeetingABridgeThatKeepsAnotherPortsBusIsRefusedBeforeAnyPolicy) {
  const auto keep = [](sim::PciFunction& bridge, uint8_t bus) {
    bridge.Poke(0x18, 32, (uint32_t{bus} << 16) | (uint32_t{bus} << 8));
  };
  keep(rootPort(), 5);
  keep(*otherSwitch_, 5);
  sim::ScriptWriter script(machine(), kTable);
  script.PortPm(PortPmWith([](auto& p) {
    p.rootPortFunction = 1;
    p.tempSecondaryBus = 1;
    p.tempSubordinateBus = 2;
  }));
  EXPECT_EQ(RunFirst(script), EFI_SECURITY_VIOLATION);
  std::vector<uint32_t> writes;
  for (const auto& a : machine().trace().events()) {
    if (a.kind == sim::AccessKind::MmioWrite) writes.push_back(a.address);
  }
  const uint32_t portBusNumbers = Cfg(0, kPort, 1, 0x18);
  EXPECT_EQ(writes, (std::vector<uint32_t>{portBusNumbers, portBusNumbers}));
  EXPECT_EQ(otherPort_->Peek(0x18, 32) & 0x00FFFFFFu, 0u);
  EXPECT_EQ(NextOffset(), ResumeTableHeaderSize);
}

// Each case: the entry first, a genuine sideband entry after it. The refused
// entry writes nothing anywhere but the cursor, which moves past it, and
// the next invocation runs the genuine one.
TEST_F(Hardened, EntriesWhoseAddressesLeaveTheirDeviceAreRefusedAndConsumed) {
  machine().SaveResetPoint();
  for (const RefusedCase& c : RefusedCases()) {
    SCOPED_TRACE(c.name);
    machine().ResetToSavedPoint();
    if (c.arrange != nullptr) {
      CaseBoard board{*otherPort_, *hdaFunction_};
      c.arrange(board);
    }
    CachedResumeTable = 0;
    machine().HostBridge()->Poke(bench::kHostBridgeWindowBase, 32, c.hostBridge60);
    machine().sideband().SetTarget(0, kSidebandTarget, 0);
    const size_t messages = machine().sideband().messages().size();
    sim::ScriptWriter script(machine(), kTable);
    script.Raw(c.type, c.payload).SidebandRmw(kBlock, kSidebandTarget, 0, 0x5);
    EXPECT_EQ(RunFirst(script), EFI_SECURITY_VIOLATION);
    EXPECT_TRUE(NothingWritten());
    EXPECT_EQ(machine().sideband().messages().size(), messages);
    EXPECT_EQ(NextOffset(), script.entry_offsets()[1]);
    EXPECT_TRUE(hda_->verbs().empty());

    EXPECT_EQ(Invoke(), EFI_SUCCESS);
    EXPECT_EQ(machine().sideband().Target(0, kSidebandTarget), 0x5u);
  }
}

// A table that overlaps device registers is not touched: its cursor would
// be a register. Here the HD Audio BAR is moved over the table's header
// (nothing of the table is read), then over its second entry (only
// TableSize is read).
TEST_F(Hardened, TableOverDeviceRegistersIsNeitherRunNorWritten) {
  struct Case {
    const char* name;
    uint32_t bar;
    std::vector<uint32_t> tableReads;
  };
  const Case cases[] = {{"header", kTable, {}}, {"second entry", kTable + 0x20, {kTable}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CachedResumeTable = 0;
    hdaFunction_->Poke(0x10, 32, c.bar);
    const size_t messages = machine().sideband().messages().size();
    sim::ScriptWriter script(machine(), kTable);
    script.SidebandRmw(kBlock, kSidebandTarget, 0, 0x5).SidebandRmw(kBlock, kSidebandTarget, 0, 0x7);
    EXPECT_EQ(RunFirst(script), EFI_SECURITY_VIOLATION);
    std::vector<uint32_t> tableReads;
    for (const auto& a : machine().trace().events()) {
      EXPECT_NE(a.kind, sim::AccessKind::MemWrite);
      EXPECT_NE(a.kind, sim::AccessKind::MmioWrite);
      if (a.kind == sim::AccessKind::MemRead) tableReads.push_back(a.address);
    }
    EXPECT_EQ(tableReads, c.tableReads);
    EXPECT_EQ(machine().sideband().messages().size(), messages);
    EXPECT_EQ(NextOffset(), ResumeTableHeaderSize);
  }
}

// The platform's resume caller on such a table: the refused table keeps its
// cursor (between entries here), so the caller stops as soon as a call
// leaves the cursor where the previous one did, instead of calling until the
// platform's bound.
TEST_F(Hardened, ResumeCallerStopsOnATableRefusedAsAWhole) {
  hdaFunction_->Poke(0x10, 32, kTable + 0x20);
  sim::ScriptWriter script(machine(), kTable);
  script.SidebandRmw(kBlock, kSidebandTarget, 0, 0x5).SidebandRmw(kBlock, kSidebandTarget, 0, 0x7);
  script.Write(script.entry_offsets()[1]);
  pei_.bootMode = BOOT_ON_S3_RESUME;
  const ResumeScriptRunResult result = RunResumeScript(nullptr, pei_.services(), 64, nullptr);
  EXPECT_EQ(result.FirstError, EFI_SECURITY_VIOLATION);
  EXPECT_EQ(pei_.CountCalls(sim::PeiCall::Service::GetBootMode), 2u);
  EXPECT_EQ(NextOffset(), script.entry_offsets()[1]);
  EXPECT_TRUE(machine().sideband().messages().empty());
}

// In the hardened module a bus beyond those the window decodes is nowhere,
// as a bus past 4 GiB is in both modules: the length field of register 0x60
// bounds every configuration address, whatever bus numbers a bridge holds.
TEST_F(Hardened, BusesBeyondTheWindowLengthLieNowhere) {
  struct Case {
    uint32_t register60;
    uint32_t buses;
  };
  const Case cases[] = {{0xE0000001u, 256}, {0xE0000003u, 128}, {0xE0000005u, 64}, {0xE0000007u, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.register60);
    machine().HostBridge()->Poke(bench::kHostBridgeWindowBase, 32, c.register60);
    EXPECT_EQ(PciExpressWindowBuses(c.register60), c.buses);
    EXPECT_EQ(PciExpressAddress(PciRoutingId(static_cast<uint8_t>(c.buses - 1), 0, 0)),
              Cfg(static_cast<uint8_t>(c.buses - 1), 0, 0, 0));
    if (c.buses < 256) {
      machine().trace().Clear();
      const uint32_t beyond = PciExpressAddress(PciRoutingId(static_cast<uint8_t>(c.buses), 0, 0));
      EXPECT_EQ(beyond, PciExpressNowhere);
      EXPECT_EQ(PciRead16(beyond), 0xFFFF);
      PciWrite32(bench::BusNumbers(beyond), 0x00020201);
      EXPECT_EQ(machine().trace().Total(), 1u);  // register 0x60 alone
    }
  }
}

// A port that still holds bus numbers beyond a 64-bus window: the walk of a
// port power-management entry finds no device there and touches nothing
// outside the window.
TEST_F(Hardened, WalkBelowAPortHoldingBusesBeyondTheWindowStaysInside) {
  machine().HostBridge()->Poke(bench::kHostBridgeWindowBase, 32, 0xE0000005u);
  Number(rootPort(), 0, 0x50, 0x50);
  sim::ScriptWriter script(machine(), kTable);
  script.PortPm(PortPm(GenuinePortPm()));
  EXPECT_FALSE(EfiError(RunFirst(script)));
  for (const auto& a : bench::HardwareAccesses(machine().trace())) {
    if (a.kind == sim::AccessKind::IoRead || a.address >= 0xF8000000u) continue;
    EXPECT_LT(a.address, 0xE0000000u + (64u << 20)) << std::hex << a.address;
  }
}

}  // namespace

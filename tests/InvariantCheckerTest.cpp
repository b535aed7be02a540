// The fuzzers' invariant checker (fuzz/Invariants.*) on what the module is
// allowed to do: a fuzz run stops at the first input the checker rejects,
// so a checker stricter than the module hides every later fault. Each case
// is a whole resume checked invocation by invocation; a rejection aborts.
// The bounds are the default module's, so the hardened module is left out.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "dispatch/ResumeDispatch.h"
#include "fuzz/Invariants.h"
#include "sim/Board.h"
#include "sim/FakePei.h"
#include "sim/HdaController.h"
#include "sim/LaptopBoard.h"
#include "tests/TestBench.h"

namespace {

constexpr uint32_t kTable = 0x10000000u;
constexpr uint32_t kHdaBase = 0xD0000000u;

// Replays `invocations` invocations on `machine`, each checked.
void CheckedResume(sim::Machine& machine, int invocations) {
  sim::BindMachine(&machine);
  CachedResumeTable = 0;
  sim::FakePei pei;
  pei.resumeTableAddress = kTable;
  fuzz::InvariantChecker checker(machine, kTable);
  for (int i = 0; i < invocations; ++i) {
    checker.Begin();
    (void)ResumeDispatchEntryPoint(nullptr, pei.services());
    checker.End();
  }
  sim::BindMachine(nullptr);
}

std::unique_ptr<sim::Machine> Laptop(uint32_t pciExpressBase = 0xE0000000u) {
  sim::LaptopBoard board = sim::MakeLaptopBoard();
  board.machine->HostBridge()->Poke(0x60, 32, pciExpressBase | 1);
  board.machine->AddMmioDevice(std::make_unique<sim::HdaController>(kHdaBase));
  return std::move(board.machine);
}

TEST(InvariantChecker, AcceptsALowRecordedBaseTheModuleUsesAsRecorded) {
  SKIP_IN_HARDENED_MODULE();
  // A cursor on bytes a recorder never meant as an entry reads a codec verb
  // whose ControllerBase is 0x46: the module polls 0xAE and writes 0xA6, as
  // it may with any non-zero recorded base.
  auto machine = Laptop();
  sim::ScriptWriter(*machine, kTable).Raw(7, {}).HdaVerb(0x46, 0x00170500).Write(0x10);
  CheckedResume(*machine, 1);
  EXPECT_EQ(machine->PeekRam32(kTable + 4), 0x8u);  // the last entry ran: back to the first
}

TEST(InvariantChecker, AcceptsEntryRegisterWritesThatLandInRamAndSeesTheTableTheyLeave) {
  SKIP_IN_HARDENED_MODULE();
  // ControllerBase aimed just below the table: the verb write at base + 0x60
  // rewrites TableSize, the status write lands in RAM after it. The cursor
  // is then judged against the TableSize the write left.
  auto machine = Laptop();
  sim::ScriptWriter(*machine, kTable).HdaVerb(kTable - 0x60, 0x00000100).Write();
  CheckedResume(*machine, 2);
  EXPECT_EQ(machine->PeekRam32(kTable), 0x00000100u);
}

TEST(InvariantChecker, AcceptsConfigurationWritesThroughAWindowAtTheBootstrapAddress) {
  SKIP_IN_HARDENED_MODULE();
  // Host register 0x60 puts the window where the bootstrap window is, as on
  // most machines: the bring-up's configuration writes go through it.
  auto machine = Laptop(0xF8000000u);
  sim::ScriptWriter(*machine, kTable).DownstreamInit(0, sim::LaptopBoard::kRootPortDevice, 0, 1, 1).Write();
  CheckedResume(*machine, 2);
  EXPECT_GT(machine->trace().Count(sim::AccessKind::MmioWrite), 0u);
}

TEST(InvariantChecker, AcceptsConfigurationAccessesThroughAWindowAnEarlierEntryMovedToZero) {
  SKIP_IN_HARDENED_MODULE();
  // A codec verb whose ControllerBase is the bootstrap window writes its
  // verb (0) into host register 0x60: the window now starts at 0, and the
  // next entry's bring-up, naming 00:00.0, reads its Presence Detect at
  // physical 0x5A, as the module forms the address from the register.
  auto machine = Laptop();
  sim::ScriptWriter(*machine, kTable).HdaVerb(0xF8000000u, 0).DownstreamInit(0, 0, 0, 1, 1).Write();
  CheckedResume(*machine, 2);
  EXPECT_EQ(machine->PciExpressBase(), 0u);
}

TEST(InvariantChecker, AcceptsRegisterBlockAccessesAtTheBaseTheLpcBridgeHolds) {
  SKIP_IN_HARDENED_MODULE();
  // LPC register 0xF0 reads 0 (an earlier entry may have written it): a
  // port power-management entry on series B reads the root-port function
  // map at 0 + 0x404, as the module forms it from the register.
  auto machine = Laptop();
  machine->LpcBridge()->Poke(0xF0, 32, 0);
  sim::PortPmPayloadFields p;
  std::tie(p.tempSecondaryBus, p.tempSubordinateBus) = sim::LaptopTempBuses(sim::kWirelessPort);
  sim::ScriptWriter(*machine, kTable).PortPm(sim::EncodePortPmPayload(p)).Write();
  CheckedResume(*machine, 1);
  EXPECT_EQ(machine->PeekRam32(kTable + 4), 0x8u);
}

// Host register 0x60, as a hostile codec verb may leave it, puts the
// bring-up's temporary bus past the buses it decodes, or over RAM; the
// module, which forms every bus number's address from the base, writes
// there anyway, and each write lands where the chipset decodes it.
struct MovedWindow {
  const char* lands;
  uint32_t window;  // host register 0x60
  uint8_t portBus;  // the bus the entry names its root port on
  uint8_t secondaryBus;
};

class InvariantCheckerMovedWindow : public ::testing::TestWithParam<MovedWindow> {};

TEST_P(InvariantCheckerMovedWindow, AcceptsConfigurationWritesWhereTheyLand) {
  SKIP_IN_HARDENED_MODULE();
  const MovedWindow& c = GetParam();
  auto machine = Laptop();
  machine->HostBridge()->Poke(0x60, 32, c.window);
  sim::ScriptWriter(*machine, kTable)
      .DownstreamInit(c.portBus, sim::LaptopBoard::kRootPortDevice, 0, c.secondaryBus, c.secondaryBus)
      .Write();
  CheckedResume(*machine, 1);
  EXPECT_GT(machine->trace().Count(sim::AccessKind::MmioWrite), 0u);
}

INSTANTIATE_TEST_SUITE_P(WhereTheyLand, InvariantCheckerMovedWindow,
                         ::testing::Values(
                             // 128 buses at 0xE0000000: bus 0xA9 lies past them, nothing decodes it.
                             MovedWindow{"nothing", 0xE0000000u | 0x2 | 1, 0, 0xA9},
                             // 64 buses at 0xF4000000: bus 0x40 is the bootstrap window's bus 0,
                             // whose functions the bring-up then finds and writes, each write
                             // judged at the function it reaches.
                             MovedWindow{"bootstrap window", 0xF4000000u | 0x4 | 1, 0, 0x40},
                             // 64 buses at 0x0C000000: bus 0x40 is RAM at 0x10000000, the table.
                             MovedWindow{"RAM", 0x0C000000u | 0x4 | 1, 0, 0x40},
                             // The reserved length at 0x0C000000, taken as 256 buses: bus 0x40
                             // is inside that window, but RAM at 0x10000000 decodes first.
                             MovedWindow{"RAM under the window", 0x0C000000u | 0x6 | 1, 0, 0x40},
                             // 128 buses at 0xF4000000 with decoding off, and the entry's port
                             // named on bus 0x40: the chipset decodes its addresses through the
                             // bootstrap window only, where they reach 00:1c.0.
                             MovedWindow{"bootstrap window, decoding off", 0xF4000000u | 0x2, 0x40, 0x41}),
                         [](const ::testing::TestParamInfo<MovedWindow>& info) {
                           std::string name = info.param.lands;
                           for (char& ch : name) {
                             if (ch == ' ') ch = '_';
                             if (ch == ',') ch = '_';
                           }
                           return name;
                         });

}  // namespace

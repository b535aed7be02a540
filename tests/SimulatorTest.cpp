// The bench's own machine: register write behaviour, bus routing through
// bridges, and the sideband interface model. The module's tests rely on
// these behaving like hardware.
#include <gtest/gtest.h>

#include "dispatch/ResumeDispatch.h"
#include "sim/Board.h"
#include "sim/FakePei.h"
#include "sim/HdaController.h"
#include "sim/LaptopBoard.h"
#include "sim/Machine.h"
#include "sim/Snapshot.h"
#include "tests/BenchRegisters.h"

namespace {

using bench::Cfg;

TEST(SimulatedFunction, WritesObeyEachBitsDeclaredBehaviour) {
  sim::PciFunction f(0, 0, 0x1234, 0x5678, 0x020000, sim::pci::HeaderLayoutEndpoint);
  f.DefineRegister(0x40, 16, 0x00F0, /*readWrite=*/0x000F, /*w1c=*/0x00F0, /*selfClearing=*/0x0100);
  f.ConfigWrite(0x40, 16, 0x0135);  // sets 3:0 to 5, clears bits 4 and 5, triggers bit 8
  EXPECT_EQ(f.Peek(0x40, 16), 0x00C5u);
  f.ConfigWrite(sim::pci::VendorId, 16, 0);  // read-only
  EXPECT_EQ(f.ConfigRead(sim::pci::VendorId, 16), 0x1234u);
  f.ConfigWrite(sim::pci::Command, 16, 0xFFFF);
  EXPECT_EQ(f.ConfigRead(sim::pci::Command, 16), 0x0547u);
}

TEST(SimulatedFunction, ConventionalFunctionHasNoExtendedSpace) {
  sim::PciFunction f(0, 0, 0x1234, 0x5678, 0x020000, sim::pci::HeaderLayoutEndpoint);
  f.set_extended_config(false);
  EXPECT_EQ(f.ConfigRead(0x100, 16), 0xFFFFu);
  EXPECT_EQ(f.ConfigRead(0xFFC, 32), 0xFFFFFFFFu);
  EXPECT_EQ(f.ConfigRead(0x00, 16), 0x1234u);
}

class Routing : public ::testing::Test {
 protected:
  Routing() : machine_(sim::MakeBoard()) {
    // root port 0:28.0 -> switch upstream port -> downstream port at 0 -> endpoint
    port_ = &machine_->AddFunction(nullptr, sim::MakeBridge(28, 0, 0x1C2D, 0x9C10));
    upstream_ = &machine_->AddFunction(port_, sim::MakeBridge(0, 0, 0x1C2D, 0x0604));
    downstream_ = &machine_->AddFunction(upstream_, sim::MakeBridge(0, 0, 0x1C2D, 0x0605));
    machine_->AddFunction(downstream_, sim::MakeEndpoint(0, 0, 0x1C2E, 0x0001, 0x020000));
  }
  uint32_t Vendor(uint8_t bus) { return machine_->MmioRead(Cfg(bus, 0, 0, 0), 16); }
  void Number(uint32_t address, uint8_t primary, uint8_t secondary, uint8_t subordinate) {
    machine_->MmioWrite(address + 0x18, 32, primary | secondary << 8 | subordinate << 16);
  }

  std::unique_ptr<sim::Machine> machine_;
  sim::PciFunction* port_;
  sim::PciFunction* upstream_;
  sim::PciFunction* downstream_;
};

TEST_F(Routing, FunctionsBelowBridgesAnswerOnlyWhileBusNumbersRouteToThem) {
  EXPECT_EQ(Vendor(1), 0xFFFFu);  // resume state: nothing numbered
  Number(Cfg(0, 28, 0, 0), 0, 1, 3);
  EXPECT_EQ(Vendor(1), 0x1C2Du);
  EXPECT_EQ(Vendor(2), 0xFFFFu);  // the upstream port forwards nothing yet
  Number(Cfg(1, 0, 0, 0), 1, 2, 3);
  Number(Cfg(2, 0, 0, 0), 2, 3, 3);
  EXPECT_EQ(Vendor(3), 0x1C2Eu);
  EXPECT_EQ(machine_->MmioRead(Cfg(3, 1, 0, 0), 32), 0xFFFFFFFFu);  // absent function
  EXPECT_EQ(machine_->MmioRead(Cfg(3, 0, 1, 0), 8), 0xFFu);
  Number(Cfg(0, 28, 0, 0), 0, 0, 0);  // clearing the root port cuts the whole tree off
  EXPECT_EQ(Vendor(3), 0xFFFFu);
  EXPECT_EQ(downstream_->SecondaryBusNumber(), 3);
}

TEST_F(Routing, BootstrapWindowAliasesTheSameConfigurationSpace) {
  machine_->MmioWrite(bench::Bootstrap(0, 28, 0, sim::pci::PrimaryBus), 32, 0x00050500);
  EXPECT_EQ(port_->SecondaryBusNumber(), 5);
  EXPECT_EQ(machine_->MmioRead(Cfg(0, 28, 0, 0x18), 32), 0x00050500u);
}

TEST(SimulatedSideband, BusyForChosenPollsThenCarriesOutTheMessage) {
  sim::SidebandInterface sb;
  sb.SetTarget(0x21, 0x40, 0xAB);
  sb.set_busy_polls(2);
  sb.Write(sim::SidebandInterface::AddressOffset, 32, 0x40);
  sb.Write(sim::SidebandInterface::RoutingOffset, 16, 0xF021);
  sb.Write(sim::SidebandInterface::CommandStatusOffset, 16, 0x0601);
  EXPECT_EQ(sb.Read(sim::SidebandInterface::CommandStatusOffset, 8), 0x01u);
  EXPECT_EQ(sb.Read(sim::SidebandInterface::CommandStatusOffset, 8), 0x01u);
  EXPECT_EQ(sb.Read(sim::SidebandInterface::CommandStatusOffset, 8), 0x00u);
  EXPECT_EQ(sb.Read(sim::SidebandInterface::DataOffset, 32), 0xABu);

  // A message nobody claims fails with result bit 1; an injected result wins.
  sb.Write(sim::SidebandInterface::AddressOffset, 32, 0x44);
  sb.Write(sim::SidebandInterface::CommandStatusOffset, 16, 0x0601);
  for (int i = 0; i < 3; ++i) sb.Read(sim::SidebandInterface::CommandStatusOffset, 8);
  EXPECT_EQ(sb.Read(sim::SidebandInterface::CommandStatusOffset, 8), 0x02u);
  sb.InjectResults({0x06});
  sb.Write(sim::SidebandInterface::AddressOffset, 32, 0x40);
  sb.Write(sim::SidebandInterface::DataOffset, 32, 0x55);
  sb.Write(sim::SidebandInterface::CommandStatusOffset, 16, 0x0701);
  for (int i = 0; i < 3; ++i) sb.Read(sim::SidebandInterface::CommandStatusOffset, 8);
  EXPECT_EQ(sb.Read(sim::SidebandInterface::CommandStatusOffset, 8), 0x06u);
  EXPECT_EQ(sb.Target(0x21, 0x40), 0xABu);
  ASSERT_EQ(sb.messages().size(), 3u);
  EXPECT_EQ(sb.messages()[2].result, 0x06);
}

TEST(SimulatedMachine, EveryAccessIsTracedAndCostsTime) {
  auto machine = sim::MakeBoard();
  machine->MmioRead(Cfg(0, 31, 0, 2), 16);
  machine->MmioWrite(0x10000000u, 32, 1);
  machine->MemRead(0x10000000u, 32);
  machine->IoRead(0x80, 32);
  EXPECT_EQ(machine->trace().Count(sim::AccessKind::MmioRead), 1u);
  EXPECT_EQ(machine->trace().Count(sim::AccessKind::MmioWrite), 1u);
  EXPECT_EQ(machine->trace().Count(sim::AccessKind::MemRead), 1u);
  EXPECT_EQ(machine->trace().Count(sim::AccessKind::IoRead), 1u);
  EXPECT_EQ(machine->trace().events()[0].value, 0x9C43u);
  EXPECT_EQ(machine->now_ns(), 100u + 100u + 10u + 500u);
}

// The fuzzers build a board once and reset it for every input: after a
// reset the machine must behave exactly as the freshly built one did.
TEST(ResetPoint, PutsBackEveryStateAnEntryChangesAndRemovesWhatWasAddedSince) {
  sim::LaptopBoard board = sim::MakeLaptopBoard();
  sim::Machine& m = *board.machine;
  m.AddMmioDevice(std::make_unique<sim::HdaController>(0xD0000000u));
  m.sideband().SetTarget(0, 0x100, 0x5);
  m.SaveResetPoint();
  const sim::MachineSnapshot saved = sim::TakeSnapshot(m);

  auto resume = [&] {
    sim::ScriptWriter(m, 0x10000000u)
        .HdaVerb(0xD0000000u, 0x00170500)
        .DownstreamInit(0, sim::LaptopBoard::kRootPortDevice, 0, 1, 1)
        .SidebandRmw(0xFED1C000u, 0x100, 0, 0xA0)
        .Write();
    sim::BindMachine(&m);
    CachedResumeTable = 0;
    sim::FakePei pei;
    pei.resumeTableAddress = 0x10000000u;
    for (int i = 0; i < 3; ++i) (void)ResumeDispatchEntryPoint(nullptr, pei.services());
    sim::BindMachine(nullptr);
    return m.trace().events();
  };
  const std::vector<sim::Access> first = resume();
  ASSERT_NE(sim::TakeSnapshot(m).sideband, saved.sideband);
  // Added after the point: gone after the reset.
  m.AddFunction(nullptr, sim::MakeEndpoint(5, 0, 0x1234, 0x5678, 0x020000));
  m.AddFunction(board.rootPorts[0], sim::MakeEndpoint(1, 0, 0x1234, 0x5678, 0x020000));

  m.ResetToSavedPoint();
  const sim::MachineSnapshot reset = sim::TakeSnapshot(m);
  ASSERT_EQ(reset.functions.size(), saved.functions.size());
  for (size_t i = 0; i < saved.functions.size(); ++i) {
    EXPECT_EQ(reset.functions[i].config, saved.functions[i].config) << i;
  }
  EXPECT_EQ(reset.chipset, saved.chipset);
  EXPECT_EQ(reset.sideband, saved.sideband);
  EXPECT_EQ(m.PeekRam32(0x10000000u), 0u);  // the table is gone from RAM
  EXPECT_EQ(m.now_ns(), 0u);
  EXPECT_EQ(m.trace().Total(), 0u);
  EXPECT_EQ(m.Route(0, 5, 0), nullptr);
  // The same resume again: the same accesses, values and times.
  const std::vector<sim::Access> second = resume();
  ASSERT_EQ(second.size(), first.size());
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_TRUE(second[i] == first[i] && second[i].timeNs == first[i].timeNs)
        << i << ": " << sim::FormatAccess(second[i]);
  }
}

}  // namespace

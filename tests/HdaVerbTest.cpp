#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/ResumeDispatch.h"
#include "indirect/HdaVerb.h"
#include "sim/Board.h"
#include "sim/FakePei.h"
#include "sim/HdaController.h"
#include "tests/TestBench.h"

namespace {

using sim::Access;
using sim::AccessKind;
using sim::HdaController;
using Steps = std::vector<std::string>;

constexpr uint32_t kController = 0xD0000000u;
constexpr uint32_t kNobody = 0xC0000000u;  // no device decodes this block
constexpr uint32_t kPayload = 0x10000100u;
constexpr uint32_t kVerb = 0x01F70500u;  // codec 0, node 0x1F: Set Power State D0
constexpr uint32_t kAcpiBaseRead = bench::kLpcAcpiBaseRead;
constexpr uint32_t kStallUs = 100;

class HdaVerbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_ = sim::MakeBoard();
    auto controller = std::make_unique<HdaController>(kController);
    hda_ = controller.get();
    machine_->AddMmioDevice(std::move(controller));
    sim::BindMachine(machine_.get());
  }

  EFI_STATUS Send(uint32_t base, uint32_t verb) {
    machine_->PokeRam32(kPayload, base);
    machine_->PokeRam32(kPayload + 4, verb);
    return HdaSendVerb(kPayload);
  }

  // The accesses as a datasheet lists them: register accesses by name, and
  // each 100 us stall (its ACPI base read and timer reads) as one step.
  Steps Observed(uint32_t base) const {
    Steps steps;
    for (const Access& a : machine_->trace().events()) {
      char text[48];
      if (a.kind == AccessKind::IoRead) continue;
      if (a.kind == AccessKind::MmioRead && a.address == kAcpiBaseRead) {
        steps.push_back("stall");
      } else if (a.kind == AccessKind::MemRead) {
        std::snprintf(text, sizeof text, "payload+%u", a.address - kPayload);
        steps.push_back(text);
      } else {
        const char* name = a.address == base + 0x60 ? "ICOI" : a.address == base + 0x68 ? "ICS" : "?";
        std::snprintf(text, sizeof text, "%s%u %s %0*X", a.kind == AccessKind::MmioRead ? "read" : "write", a.width,
                      name, a.width / 4, a.value);
        steps.push_back(text);
      }
    }
    return steps;
  }

  uint64_t Stalls() const {
    uint64_t n = 0;
    for (const Access& a : machine_->trace().events())
      n += a.kind == AccessKind::MmioRead && a.address == kAcpiBaseRead;
    return n;
  }

  uint64_t Writes() const { return machine_->trace().Count(AccessKind::MmioWrite); }

  std::unique_ptr<sim::Machine> machine_;
  HdaController* hda_ = nullptr;
};

std::string Status(uint16_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "read16 ICS %04X", value);
  return text;
}

std::string WriteStatus(uint16_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "write16 ICS %04X", value);
  return text;
}

std::string WriteVerb(uint32_t verb) {
  char text[32];
  std::snprintf(text, sizeof text, "write32 ICOI %08X", verb);
  return text;
}

// `misses` reads of `busy`, each followed by a stall.
void AppendMisses(Steps& steps, uint32_t misses, uint16_t busy) {
  for (uint32_t i = 0; i < misses; ++i) {
    steps.push_back(Status(busy));
    steps.push_back("stall");
  }
}

const Steps kPayloadReads = {"payload+0", "payload+4"};

TEST_F(HdaVerbTest, IdleControllerFinishedByTheFirstLook) {
  EXPECT_EQ(Send(kController, kVerb), EFI_SUCCESS);

  const std::vector<Access> expected = {
      {AccessKind::MemRead, 32, kPayload, kController, 0},
      {AccessKind::MemRead, 32, kPayload + 4, kVerb, 0},
      {AccessKind::MmioRead, 16, kController + 0x68, 0x0000, 0},
      {AccessKind::MmioWrite, 32, kController + 0x60, kVerb, 0},
      {AccessKind::MmioRead, 16, kController + 0x68, 0x0000, 0},
      {AccessKind::MmioWrite, 16, kController + 0x68, 0x0003, 0},
      {AccessKind::MmioRead, 16, kController + 0x68, 0x0002, 0},
  };
  EXPECT_EQ(machine_->trace().events(), expected);
  EXPECT_EQ(hda_->verbs(), std::vector<uint32_t>{kVerb});
}

TEST_F(HdaVerbTest, ResultValidLeftByAnEarlierCommandDoesNotCountAsBusy) {
  hda_->set_result_valid(true);
  EXPECT_EQ(Send(kController, kVerb), EFI_SUCCESS);

  Steps expected = kPayloadReads;
  expected.insert(expected.end(),
                  {Status(0x0002), WriteVerb(kVerb), Status(0x0002), WriteStatus(0x0003), Status(0x0002)});
  EXPECT_EQ(Observed(kController), expected);
}

// Busy clears on the tenth read of a wait: the wait still succeeds, after
// nine stalls.
TEST_F(HdaVerbTest, BusyClearingOnTheTenthReadBeforeTheCommand) {
  hda_->StartBusy(9);
  EXPECT_EQ(Send(kController, kVerb), EFI_SUCCESS);

  // The earlier command's completion leaves Result Valid set.
  Steps expected = kPayloadReads;
  AppendMisses(expected, 9, 0x0001);
  expected.insert(expected.end(),
                  {Status(0x0002), WriteVerb(kVerb), Status(0x0002), WriteStatus(0x0003), Status(0x0002)});
  EXPECT_EQ(Observed(kController), expected);
  EXPECT_GE(machine_->now_ns(), 9 * kStallUs * 1000);
}

TEST_F(HdaVerbTest, BusyClearingOnTheTenthReadAfterTheStart) {
  hda_->set_busy_reads(9);
  EXPECT_EQ(Send(kController, kVerb), EFI_SUCCESS);

  Steps expected = kPayloadReads;
  expected.insert(expected.end(), {Status(0x0000), WriteVerb(kVerb), Status(0x0000), WriteStatus(0x0003)});
  AppendMisses(expected, 9, 0x0001);
  expected.push_back(Status(0x0002));
  EXPECT_EQ(Observed(kController), expected);
}

TEST_F(HdaVerbTest, ControllerThatStaysBusyNeverReceivesTheVerb) {
  hda_->StartBusy(HdaController::kNever);
  EXPECT_EQ(Send(kController, kVerb), EFI_DEVICE_ERROR);

  Steps expected = kPayloadReads;
  AppendMisses(expected, 10, 0x0001);
  EXPECT_EQ(Observed(kController), expected);
  EXPECT_EQ(Writes(), 0u);
  EXPECT_TRUE(hda_->verbs().empty());
  EXPECT_GE(machine_->now_ns(), 10 * kStallUs * 1000);
}

TEST_F(HdaVerbTest, AddressNoDeviceAnswersReadsAllOnesAndIsNeverWritten) {
  EXPECT_EQ(Send(kNobody, kVerb), EFI_DEVICE_ERROR);

  Steps expected = kPayloadReads;
  AppendMisses(expected, 10, 0xFFFF);
  EXPECT_EQ(Observed(kNobody), expected);
  EXPECT_EQ(Writes(), 0u);
}

TEST_F(HdaVerbTest, ZeroOrWrappingControllerBaseTouchesNoRegister) {
  // Low memory is RAM: the verb would land at physical 0x60, or at 0x48 from
  // a base that wraps past 4 GiB.
  for (uint32_t base : {0u, 0xFFFFFFE8u, 0xFFFFFF97u}) {
    SCOPED_TRACE(base);
    machine_->trace().Clear();
    EXPECT_EQ(Send(base, kVerb), EFI_DEVICE_ERROR);
    EXPECT_EQ(Observed(base), kPayloadReads);
    EXPECT_EQ(Writes(), 0u);
  }
}

// The highest base the guard lets through: Immediate Command Status ends
// at the last byte below 4 GiB, and the verb is sent there as anywhere.
TEST_F(HdaVerbTest, ControllerBaseWhoseStatusRegisterEndsAtTheTopIsServed) {
  constexpr uint32_t kTopBase = 0xFFFFFF96u;  // ICS at 0xFFFFFFFE..0xFFFFFFFF
  auto top = std::make_unique<HdaController>(kTopBase);
  HdaController& hda = *top;
  machine_->AddMmioDevice(std::move(top));

  EXPECT_EQ(Send(kTopBase, kVerb), EFI_SUCCESS);
  Steps expected = kPayloadReads;
  expected.insert(expected.end(),
                  {Status(0x0000), WriteVerb(kVerb), Status(0x0000), WriteStatus(0x0003), Status(0x0002)});
  EXPECT_EQ(Observed(kTopBase), expected);
  EXPECT_EQ(hda.verbs(), std::vector<uint32_t>{kVerb});
}

TEST_F(HdaVerbTest, CommandThatNeverCompletesIsTakenBackByClearingBusy) {
  hda_->set_busy_reads(HdaController::kNever);
  EXPECT_EQ(Send(kController, kVerb), EFI_TIMEOUT);

  Steps expected = kPayloadReads;
  expected.insert(expected.end(), {Status(0x0000), WriteVerb(kVerb), Status(0x0000), WriteStatus(0x0003)});
  AppendMisses(expected, 10, 0x0001);
  // Read-modify-write: bit 0 cleared, the other bits written back as read.
  expected.insert(expected.end(), {Status(0x0001), WriteStatus(0x0000)});
  EXPECT_EQ(Observed(kController), expected);
  EXPECT_EQ(hda_->command_output(), kVerb);
  EXPECT_FALSE(hda_->busy());
  EXPECT_EQ(hda_->abandoned(), 1u);
}

TEST_F(HdaVerbTest, WaitWithAnEmptyMask) {
  hda_->StartBusy(HdaController::kNever);  // the register reads 0x0001
  const uint32_t status = kController + 0x68;
  struct Case {
    uint16_t mask, expected;
    EFI_STATUS result;
    uint64_t reads, stalls;
  };
  for (const Case& c : {Case{0x0000, 0x0000, EFI_SUCCESS, 1, 0}, Case{0x0000, 0x0001, EFI_TIMEOUT, 10, 10},
                        Case{0x0001, 0x0001, EFI_SUCCESS, 1, 0}}) {
    machine_->trace().Clear();
    EXPECT_EQ(WaitRegister16(status, c.mask, c.expected), c.result) << c.mask << "/" << c.expected;
    uint64_t reads = 0;
    for (const Access& a : machine_->trace().events()) reads += a.address == status;
    EXPECT_EQ(reads, c.reads);
    EXPECT_EQ(Stalls(), c.stalls);
  }
}

TEST_F(HdaVerbTest, DispatcherReturnsTheStatusAndMovesOnAfterAFailedVerb) {
  SKIP_IN_HARDENED_MODULE();
  using bench::kTable;
  constexpr uint32_t kSecondVerb = 0x02070740u;  // node 0x20: Set Pin Widget Control, Out Enable
  sim::ScriptWriter script(*machine_, kTable);
  script.HdaVerb(kController, kVerb).HdaVerb(kController, kSecondVerb);
  script.Write();
  sim::FakePei pei;
  pei.resumeTableAddress = kTable;
  CachedResumeTable = 0;

  hda_->set_busy_reads(HdaController::kNever);
  EXPECT_EQ(ResumeDispatchEntryPoint(nullptr, pei.services()), EFI_TIMEOUT);
  EXPECT_EQ(machine_->PeekRam32(kTable + 4), 24u);

  hda_->set_busy_reads(0);
  EXPECT_EQ(ResumeDispatchEntryPoint(nullptr, pei.services()), EFI_SUCCESS);
  EXPECT_EQ(machine_->PeekRam32(kTable + 4), 8u) << "wrapped after the last entry";
  EXPECT_EQ(hda_->verbs(), (std::vector<uint32_t>{kVerb, kSecondVerb}));
}

}  // namespace

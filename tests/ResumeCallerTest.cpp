// The platform's resume caller: one invocation of the entry point per
// recorded entry until the cursor is back on the first, bounded by the
// platform's count, reporting how many entries ran and the first error.
#include <gtest/gtest.h>

#include <vector>

#include "firmware/ResumeCaller.h"
#include "include/ResumeScript.h"
#include "tests/TestBench.h"

namespace {

using Service = sim::PeiCall::Service;

using bench::kBlock;

class ResumeCaller : public bench::Bench {
 protected:
  ResumeCaller() {
    for (uint32_t t = 0; t < 4; ++t) machine().sideband().SetTarget(0, 0x100 + t, 0);
    pei_.bootMode = BOOT_ON_S3_RESUME;
  }
  ResumeScriptRunResult Run(uint32_t maxEntries) {
    return RunResumeScript(nullptr, pei_.services(), maxEntries, nullptr);
  }
  // What the replay left in the three sideband targets.
  std::vector<uint32_t> Targets() {
    std::vector<uint32_t> values;
    for (uint32_t t = 0x100; t <= 0x102; ++t) values.push_back(machine().sideband().Target(0, t));
    return values;
  }
  void ThreeEntries(std::optional<uint32_t> cursor = std::nullopt) {
    sim::ScriptWriter(machine(), bench::kTable)
        .SidebandRmw(kBlock, 0x100, 0, 1)
        .SidebandRmw(kBlock, 0x101, 0, 2)
        .SidebandRmw(kBlock, 0x102, 0, 3)
        .Write(cursor);
  }
};

TEST_F(ResumeCaller, RunsTheWholeTableOnceAndLeavesTheCursorOnTheFirstEntry) {
  ThreeEntries();
  const ResumeScriptRunResult result = Run(16);
  EXPECT_EQ(result.EntriesRun, 3u);
  EXPECT_EQ(result.FirstError, EFI_SUCCESS);
  EXPECT_EQ(NextOffset(), 8u);
  EXPECT_EQ(Targets(), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(machine().sideband().messages().size(), 6u);  // a read and a write per entry
  EXPECT_EQ(pei_.CountCalls(Service::GetVariable), 1u);
}

TEST_F(ResumeCaller, AResumeInterruptedMidTableFinishesTheRestOnly) {
  ThreeEntries(/*cursor=*/32);
  const ResumeScriptRunResult result = Run(16);
  EXPECT_EQ(result.EntriesRun, 2u);
  EXPECT_EQ(Targets(), (std::vector<uint32_t>{0, 2, 3}));
  EXPECT_EQ(NextOffset(), 8u);
}

TEST_F(ResumeCaller, FailedEntriesDoNotStopTheReplayAndTheFirstErrorIsReported) {
  // The interface stays busy, so the first entry times out; the second names
  // no register block and fails at once; the third is of no known type.
  sim::ScriptWriter(machine(), bench::kTable)
      .SidebandRmw(kBlock, 0x100, 0, 1)
      .SidebandRmw(0, 0x101, 0, 2)
      .Raw(7, {})
      .Write();
  machine().sideband().StartBusy(sim::SidebandInterface::kNever);
  const ResumeScriptRunResult result = Run(16);
  EXPECT_EQ(result.EntriesRun, 3u);
  EXPECT_EQ(result.FirstError, EFI_TIMEOUT);
  EXPECT_EQ(NextOffset(), 8u);
}

TEST_F(ResumeCaller, ThePlatformsCountBoundsATableWhoseCursorDoesNotWrapInTime) {
  ThreeEntries();
  const ResumeScriptRunResult result = Run(2);
  EXPECT_EQ(result.EntriesRun, 2u);
  EXPECT_EQ(NextOffset(), 56u);
  EXPECT_EQ(Run(0).EntriesRun, 0u);
  EXPECT_EQ(NextOffset(), 56u);
}

struct NothingToRunCase {
  const char* name;
  EFI_BOOT_MODE bootMode;
  bool published;
  uint32_t tableSize;  // 0: as written
  EFI_STATUS firstError;
  size_t invocations;  // GetBootMode calls
};

TEST_F(ResumeCaller, StopsAfterOneInvocationWhenThereIsNoTableToRun) {
  const NothingToRunCase cases[] = {
      {"normal boot", BOOT_WITH_FULL_CONFIGURATION, true, 0, EFI_SUCCESS, 1},
      {"variable missing", BOOT_ON_S3_RESUME, false, 0, EFI_NOT_FOUND, 1},
      {"table too small for its header", BOOT_ON_S3_RESUME, true, 4, EFI_NOT_FOUND, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CachedResumeTable = 0;
    pei_.calls.clear();
    ThreeEntries();
    if (c.tableSize != 0) machine().PokeRam32(bench::kTable, c.tableSize);
    pei_.bootMode = c.bootMode;
    if (c.published) {
      pei_.resumeTableAddress = bench::kTable;
    } else {
      pei_.resumeTableAddress.reset();
    }
    const ResumeScriptRunResult result = Run(16);
    EXPECT_EQ(result.EntriesRun, 0u);
    EXPECT_EQ(result.FirstError, c.firstError);
    EXPECT_EQ(pei_.CountCalls(Service::GetBootMode), c.invocations);
    EXPECT_TRUE(machine().sideband().messages().empty());
  }
}

struct HookLog {
  std::vector<std::pair<char, uint32_t>> events;
  std::vector<EFI_STATUS> statuses;
};

TEST_F(ResumeCaller, HooksSeeEachInvocationAroundTheEntryItRuns) {
  ThreeEntries();
  machine().sideband().InjectResults({0x00, 0x00, 0x02});  // the second entry's read fails
  HookLog log;
  const ResumeScriptRunHooks hooks = {[](void* context, uint32_t index) {
                                        static_cast<HookLog*>(context)->events.push_back({'B', index});
                                      },
                                      [](void* context, uint32_t index, EFI_STATUS status) {
                                        static_cast<HookLog*>(context)->events.push_back({'A', index});
                                        static_cast<HookLog*>(context)->statuses.push_back(status);
                                      },
                                      &log};
  const ResumeScriptRunResult result = RunResumeScript(nullptr, pei_.services(), 16, &hooks);
  EXPECT_EQ(result.EntriesRun, 3u);
  EXPECT_EQ(result.FirstError, EFI_DEVICE_ERROR);
  const std::vector<std::pair<char, uint32_t>> expected = {{'B', 0}, {'A', 0}, {'B', 1}, {'A', 1}, {'B', 2}, {'A', 2}};
  EXPECT_EQ(log.events, expected);
  EXPECT_EQ(log.statuses, (std::vector<EFI_STATUS>{EFI_SUCCESS, EFI_DEVICE_ERROR, EFI_SUCCESS}));
}

}  // namespace

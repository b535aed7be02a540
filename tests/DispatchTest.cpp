// The entry point: boot-mode gate, one table lookup per loaded image, one
// entry per invocation, the cursor's advance and wrap, and tables whose size
// or cursor cannot be trusted.
#include <gtest/gtest.h>

#include "include/ResumeScript.h"
#include "tests/TestBench.h"

namespace {

using Service = sim::PeiCall::Service;

using bench::kBlock;

class Dispatch : public bench::Bench {
 protected:
  Dispatch() {
    for (uint32_t t = 0; t < 4; ++t) machine().sideband().SetTarget(0, 0x100 + t, 0);
  }
  // Accesses of recorded memory stay inside [table, table + size).
  void ExpectRecordedAccessesWithin(uint32_t table, uint64_t size) {
    for (const auto& a : machine().trace().events()) {
      if (a.kind != sim::AccessKind::MemRead && a.kind != sim::AccessKind::MemWrite) continue;
      EXPECT_NE(a.address, 0u);
      EXPECT_GE(a.address, table);
      EXPECT_LE(a.address + a.width / 8ull, table + size) << std::hex << a.address;
    }
  }
};

TEST_F(Dispatch, OtherBootModesTouchNothing) {
  sim::ScriptWriter(machine(), bench::kTable).SidebandRmw(kBlock, 0x100, 0, 1).Write();
  const EFI_BOOT_MODE modes[] = {BOOT_WITH_FULL_CONFIGURATION, 0x10, 0x12, 0x20, 0x111, 0x80000011u};
  for (EFI_BOOT_MODE mode : modes) {
    SCOPED_TRACE(mode);
    pei_.bootMode = mode;
    EXPECT_EQ(Invoke(), EFI_SUCCESS);
  }
  EXPECT_EQ(machine().trace().Total(), 0u);
  EXPECT_EQ(pei_.CountCalls(Service::LocatePpi), 0u);
  EXPECT_EQ(pei_.CountCalls(Service::GetVariable), 0u);
  EXPECT_EQ(CachedResumeTable, 0u);
}

TEST_F(Dispatch, FailingBootModeServiceMeansNothingToDo) {
  pei_.getBootModeStatus = EFI_DEVICE_ERROR;
  EXPECT_EQ(Invoke(), EFI_SUCCESS);
  EXPECT_EQ(machine().trace().Total(), 0u);
  EXPECT_EQ(pei_.calls.size(), 1u);
}

TEST_F(Dispatch, LooksTheTableUpOnceWithTheRecordedNameGuidAndSize) {
  sim::ScriptWriter(machine(), bench::kTable).SidebandRmw(kBlock, 0x100, 0, 1).SidebandRmw(kBlock, 0x101, 0, 1).Write();
  EXPECT_EQ(Invoke(), EFI_SUCCESS);
  EXPECT_EQ(Invoke(), EFI_SUCCESS);
  ASSERT_EQ(pei_.calls.size(), 4u);  // boot mode, PPI, variable, then boot mode only
  const EFI_GUID ppiGuid = PEI_READ_ONLY_VARIABLE_PPI_GUID;
  const EFI_GUID variableGuid = RESUME_TABLE_VARIABLE_GUID;
  EXPECT_EQ(pei_.calls[1].service, Service::LocatePpi);
  EXPECT_TRUE(sim::SameGuid(pei_.calls[1].guid, ppiGuid));
  EXPECT_EQ(pei_.calls[1].instance, 0u);
  EXPECT_FALSE(pei_.calls[1].descriptorWanted);
  EXPECT_EQ(pei_.calls[2].service, Service::GetVariable);
  EXPECT_EQ(pei_.calls[2].name, u"VekInit");
  EXPECT_TRUE(sim::SameGuid(pei_.calls[2].guid, variableGuid));
  EXPECT_FALSE(pei_.calls[2].attributesWanted);
  EXPECT_EQ(pei_.calls[2].dataSize, 4u);
  EXPECT_EQ(pei_.calls[3].service, Service::GetBootMode);
  EXPECT_EQ(CachedResumeTable, bench::kTable);
}

TEST_F(Dispatch, FailedLookupReturnsItsStatusAndIsRepeatedNextTime) {
  sim::ScriptWriter(machine(), bench::kTable).SidebandRmw(kBlock, 0x100, 0, 1).SidebandRmw(kBlock, 0x101, 0, 1).Write();
  pei_.locatePpiStatus = EFI_NOT_FOUND;
  EXPECT_EQ(Invoke(), EFI_NOT_FOUND);
  pei_.locatePpiStatus = EFI_SUCCESS;
  pei_.getVariableStatus = EFI_DEVICE_ERROR;
  EXPECT_EQ(Invoke(), EFI_DEVICE_ERROR);
  EXPECT_EQ(CachedResumeTable, 0u);
  EXPECT_EQ(machine().trace().Total(), 0u);
  EXPECT_EQ(NextOffset(), 8u);

  pei_.getVariableStatus = EFI_SUCCESS;
  EXPECT_EQ(Invoke(), EFI_SUCCESS);
  EXPECT_EQ(pei_.CountCalls(Service::GetVariable), 2u);
  EXPECT_EQ(NextOffset(), 32u);
}

TEST_F(Dispatch, MissingVariableLeavesTheCellZero) {
  pei_.resumeTableAddress.reset();
  EXPECT_EQ(Invoke(), EFI_NOT_FOUND);
  EXPECT_EQ(CachedResumeTable, 0u);
  EXPECT_EQ(machine().trace().Total(), 0u);
}

TEST_F(Dispatch, PublishedAddressZeroIsNoTable) {
  pei_.resumeTableAddress = 0;
  EXPECT_EQ(Invoke(), EFI_NOT_FOUND);
  EXPECT_EQ(machine().trace().Total(), 0u);
  EXPECT_EQ(Invoke(), EFI_NOT_FOUND);
  EXPECT_EQ(pei_.CountCalls(Service::GetVariable), 2u);  // looked up again
}

TEST_F(Dispatch, RunsEachEntryOnceInOrderAndWrapsToTheFirst) {
  sim::ScriptWriter(machine(), bench::kTable)
      .SidebandRmw(kBlock, 0x100, 0, 1)
      .SidebandRmw(kBlock, 0x101, 0, 2)
      .SidebandRmw(kBlock, 0x102, 0, 3)
      .Write();
  const uint32_t cursors[] = {32, 56, 8};
  for (uint32_t expected : cursors) {
    EXPECT_EQ(Invoke(), EFI_SUCCESS);
    EXPECT_EQ(NextOffset(), expected);
  }
  const auto& messages = machine().sideband().messages();
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_EQ(messages[1].address, 0x100u);
  EXPECT_EQ(messages[3].address, 0x101u);
  EXPECT_EQ(messages[5].address, 0x102u);
  EXPECT_EQ(machine().sideband().Target(0, 0x102), 3u);
}

TEST_F(Dispatch, CursorAdvancesByTheEntrySizeOfItsType) {
  struct Case {
    uint32_t type;
    uint32_t advance;
  };
  const Case cases[] = {{ResumeEntryHdaVerb, 16},
                        {ResumeEntryDownstreamInit, 16},
                        {ResumeEntryPortPm, 48},
                        {ResumeEntrySidebandRmw, 24},
                        {4, 8},
                        {7, 8},
                        {0xFFFFFFFF, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    CachedResumeTable = 0;
    // The entry, then a filler entry so the advance does not wrap.
    sim::ScriptWriter(machine(), bench::kTable).Raw(c.type, std::vector<uint8_t>(c.advance - 8, 0)).Raw(9, {}).Write();
    Invoke();
    EXPECT_EQ(NextOffset(), 8 + c.advance);
  }
}

TEST_F(Dispatch, UnknownTypeRunsNothingAndTheNextHeaderFollowsItsOwn) {
  SKIP_IN_HARDENED_MODULE();
  // Type 7's "payload" bytes are read as the next entry's header.
  std::vector<uint8_t> sideband;
  sim::PutLe32(sideband, ResumeEntrySidebandRmw);
  sim::PutLe32(sideband, 0);
  sim::PutLe32(sideband, kBlock);
  sim::PutLe32(sideband, 0x100);
  sim::PutLe32(sideband, 0);
  sim::PutLe32(sideband, 0x5A);
  sim::ScriptWriter(machine(), bench::kTable).Raw(7, sideband).Write();
  EXPECT_EQ(Invoke(), EFI_SUCCESS);
  EXPECT_EQ(bench::HardwareAccesses(machine().trace()).size(), 0u);
  EXPECT_EQ(NextOffset(), 16u);
  EXPECT_EQ(Invoke(), EFI_SUCCESS);
  EXPECT_EQ(machine().sideband().Target(0, 0x100), 0x5Au);
  EXPECT_EQ(NextOffset(), 8u);  // 16 + 24 == TableSize wraps
}

TEST_F(Dispatch, FailedEntryIsConsumedAndItsStatusReturned) {
  sim::ScriptWriter(machine(), bench::kTable).SidebandRmw(kBlock, 0x100, 0, 1).SidebandRmw(kBlock, 0x101, 0, 1).Write();
  machine().sideband().InjectResults({0x02});
  EXPECT_EQ(Invoke(), EFI_DEVICE_ERROR);
  EXPECT_EQ(NextOffset(), 32u);
  EXPECT_EQ(Invoke(), EFI_SUCCESS);
  EXPECT_EQ(machine().sideband().Target(0, 0x101), 1u);
}

struct CorruptCase {
  const char* name;
  uint32_t tableSize;
  uint32_t nextOffset;
  uint32_t cursorAfter;  // what NextOffset holds afterwards
};

// A sideband entry at +8 and one at +32: 56 bytes of real entries.
const CorruptCase kCorruptCases[] = {
    {"size zero", 0, 8, 8},
    {"size too small for the header", 7, 8, 8},
    {"cursor inside the header", 56, 4, 8},
    {"cursor zero", 56, 0, 8},
    {"cursor at the end", 56, 56, 8},
    {"cursor past the end", 56, 0x1000, 8},
    {"cursor near 2^32", 56, 0xFFFFFFF8u, 8},
    // Entries start at multiples of 8: any other cursor would read payload
    // bytes (here a register block base and a target) as an entry header.
    {"cursor inside the first payload", 56, 0x0C, 8},
    {"cursor one byte into the second entry", 56, 0x21, 8},
    {"cursor four bytes before the last header", 56, 0x1C, 8},
    {"entry straddles the end", 40, 32, 8},
    {"header fits, payload does not", 48, 32, 8},
};

TEST_F(Dispatch, UntrustworthySizeOrCursorRunsNoEntryAndStaysInsideTheTable) {
  for (const auto& c : kCorruptCases) {
    SCOPED_TRACE(c.name);
    CachedResumeTable = 0;
    machine().trace().Clear();
    sim::ScriptWriter(machine(), bench::kTable)
        .SidebandRmw(kBlock, 0x100, 0, 1)
        .SidebandRmw(kBlock, 0x101, 0, 1)
        .Write(c.nextOffset);
    machine().PokeRam32(bench::kTable, c.tableSize);
    EXPECT_EQ(Invoke(), EFI_NOT_FOUND);
    EXPECT_TRUE(machine().sideband().messages().empty());
    // A table too small for its header has no cursor to read or repair.
    const uint64_t reach = c.tableSize < 8 ? 4 : c.tableSize;
    ExpectRecordedAccessesWithin(bench::kTable, reach);
    EXPECT_EQ(NextOffset(), c.tableSize < 8 ? c.nextOffset : c.cursorAfter);
  }
}

TEST_F(Dispatch, RepairedCursorReplaysFromTheFirstEntry) {
  sim::ScriptWriter(machine(), bench::kTable).SidebandRmw(kBlock, 0x100, 0, 1).Write(0x4000);
  EXPECT_EQ(Invoke(), EFI_NOT_FOUND);
  EXPECT_EQ(Invoke(), EFI_SUCCESS);
  EXPECT_EQ(machine().sideband().Target(0, 0x100), 1u);
}

TEST_F(Dispatch, TableThatWouldRunPastTheTopOfMemoryIsNotRead) {
  SKIP_IN_HARDENED_MODULE();
  machine().AddRam(0xFFFFF000u, 0x1000);
  pei_.resumeTableAddress = 0xFFFFFF00u;
  machine().PokeRam32(0xFFFFFF00u, 0x200);  // would end beyond 4 GiB
  machine().PokeRam32(0xFFFFFF04u, 8);
  EXPECT_EQ(Invoke(), EFI_NOT_FOUND);
  EXPECT_EQ(machine().trace().Total(), 1u);  // the size alone
}

}  // namespace

// The sideband message interface: register sequences of each message form,
// data direction by opcode, result bits, and the bounded busy waits.
#include <gtest/gtest.h>

#include "include/ResumeScript.h"
#include "indirect/Sideband.h"
#include "tests/TestBench.h"

namespace {

using bench::Read;
using bench::Write;

using bench::kBlock;
constexpr uint32_t kAddress = bench::kSidebandAddress;
constexpr uint32_t kData = bench::kSidebandData;
constexpr uint32_t kCommand = bench::kSidebandCommandStatus;
constexpr uint32_t kRouting = bench::kSidebandRouting;
constexpr uint32_t kTarget = 0x0000C0DEu;
constexpr uint32_t kPayload = bench::kTable + 0x1000;

class Sideband : public bench::Bench {
 protected:
  Sideband() { machine().sideband().SetTarget(0, kTarget, 0x12345678); }
  sim::SidebandInterface& interface() { return machine().sideband(); }
  std::vector<sim::Access> Accesses() { return bench::HardwareAccesses(machine().trace()); }
  // Replays a read-modify-write entry's payload, placed in RAM past the table.
  EFI_STATUS ReadModifyWrite(uint32_t base, uint32_t target, uint32_t andMask, uint32_t orMask) {
    machine().PokeRam32(kPayload + SidebandRmwRegisterBlockBaseOffset, base);
    machine().PokeRam32(kPayload + SidebandRmwTargetAddressOffset, target);
    machine().PokeRam32(kPayload + SidebandRmwAndMaskOffset, andMask);
    machine().PokeRam32(kPayload + SidebandRmwOrMaskOffset, orMask);
    return SidebandReadModifyWrite(kPayload);
  }
};

TEST_F(Sideband, ReadModifyWriteSendsReadThenWriteMessageInTheirOwnOrder) {
  interface().set_busy_polls(1);
  ASSERT_EQ(ReadModifyWrite(kBlock, kTarget, 0xFFFF0000, 0x00000ABC), EFI_SUCCESS);
  EXPECT_EQ(interface().Target(0, kTarget), 0x12340ABCu);
  EXPECT_EQ(Accesses(), (std::vector<sim::Access>{
                            // read message: wait, address, opcode 6, route 0, start, wait, result, data
                            Read(8, kCommand, 0x00),
                            Write(32, kAddress, kTarget),
                            Read(16, kCommand, 0x0000),
                            Write(16, kCommand, 0x0600),
                            Write(16, kRouting, 0xF000),
                            Read(16, kCommand, 0x0600),
                            Write(16, kCommand, 0x0601),
                            Read(8, kCommand, 0x01),
                            Read(8, kCommand, 0x00),
                            Read(8, kCommand, 0x00),
                            Read(32, kData, 0x12345678),
                            // write message: no wait and no address first; opcode 7, data, route, start
                            Read(16, kCommand, 0x0600),
                            Write(16, kCommand, 0x0700),
                            Write(32, kData, 0x12340ABC),
                            Write(16, kRouting, 0xF000),
                            Read(16, kCommand, 0x0700),
                            Write(16, kCommand, 0x0701),
                            Read(8, kCommand, 0x01),
                            Read(8, kCommand, 0x00),
                            Read(8, kCommand, 0x00),
                        }));
}

TEST_F(Sideband, ReadModifyWriteThatChangesNothingStillSendsTheWrite) {
  ASSERT_EQ(ReadModifyWrite(kBlock, kTarget, 0xFFFFFFFF, 0), EFI_SUCCESS);
  ASSERT_EQ(interface().messages().size(), 2u);
  EXPECT_EQ(interface().messages()[1].opcode, 7);
  EXPECT_EQ(interface().messages()[1].data, 0x12345678u);
}

TEST_F(Sideband, FailedReadMessageSendsNoWrite) {
  interface().InjectResults({0x04});
  EXPECT_EQ(ReadModifyWrite(kBlock, kTarget, 0, 0xFFFFFFFF), EFI_DEVICE_ERROR);
  EXPECT_EQ(interface().Target(0, kTarget), 0x12345678u);
  for (const auto& a : Accesses()) {
    EXPECT_FALSE(a.kind == sim::AccessKind::MmioWrite && a.address == kCommand && (a.value >> 8) == 7);
  }
}

TEST_F(Sideband, FailedWriteMessageIsReportedAndNotRetried) {
  interface().InjectResults({0x00, 0x02});
  EXPECT_EQ(ReadModifyWrite(kBlock, kTarget, 0, 1), EFI_DEVICE_ERROR);
  EXPECT_EQ(interface().messages().size(), 2u);
  EXPECT_EQ(interface().Target(0, kTarget), 0x12345678u);
}

struct MessageCase {
  uint32_t opcode;
  bool writesData;  // data register written before the start
  bool readsData;   // data register read after success
};

TEST_F(Sideband, DataDirectionFollowsTheOpcode) {
  const MessageCase cases[] = {{0, false, true}, {1, true, false}, {4, false, true},  {5, true, false},
                               {6, false, true}, {7, true, false}, {9, false, false}, {0xFF, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opcode);
    machine().trace().Clear();
    uint32_t value = 0xAAAA5555;
    uint8_t status = 0xEE;
    ASSERT_EQ(SidebandMessage(kBlock, kTarget, c.opcode, 0, &value, &status), EFI_SUCCESS);
    EXPECT_EQ(status, 0);
    bool wrote = false, read = false;
    for (const auto& a : Accesses()) {
      wrote |= a.kind == sim::AccessKind::MmioWrite && a.address == kData;
      read |= a.kind == sim::AccessKind::MmioRead && a.address == kData;
    }
    EXPECT_EQ(wrote, c.writesData);
    EXPECT_EQ(read, c.readsData);
    EXPECT_EQ(value, c.readsData ? interface().Target(0, kTarget) : 0xAAAA5555u);
    if (c.writesData) {
      EXPECT_EQ(interface().Target(0, kTarget), 0xAAAA5555u);
    }
    interface().SetTarget(0, kTarget, 0x12345678);
  }
}

TEST_F(Sideband, MessageOrderIsAddressOpcodeRouteDataStart) {
  interface().SetTarget(0x12, kTarget, 0);
  uint32_t value = 0x00300000;
  uint8_t status = 0xEE;
  ASSERT_EQ(SidebandMessage(kBlock, kTarget, 5, 0x12, &value, &status), EFI_SUCCESS);
  EXPECT_EQ(Accesses(), (std::vector<sim::Access>{
                            Read(8, kCommand, 0x00),
                            Write(32, kAddress, kTarget),
                            Read(16, kCommand, 0x0000),
                            Write(16, kCommand, 0x0500),
                            Write(16, kRouting, 0xF012),
                            Write(32, kData, 0x00300000),
                            Read(16, kCommand, 0x0500),
                            Write(16, kCommand, 0x0501),
                            Read(8, kCommand, 0x00),
                            Read(8, kCommand, 0x00),
                        }));
  EXPECT_EQ(interface().Target(0x12, kTarget), 0x00300000u);
  EXPECT_EQ(value, 0x00300000u);
}

TEST_F(Sideband, FailureReportsResultBitsInPlaceAndLeavesDataAlone) {
  const uint8_t results[] = {0x02, 0x04, 0x06};
  for (uint8_t result : results) {
    SCOPED_TRACE(result);
    interface().InjectResults({result});
    uint32_t value = 0xCAFE;
    uint8_t status = 0;
    EXPECT_EQ(SidebandMessage(kBlock, kTarget, 4, 0, &value, &status), EFI_DEVICE_ERROR);
    EXPECT_EQ(status, result);  // not shifted: bit 1 alone reads 0x02
    EXPECT_EQ(value, 0xCAFEu);
  }
}

TEST_F(Sideband, OpcodeStepWritesTheLowByteBackAsRead) {
  // A failed message leaves result bit 2 standing until the next start.
  interface().InjectResults({0x04});
  uint32_t value = 0;
  EXPECT_EQ(SidebandRead(kBlock, kTarget, &value), EFI_DEVICE_ERROR);
  machine().trace().Clear();
  EXPECT_EQ(SidebandRead(kBlock, kTarget, &value), EFI_SUCCESS);
  const auto accesses = Accesses();
  ASSERT_GE(accesses.size(), 4u);
  EXPECT_EQ(accesses[2], Read(16, kCommand, 0x0604));
  EXPECT_EQ(accesses[3], Write(16, kCommand, 0x0604));
}

// Bits 15:8 of the command register take the whole opcode, whatever the
// last message left there; bits 7:3 are spare and go back as read.
TEST_F(Sideband, OpcodeStepWritesTheWholeOpcodeAndKeepsTheSpareBits) {
  struct Case {
    uint16_t before;  // command register as the last message left it
    uint32_t opcode;
    uint16_t opcodeWritten;
  } cases[] = {
      {0x0000, 0xFF, 0xFF00}, {0xFFF8, 0x00, 0x00F8}, {0x00F8, 0xA5, 0xA5F8}, {0xA500, 0x5A, 0x5A00},
      {0x5AF8, 0x05, 0x05F8}, {0x0500, 0x04, 0x0400}, {0xFBF8, 0x06, 0x06F8}, {0x0000, 0x07, 0x0700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opcode);
    interface().Write(sim::SidebandInterface::CommandStatusOffset, 16, c.before);
    machine().trace().Clear();
    uint32_t value = 0x12345678;
    uint8_t status = 0xEE;
    ASSERT_EQ(SidebandMessage(kBlock, kTarget, c.opcode, 0, &value, &status), EFI_SUCCESS);
    std::vector<sim::Access> command;
    for (const auto& a : Accesses()) {
      if (a.address == kCommand && a.width == 16) command.push_back(a);
    }
    EXPECT_EQ(command, (std::vector<sim::Access>{Read(16, kCommand, c.before), Write(16, kCommand, c.opcodeWritten),
                                                 Read(16, kCommand, c.opcodeWritten),
                                                 Write(16, kCommand, static_cast<uint32_t>(c.opcodeWritten | 1))}));
    EXPECT_EQ(interface().messages().back().opcode, c.opcode);
  }
  // The read-modify-write's two messages keep the spare bits as well.
  interface().Write(sim::SidebandInterface::CommandStatusOffset, 16, 0xFFF8);
  machine().trace().Clear();
  ASSERT_EQ(ReadModifyWrite(kBlock, kTarget, 0xFFFFFFFF, 0), EFI_SUCCESS);
  std::vector<sim::Access> command;
  for (const auto& a : Accesses()) {
    if (a.address == kCommand && a.width == 16) command.push_back(a);
  }
  EXPECT_EQ(command, (std::vector<sim::Access>{Read(16, kCommand, 0xFFF8), Write(16, kCommand, 0x06F8),
                                               Read(16, kCommand, 0x06F8), Write(16, kCommand, 0x06F9),
                                               Read(16, kCommand, 0x06F8), Write(16, kCommand, 0x07F8),
                                               Read(16, kCommand, 0x07F8), Write(16, kCommand, 0x07F9)}));
}

TEST_F(Sideband, WedgedInterfaceGivesUpAfterThePollLimitWithoutStarting) {
  interface().StartBusy(sim::SidebandInterface::kNever);
  uint32_t value = 7;
  EXPECT_EQ(SidebandRead(kBlock, kTarget, &value), EFI_TIMEOUT);
  EXPECT_EQ(value, 7u);
  const auto accesses = Accesses();
  EXPECT_EQ(accesses.size(), SidebandPollLimit);
  for (const auto& a : accesses) EXPECT_EQ(a, Read(8, kCommand, 0x01));
}

TEST_F(Sideband, MessageThatNeverCompletesTimesOutAndLeavesOutputsAlone) {
  interface().set_busy_polls(sim::SidebandInterface::kNever);
  uint32_t value = 7;
  uint8_t status = 0xEE;
  EXPECT_EQ(SidebandMessage(kBlock, kTarget, 4, 0, &value, &status), EFI_TIMEOUT);
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(status, 0xEE);
  // Setup and start, then exactly the bounded completion wait.
  EXPECT_EQ(Accesses().size(), 1u + 4u + 2u + SidebandPollLimit);
  interface().StartBusy(0);
  EXPECT_EQ(ReadModifyWrite(kBlock, kTarget, 0, 0), EFI_TIMEOUT);
}

TEST_F(Sideband, ZeroOrWrappingRegisterBlockBaseHasNoInterface) {
  SKIP_IN_HARDENED_MODULE();
  uint32_t value = 7;
  uint8_t status = 0xEE;
  for (uint32_t base : {0u, 0xFFFFFF00u, 0xFFFFDCC5u}) {  // 0xFFFFDCC4 would just fit
    EXPECT_EQ(SidebandMessage(base, kTarget, 5, 0, &value, &status), EFI_DEVICE_ERROR);
    EXPECT_EQ(SidebandRead(base, kTarget, &value), EFI_DEVICE_ERROR);
    EXPECT_EQ(ReadModifyWrite(base, kTarget, 0, 1), EFI_DEVICE_ERROR);
  }
  EXPECT_TRUE(Accesses().empty());
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(status, 0xEE);
  sim::ScriptWriter(machine(), bench::kTable).SidebandRmw(0, kTarget, 0, 1).Write();
  EXPECT_EQ(Invoke(), EFI_DEVICE_ERROR);
  EXPECT_TRUE(Accesses().empty());
  EXPECT_EQ(NextOffset(), 8u);
}

TEST_F(Sideband, SidebandEntryReplaysItsPayloadFieldsInOrder) {
  sim::ScriptWriter(machine(), bench::kTable).SidebandRmw(kBlock, kTarget, 0x0000FFFF, 0x00A50000).Write();
  EXPECT_EQ(Invoke(), EFI_SUCCESS);
  EXPECT_EQ(interface().Target(0, kTarget), 0x00A55678u);
  EXPECT_EQ(NextOffset(), 8u);

  interface().InjectResults({0x06});
  EXPECT_EQ(Invoke(), EFI_DEVICE_ERROR);  // returned unchanged; the cursor still wraps
  EXPECT_EQ(NextOffset(), 8u);
}

}  // namespace

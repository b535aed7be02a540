#include "indirect/Sideband.h"

#include "hw/RegisterAccess.h"
#include "include/ResumeScript.h"

namespace {

// A base of 0 (a recorded entry, or an LPC bridge that holds no block
// base) has no interface behind it, and one so near the top of the address
// space that the interface registers would wrap into low memory names none.
bool SidebandInterfaceAt(uint32_t RegisterBlockBase) {
  return RegisterBlockBase != 0 && RegisterBlockBase <= 0xFFFFFFFFu - (SidebandRoutingRegister + 1);
}

// Polls the low byte of the command/status register (at CommandStatus) back
// to back until the start/busy bit reads 0.
bool WaitSidebandIdle(uint32_t CommandStatus) {
  for (uint32_t Poll = 0; Poll < SidebandPollLimit; ++Poll) {
    if ((MmioRead8(CommandStatus) & SidebandStartBusy) == 0) {
      return true;
    }
  }
  return false;
}

// Result bits of the message just completed, in their register positions.
uint8_t ReadSidebandResult(uint32_t CommandStatus) { return (uint8_t)(MmioRead8(CommandStatus) & SidebandResultMask); }

// Bits 15:8 take the opcode; bits 7:0 go back as read.
void WriteSidebandOpcode(uint32_t RegisterBlockBase, uint32_t Opcode) {
  MmioAndThenOr16(RegisterBlockBase + SidebandCommandStatusRegister, SidebandOpcodeKeepLowByte,
                  (uint16_t)((Opcode & SidebandOpcodeMask) << SidebandOpcodeShift));
}

void WriteSidebandRoute(uint32_t RegisterBlockBase, uint8_t Route) {
  MmioWrite16(RegisterBlockBase + SidebandRoutingRegister, (uint16_t)(SidebandRoutingFixedBits | Route));
}

// Starts the message set up in the interface registers and waits for it to
// complete; *MessageStatus takes its result bits, which must all be 0.
EFI_STATUS CompleteSidebandMessage(uint32_t RegisterBlockBase, uint8_t* MessageStatus) {
  const uint32_t CommandStatus = RegisterBlockBase + SidebandCommandStatusRegister;
  MmioOr16(CommandStatus, SidebandStartBusy);
  if (!WaitSidebandIdle(CommandStatus)) {
    return EFI_TIMEOUT;
  }
  const uint8_t Result = ReadSidebandResult(CommandStatus);
  *MessageStatus = Result;
  return Result != 0 ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

// The data direction follows from the opcode value alone: odd opcodes below
// 8 carry data to the target, even ones return data from it.
bool OpcodeSendsData(uint32_t Opcode) { return Opcode < 8 && (Opcode & 1) != 0; }
bool OpcodeReturnsData(uint32_t Opcode) { return Opcode < 8 && (Opcode & 1) == 0; }

}  // namespace

EFI_STATUS SidebandMessage(uint32_t RegisterBlockBase, uint32_t TargetAddress, uint32_t Opcode, uint8_t Route,
                           uint32_t* Data, uint8_t* MessageStatus) {
  if (!SidebandInterfaceAt(RegisterBlockBase)) {
    return EFI_DEVICE_ERROR;
  }
  if (!WaitSidebandIdle(RegisterBlockBase + SidebandCommandStatusRegister)) {
    return EFI_TIMEOUT;
  }
  MmioWrite32(RegisterBlockBase + SidebandAddressRegister, TargetAddress);
  WriteSidebandOpcode(RegisterBlockBase, Opcode);
  WriteSidebandRoute(RegisterBlockBase, Route);
  if (OpcodeSendsData(Opcode)) {
    MmioWrite32(RegisterBlockBase + SidebandDataRegister, *Data);
  }
  const EFI_STATUS Status = CompleteSidebandMessage(RegisterBlockBase, MessageStatus);
  if (EfiError(Status) || !OpcodeReturnsData(Opcode)) {
    return Status;
  }
  *Data = MmioRead32(RegisterBlockBase + SidebandDataRegister);
  return EFI_SUCCESS;
}

EFI_STATUS SidebandRead(uint32_t RegisterBlockBase, uint32_t TargetAddress, uint32_t* Value) {
  uint8_t MessageStatus = 0;
  return SidebandMessage(RegisterBlockBase, TargetAddress, SidebandOpcodeRegisterRead, SidebandRouteNone, Value,
                         &MessageStatus);
}

EFI_STATUS SidebandReadModifyWrite(uint32_t RegisterBlockBase, uint32_t TargetAddress, uint32_t AndMask,
                                   uint32_t OrMask) {
  uint32_t Value = 0;
  const EFI_STATUS Status = SidebandRead(RegisterBlockBase, TargetAddress, &Value);
  if (EfiError(Status)) {
    return Status;
  }
  // The read message just left the interface idle with the target address
  // still latched, so the write message neither waits first nor rewrites
  // the address register.
  WriteSidebandOpcode(RegisterBlockBase, SidebandOpcodeRegisterWrite);
  MmioWrite32(RegisterBlockBase + SidebandDataRegister, (Value & AndMask) | OrMask);
  WriteSidebandRoute(RegisterBlockBase, 0);
  uint8_t MessageStatus = 0;
  return CompleteSidebandMessage(RegisterBlockBase, &MessageStatus);
}

EFI_STATUS SidebandReadModifyWrite(uint32_t Payload) {
  // Fields are read in payload order (argument evaluation order is not).
  const uint32_t RegisterBlockBase = ReadRecorded32(Payload + SidebandRmwRegisterBlockBaseOffset);
  const uint32_t TargetAddress = ReadRecorded32(Payload + SidebandRmwTargetAddressOffset);
  const uint32_t AndMask = ReadRecorded32(Payload + SidebandRmwAndMaskOffset);
  const uint32_t OrMask = ReadRecorded32(Payload + SidebandRmwOrMaskOffset);
  return SidebandReadModifyWrite(RegisterBlockBase, TargetAddress, AndMask, OrMask);
}

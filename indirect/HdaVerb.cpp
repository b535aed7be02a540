#include "indirect/HdaVerb.h"

#include "hw/ChipsetServices.h"
#include "hw/RegisterAccess.h"
#include "include/ResumeScript.h"

EFI_STATUS WaitRegister16(uint32_t Address, uint16_t Mask, uint16_t Expected) {
  for (uint32_t Tries = 0; Tries < WaitRegisterReadLimit; ++Tries) {
    if ((MmioRead16(Address) & Mask) == Expected) {
      return EFI_SUCCESS;
    }
    PmTimerStall(WaitRegisterStallMicroseconds);
  }
  return EFI_TIMEOUT;
}

namespace {

EFI_STATUS WaitCommandIdle(uint32_t ControllerBase) {
  return WaitRegister16(ControllerBase + HdaImmediateCommandStatus, HdaImmediateCommandBusy, 0);
}

// Busy sends the verb held in the output register; the 1 written to Result
// Valid clears a response left by an earlier command.
void StartImmediateCommand(uint32_t ControllerBase) {
  MmioOr16(ControllerBase + HdaImmediateCommandStatus, (uint16_t)(HdaImmediateCommandBusy | HdaImmediateResultValid));
}

// Takes the command back from a controller that never finished it, so that
// the interface is free for the next entry.
void AbandonImmediateCommand(uint32_t ControllerBase) {
  MmioAnd16(ControllerBase + HdaImmediateCommandStatus, (uint16_t)~HdaImmediateCommandBusy);
}

}  // namespace

EFI_STATUS HdaSendVerb(uint32_t Payload) {
  const uint32_t ControllerBase = ReadRecorded32(Payload + HdaVerbControllerBaseOffset);
  const uint32_t Verb = ReadRecorded32(Payload + HdaVerbVerbOffset);
  // A recorded base of zero names no controller (low memory is RAM), nor
  // does one so near the top that its registers would wrap into low memory:
  // the command is not sent, as when the controller never became idle.
  if (ControllerBase == 0 || ControllerBase > 0xFFFFFFFFu - (HdaImmediateCommandStatus + 1)) {
    return EFI_DEVICE_ERROR;
  }
  if (EfiError(WaitCommandIdle(ControllerBase))) {
    return EFI_DEVICE_ERROR;
  }
  MmioWrite32(ControllerBase + HdaImmediateCommandOutput, Verb);
  StartImmediateCommand(ControllerBase);
  const EFI_STATUS Status = WaitCommandIdle(ControllerBase);
  if (EfiError(Status)) {
    AbandonImmediateCommand(ControllerBase);
  }
  return Status;
}

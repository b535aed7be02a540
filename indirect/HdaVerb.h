// HD Audio immediate command interface: replays one recorded codec verb.
#ifndef RESUME_INDIRECT_HDA_VERB_H_
#define RESUME_INDIRECT_HDA_VERB_H_

#include <stdint.h>

#include "hw/WaitScale.h"
#include "include/EfiTypes.h"

// Immediate command registers, at offsets from the controller's register
// block (High Definition Audio Specification), which the controller's
// memory BAR 0 decodes as 16 KiB.
enum : uint32_t { HdaRegisterBlockSize = 0x4000 };
enum : uint32_t {
  HdaImmediateCommandOutput = 0x60,  // 32 bits: the verb to send
  HdaImmediateResponseInput = 0x64,  // 32 bits: the codec's response (never read here)
  HdaImmediateCommandStatus = 0x68,  // 16 bits
};
enum : uint16_t {
  HdaImmediateCommandBusy = 0x0001,  // write 1 to send; reads 1 until the controller is done
  HdaImmediateResultValid = 0x0002,  // set on a response; write 1 to clear
};

// A poll gives the register this many reads, each miss followed by a stall.
enum : uint32_t {
  WaitRegisterReadLimit = (uint32_t)WaitBound(10),
  WaitRegisterStallMicroseconds = 100,
};

// Polls the 16-bit register at Address until (value AND Mask) equals
// Expected: EFI_SUCCESS at the first match (the first read is made at once),
// EFI_TIMEOUT after 10 reads, each miss followed by a 100 us stall.
EFI_STATUS WaitRegister16(uint32_t Address, uint16_t Mask, uint16_t Expected);

// Handler of a codec-verb entry: Payload is the physical address of its
// HdaVerbPayload. EFI_DEVICE_ERROR when the controller stayed busy and the
// verb was never sent; EFI_TIMEOUT when it was sent but never completed.
EFI_STATUS HdaSendVerb(uint32_t Payload);

#endif  // RESUME_INDIRECT_HDA_VERB_H_

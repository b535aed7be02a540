// The chipset's sideband message interface, four registers in the chipset
// register block: software writes a target address, an opcode, a route and
// (for writes) data, starts the message and polls for its completion.
#ifndef RESUME_INDIRECT_SIDEBAND_H_
#define RESUME_INDIRECT_SIDEBAND_H_

#include <stdint.h>

#include "hw/WaitScale.h"
#include "include/ChipsetRegisters.h"
#include "include/EfiTypes.h"

// The interface completes a message in microseconds; a busy bit still set
// after this many back-to-back polls (well over a millisecond of reads) means
// the interface is wedged, and the operation gives up with EFI_TIMEOUT
// instead of spinning for ever.
enum : uint32_t { SidebandPollLimit = (uint32_t)WaitBound(10000) };

// A RegisterBlockBase of 0 (a recorded entry or an LPC bridge that holds no
// block base), or one whose interface registers would wrap past 4 GiB, has
// no interface behind it: EFI_DEVICE_ERROR, nothing touched.
EFI_STATUS SidebandMessage(uint32_t RegisterBlockBase, uint32_t TargetAddress, uint32_t Opcode, uint8_t Route,
                           uint32_t* Data, uint8_t* MessageStatus);
// A register read: the message with opcode 6 on route 0, *Value the data returned.
EFI_STATUS SidebandRead(uint32_t RegisterBlockBase, uint32_t TargetAddress, uint32_t* Value);

// The target register takes (its value AND AndMask) OR OrMask: a register
// read message, then a register write message on route 0 that neither waits
// first nor rewrites the address. A failed read sends no write.
EFI_STATUS SidebandReadModifyWrite(uint32_t RegisterBlockBase, uint32_t TargetAddress, uint32_t AndMask,
                                   uint32_t OrMask);

// Handler of a sideband read-modify-write entry: Payload is the physical
// address of its SidebandRmwPayload, whose four fields are read in order and
// passed to the operation above.
EFI_STATUS SidebandReadModifyWrite(uint32_t Payload);

#endif  // RESUME_INDIRECT_SIDEBAND_H_

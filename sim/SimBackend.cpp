// Simulator backend of the module's hardware seam: every access goes to the
// bound simulated machine, which records it.
#include "hw/RegisterAccess.h"
#include "sim/Machine.h"

using sim::BoundMachine;

uint8_t MmioRead8(uint32_t Address) { return static_cast<uint8_t>(BoundMachine().MmioRead(Address, 8)); }
uint16_t MmioRead16(uint32_t Address) { return static_cast<uint16_t>(BoundMachine().MmioRead(Address, 16)); }
uint32_t MmioRead32(uint32_t Address) { return BoundMachine().MmioRead(Address, 32); }
void MmioWrite8(uint32_t Address, uint8_t Value) { BoundMachine().MmioWrite(Address, 8, Value); }
void MmioWrite16(uint32_t Address, uint16_t Value) { BoundMachine().MmioWrite(Address, 16, Value); }
void MmioWrite32(uint32_t Address, uint32_t Value) { BoundMachine().MmioWrite(Address, 32, Value); }
uint32_t IoRead32(uint16_t Port) { return BoundMachine().IoRead(Port, 32); }
uint8_t ReadRecorded8(uint32_t Address) { return static_cast<uint8_t>(BoundMachine().MemRead(Address, 8)); }
uint16_t ReadRecorded16(uint32_t Address) { return static_cast<uint16_t>(BoundMachine().MemRead(Address, 16)); }
uint32_t ReadRecorded32(uint32_t Address) { return BoundMachine().MemRead(Address, 32); }
void WriteRecorded32(uint32_t Address, uint32_t Value) { BoundMachine().MemWrite(Address, 32, Value); }

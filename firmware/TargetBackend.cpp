// Target backend of the hardware seam: flat, identity-mapped 32-bit physical
// addressing. Each primitive is one volatile access of exactly its width, so
// the compiler can neither merge, split, repeat nor drop it.
#include "hw/RegisterAccess.h"

namespace {
template <typename T>
inline volatile T* At(uint32_t Address) {
  return reinterpret_cast<volatile T*>(static_cast<uintptr_t>(Address));
}
}  // namespace

uint8_t MmioRead8(uint32_t Address) { return *At<uint8_t>(Address); }
uint16_t MmioRead16(uint32_t Address) { return *At<uint16_t>(Address); }
uint32_t MmioRead32(uint32_t Address) { return *At<uint32_t>(Address); }
void MmioWrite8(uint32_t Address, uint8_t Value) { *At<uint8_t>(Address) = Value; }
void MmioWrite16(uint32_t Address, uint16_t Value) { *At<uint16_t>(Address) = Value; }
void MmioWrite32(uint32_t Address, uint32_t Value) { *At<uint32_t>(Address) = Value; }

uint32_t IoRead32(uint16_t Port) {
  uint32_t Value;
  __asm__ __volatile__("inl %w1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

// Recorded memory is ordinary RAM; volatile keeps each field read where the
// code reads it, since the cursor is written back in place.
uint8_t ReadRecorded8(uint32_t Address) { return *At<uint8_t>(Address); }
uint16_t ReadRecorded16(uint32_t Address) { return *At<uint16_t>(Address); }
uint32_t ReadRecorded32(uint32_t Address) { return *At<uint32_t>(Address); }
void WriteRecorded32(uint32_t Address, uint32_t Value) { *At<uint32_t>(Address) = Value; }

#include "hw/RegisterAccess.h"

void MmioAndThenOr8(uint32_t Address, uint8_t AndData, uint8_t OrData) {
  const uint8_t Value = MmioRead8(Address);
  MmioWrite8(Address, (uint8_t)((Value & AndData) | OrData));
}

void MmioAndThenOr16(uint32_t Address, uint16_t AndData, uint16_t OrData) {
  const uint16_t Value = MmioRead16(Address);
  MmioWrite16(Address, (uint16_t)((Value & AndData) | OrData));
}

void MmioAndThenOr32(uint32_t Address, uint32_t AndData, uint32_t OrData) {
  const uint32_t Value = MmioRead32(Address);
  MmioWrite32(Address, (Value & AndData) | OrData);
}

void MmioOr8(uint32_t Address, uint8_t OrData) { MmioAndThenOr8(Address, 0xFF, OrData); }
void MmioOr16(uint32_t Address, uint16_t OrData) { MmioAndThenOr16(Address, 0xFFFF, OrData); }
void MmioOr32(uint32_t Address, uint32_t OrData) { MmioAndThenOr32(Address, 0xFFFFFFFFu, OrData); }
void MmioAnd8(uint32_t Address, uint8_t AndData) { MmioAndThenOr8(Address, AndData, 0); }
void MmioAnd16(uint32_t Address, uint16_t AndData) { MmioAndThenOr16(Address, AndData, 0); }
void MmioAnd32(uint32_t Address, uint32_t AndData) { MmioAndThenOr32(Address, AndData, 0); }

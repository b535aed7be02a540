// The one hardware seam of the module. The single accesses below are
// implemented by exactly one backend at link time: the target backend
// (one volatile access of the stated width at the stated physical address)
// or the machine simulator. Everything else in the module reaches hardware
// and recorded memory only through these declarations.
#ifndef RESUME_HW_REGISTER_ACCESS_H_
#define RESUME_HW_REGISTER_ACCESS_H_

#include <stdint.h>

// Memory-mapped registers: one access of exactly the width, in program order.
uint8_t MmioRead8(uint32_t Address);
uint16_t MmioRead16(uint32_t Address);
uint32_t MmioRead32(uint32_t Address);
void MmioWrite8(uint32_t Address, uint8_t Value);
void MmioWrite16(uint32_t Address, uint16_t Value);
void MmioWrite32(uint32_t Address, uint32_t Value);

// The module's only port access: one doubleword input. No port is written.
uint32_t IoRead32(uint16_t Port);

// Memory written by the recording component during the normal boot: the
// script table and the records its entries point to. Plain loads; the only
// store the module makes there is the table's cursor.
uint8_t ReadRecorded8(uint32_t Address);
uint16_t ReadRecorded16(uint32_t Address);
uint32_t ReadRecorded32(uint32_t Address);
void WriteRecorded32(uint32_t Address, uint32_t Value);

// Read-modify-write of a register field: one read, AND, OR, one write of the
// same width. The write is made even when the value does not change, so the
// register always sees it. Built once on the single accesses above, so both
// backends see the same access pattern.
void MmioOr8(uint32_t Address, uint8_t OrData);
void MmioOr16(uint32_t Address, uint16_t OrData);
void MmioOr32(uint32_t Address, uint32_t OrData);
void MmioAnd8(uint32_t Address, uint8_t AndData);
void MmioAnd16(uint32_t Address, uint16_t AndData);
void MmioAnd32(uint32_t Address, uint32_t AndData);
void MmioAndThenOr8(uint32_t Address, uint8_t AndData, uint8_t OrData);
void MmioAndThenOr16(uint32_t Address, uint16_t AndData, uint16_t OrData);
void MmioAndThenOr32(uint32_t Address, uint32_t AndData, uint32_t OrData);

#endif  // RESUME_HW_REGISTER_ACCESS_H_

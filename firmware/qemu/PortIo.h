// I/O-port access for the harness. The module itself only ever reads one
// port (the power-management timer); the harness plays the platform
// firmware, which programs the chipset through ports as well.
#ifndef RESUME_FIRMWARE_QEMU_PORT_IO_H_
#define RESUME_FIRMWARE_QEMU_PORT_IO_H_

#include <stdint.h>

inline void OutByte(uint16_t Port, uint8_t Value) { __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"(Port)); }
inline void OutWord(uint16_t Port, uint16_t Value) { __asm__ __volatile__("outw %w0, %w1" : : "a"(Value), "Nd"(Port)); }
inline void OutDword(uint16_t Port, uint32_t Value) { __asm__ __volatile__("outl %0, %w1" : : "a"(Value), "Nd"(Port)); }
inline uint8_t InByte(uint16_t Port) {
  uint8_t Value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(Value) : "Nd"(Port));
  return Value;
}
inline uint16_t InWord(uint16_t Port) {
  uint16_t Value;
  __asm__ __volatile__("inw %w1, %w0" : "=a"(Value) : "Nd"(Port));
  return Value;
}
inline uint32_t InDword(uint16_t Port) {
  uint32_t Value;
  __asm__ __volatile__("inl %w1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

// Plain physical memory and memory-mapped registers (flat, identity-mapped).
inline uint8_t Peek8(uint32_t Address) { return *reinterpret_cast<volatile uint8_t*>(Address); }
inline uint16_t Peek16(uint32_t Address) { return *reinterpret_cast<volatile uint16_t*>(Address); }
inline uint32_t Peek32(uint32_t Address) { return *reinterpret_cast<volatile uint32_t*>(Address); }
inline void Poke8(uint32_t Address, uint8_t Value) { *reinterpret_cast<volatile uint8_t*>(Address) = Value; }
inline void Poke16(uint32_t Address, uint16_t Value) { *reinterpret_cast<volatile uint16_t*>(Address) = Value; }
inline void Poke32(uint32_t Address, uint32_t Value) { *reinterpret_cast<volatile uint32_t*>(Address) = Value; }

#endif  // RESUME_FIRMWARE_QEMU_PORT_IO_H_

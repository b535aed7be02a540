// Services that depend on the chipset: the busy-wait timed by the ACPI
// power-management timer, the chipset series by the LPC bridge's Device ID,
// the root-port function map in the chipset register block, and the LPC
// bridge registers that yield the chipset's bases. Nothing is cached: every
// call reads the hardware it depends on.
#ifndef RESUME_HW_CHIPSET_SERVICES_H_
#define RESUME_HW_CHIPSET_SERVICES_H_

#include <stdint.h>

#include "hw/WaitScale.h"
#include "include/ResumeScript.h"

// LPC bridge, bus 0 device 31 function 0, and the registers read from it.
enum : uint8_t {
  LpcBridgeBus = 0,
  LpcBridgeDevice = 31,
  LpcBridgeFunction = 0,
};
enum : uint32_t {
  LpcGpioBaseOffset = 0x48,         // 16-bit read, through PciExpressAddress
  LpcRootComplexBaseOffset = 0xF0,  // 32-bit read, through PciExpressAddress
  RootComplexBaseMask = 0xFFFFFFFEu,  // bit 0 is the decode enable
};
enum : uint16_t {
  AcpiIoBaseMask = 0xFFFC,  // bits 1:0 are not part of the I/O base
  GpioBaseMask = 0xFFFC,
};

// ACPI power-management timer: 32-bit I/O register at ACPI I/O base + 8,
// a 24-bit free-running up-counter at 3.579545 MHz in its low bits.
enum : uint32_t {
  AcpiPmTimerOffset = 0x08,
  PmTimerCounterMask = 0x00FFFFFFu,
  PmTimerCounterBits = 24,
  PmTimerTicksPerHundredMicroseconds = 358,  // 3.58 ticks per microsecond
};

// A healthy timer changes at least once per tick (about 0.28 us), and one
// I/O read takes longer than that on any chipset, so a healthy timer never
// shows the same value this many reads in a row. A counter that does (an
// ACPI I/O base that was never programmed reads all ones) is taken as stopped.
enum : uint32_t { PmTimerStuckReadLimit = (uint32_t)WaitBound(1024) };

// Root-port function register at RootComplexBase + 0x404: one 4-bit group
// per root port n, bits 4n+2..4n the port's PCI function, bit 4n+3 unused.
enum : uint32_t {
  RootPortFunctionRegisterOffset = 0x404,
  RootPortFunctionGroupBits = 4,
  RootPortFunctionMask = 0x7,
  RootPortGroupCount = 8,
};
enum : uint8_t { RootPortIndexNone = 0xFF };

// LPC bridge register 0x40 through the bootstrap window, bits 1:0 cleared.
uint16_t ReadAcpiIoBase();
// GpioBase: LPC bridge register 0x48, bits 1:0 cleared.
uint16_t ReadGpioBase();
// RootComplexBase: LPC bridge register 0xF0, bit 0 cleared.
uint32_t ReadRootComplexBase();

// Busy-waits at least Microseconds (3.58 timer ticks each) on the ACPI
// power-management timer. 0 returns at once without touching any register.
void PmTimerStall(uint32_t Microseconds);

// Series by the LPC bridge's Device ID (read through the bootstrap window).
ChipsetSeries GetChipsetSeries();
// Root ports of the series: 8 (A), 6 (B), 0 (unknown).
uint8_t GetRootPortCount();
// PCI function number (0..7) of root port PortIndex, from the chipset's map.
uint8_t GetRootPortFunction(uint32_t RootComplexBase, uint8_t PortIndex);
// Lowest root-port index whose map group holds FunctionNumber, among the
// series' root ports; RootPortIndexNone (0xFF) when none does.
uint8_t FindRootPortIndex(uint32_t RootComplexBase, uint8_t FunctionNumber);

#endif  // RESUME_HW_CHIPSET_SERVICES_H_

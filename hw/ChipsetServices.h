// Services that depend on the chipset: the busy-wait timed by the ACPI
// power-management timer, the chipset series by the LPC bridge's Device ID,
// the root-port function map in the chipset register block, and the LPC
// bridge registers that yield the chipset's bases. Nothing is cached: every
// call reads the hardware it depends on.
#ifndef RESUME_HW_CHIPSET_SERVICES_H_
#define RESUME_HW_CHIPSET_SERVICES_H_

#include <stdint.h>

#include "hw/WaitScale.h"
#include "include/ChipsetRegisters.h"
#include "include/ResumeScript.h"

// The ACPI power-management timer (include/ChipsetRegisters.h) counts
// 3.58 ticks per microsecond.
enum : uint32_t { PmTimerTicksPerHundredMicroseconds = 358 };

// A healthy timer changes at least once per tick (about 0.28 us), and one
// I/O read takes longer than that on any chipset, so a healthy timer never
// shows the same value this many reads in a row. A counter that does (an
// ACPI I/O base that was never programmed reads all ones) is taken as stopped.
enum : uint32_t { PmTimerStuckReadLimit = (uint32_t)WaitBound(1024) };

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
// Whether the clock-request line of the root port carrying PortFunction is
// free for clock power management: bit 0 of the port's GPIO register reads
// 0. A port the function map does not list has no GPIO register of its own
// (GpioBase + 0x988 is no port's register), so its line is taken as not
// free and nothing is read.
bool RootPortClockRequestFree(uint16_t GpioBase, uint32_t RootComplexBase, uint8_t PortFunction);

#endif  // RESUME_HW_CHIPSET_SERVICES_H_

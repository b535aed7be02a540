// The chipset's own registers that resume programs besides the standard
// ones, each register followed by its fields: the host bridge's window
// register, the LPC bridge's base registers, the root ports' private
// configuration registers, the register block's root-port function map and
// sideband interface, the per-port GPIO registers, and the ACPI
// power-management timer and PM1 registers. Private registers are named by
// their offsets, as the replay tool and its documents name them ("root-port
// private 0xD4"): what each bit means is the chipset's, and the module
// touches only the bits its steps name.
#ifndef RESUME_INCLUDE_CHIPSET_REGISTERS_H_
#define RESUME_INCLUDE_CHIPSET_REGISTERS_H_

#include <stdint.h>

#include "include/PcieCapabilityRegisters.h"

// --- Host bridge, 0:0.0 ---------------------------------------------------------

enum : uint8_t {
  HostBridgeBus = 0,
  HostBridgeDevice = 0,
  HostBridgeFunction = 0,
};

// Register 0x60: the configuration window's base in bits 31:26, in bits
// 2:1 how many buses it decodes: 00b 256, 01b 128, 10b 64 (11b reserved),
// and in bit 0 whether it decodes at all. The register is 64 bits wide; its
// upper half, at 0x64, holds base bits above 4 GiB.
enum : uint32_t {
  HostBridgePciExpressBarOffset = 0x60,
  HostBridgePciExpressBarUpperOffset = 0x64,
  PciExpressBaseMask = 0xFC000000u,
  PciExpressLengthMask = 0x00000006u,
  PciExpressLengthShift = 1,
  PciExpressLength256Buses = 0,
  PciExpressLength128Buses = 1,
  PciExpressLength64Buses = 2,
  PciExpressBarEnable = 0x00000001u,
};

// --- LPC bridge, 0:31.0 -----------------------------------------------------------

enum : uint8_t {
  LpcBridgeBus = 0,
  LpcBridgeDevice = 31,
  LpcBridgeFunction = 0,
};
enum : uint32_t { LpcAcpiBaseOffset = 0x40 };        // 16 bits
enum : uint16_t { AcpiIoBaseMask = 0xFFFC };         // bits 1:0 are not part of the I/O base
enum : uint32_t { LpcAcpiControlOffset = 0x44 };     // 8 bits
enum : uint8_t { LpcAcpiControlAcpiEnable = 0x80 };  // decode of the ACPI I/O block
enum : uint32_t { LpcGpioBaseOffset = 0x48 };        // 16 bits
enum : uint16_t { GpioBaseMask = 0xFFFC };
enum : uint32_t { LpcRootComplexBaseOffset = 0xF0 };  // 32 bits
enum : uint32_t {
  RootComplexBaseMask = 0xFFFFFFFEu,
  RootComplexBaseEnable = 0x00000001u,  // decode enable
};

// --- Root ports ------------------------------------------------------------------

// The chipset's root ports carry their PCI Express capability at a fixed
// place, so their slot registers have fixed offsets too.
enum : uint32_t {
  RootPortFixedPcieCapability = 0x40,
  RootPortSlotCapabilities = RootPortFixedPcieCapability + PcieSlotCapabilitiesOffset,
  RootPortSlotStatus = RootPortFixedPcieCapability + PcieSlotStatusOffset,
};

// Private 0xD4: error reporting (bits 4:2), EOI forwarding (bit 1), common
// clock (bits 12 and 6).
enum : uint32_t { RootPortPrivateD4 = 0x0D4 };
enum : uint32_t { RootPortD4CommonClock = 0x1040 };  // 32-bit access
enum : uint8_t {
  RootPortD4EoiForwardingDisable = 0x02,
  RootPortD4ErrorReportingKeep = 0xE3,
  RootPortD4NoRoleBasedErrors = 0x18,  // bits 4:2 = 110b
};

// Private 0xE8: ASPM control (bits 3:0).
enum : uint32_t { RootPortPrivateE8 = 0x0E8 };
enum : uint8_t {
  RootPortE8Bits3To2Keep = 0xF3,
  RootPortE8SeriesB = 0x08,  // bits 3:2 = 10b
  RootPortE8L0sAndL1 = 0x02,
};

// Private 0x400, 32 bits: the LTR value the port reports (snoop 15:0,
// no-snoop 31:16).
enum : uint32_t { RootPortPrivate400 = 0x400 };
enum : uint32_t {
  RootPort400SnoopMask = 0x0000FFFFu,
  RootPort400NoSnoopMask = 0xFFFF0000u,
  RootPort400SnoopShift = 0,
  RootPort400NoSnoopShift = 16,
};

// Private 0x404, 32 bits: LTR control.
enum : uint32_t { RootPortPrivate404 = 0x404 };
enum : uint32_t {
  RootPort404SnoopOverride = 1u << 0,
  RootPort404NoSnoopOverride = 1u << 1,
  RootPort404Bit2 = 1u << 2,
};

// Private 0x420, 32 bits: power-management control.
enum : uint32_t { RootPortPrivate420 = 0x420 };
enum : uint32_t {
  RootPort420L1ssClockRequest = 1u << 0,
  RootPort420Bit17Keep = ~(1u << 17),
  RootPort420ClockRequest = 1u << 29,
};

// --- Chipset register block (LPC register 0xF0) ------------------------------------

enum : uint32_t { ChipsetRegisterBlockSize = 0x4000 };

// +0x404: root-port function map, one 4-bit group per root port n, bits
// 4n+2..4n the port's PCI function, bit 4n+3 unused.
enum : uint32_t {
  RootPortFunctionRegisterOffset = 0x404,
  RootPortFunctionGroupBits = 4,
  RootPortFunctionMask = 0x7,
  RootPortGroupCount = 8,
};

// +0x2330..+0x233B: the sideband message interface.
enum : uint32_t {
  SidebandAddressRegister = 0x2330,        // 32 bits: target address
  SidebandDataRegister = 0x2334,           // 32 bits: data sent or returned
  SidebandCommandStatusRegister = 0x2338,  // 16 bits: opcode 15:8, result 2:1, start/busy 0
  SidebandRoutingRegister = 0x233A,        // 16 bits: 0xF000 | route
};
enum : uint16_t {
  SidebandStartBusy = 0x0001,   // write 1 to start; reads 1 while in progress
  SidebandResultMask = 0x0006,  // 0 = success
  SidebandOpcodeKeepLowByte = 0x00FF,
  SidebandOpcodeShift = 8,
  SidebandOpcodeMask = 0xFF,
  SidebandRoutingFixedBits = 0xF000,
};
enum : uint32_t {
  SidebandOpcodePrivateRead = 4,
  SidebandOpcodePrivateWrite = 5,
  SidebandOpcodeRegisterRead = 6,
  SidebandOpcodeRegisterWrite = 7,
};
enum : uint8_t { SidebandRouteNone = 0 };

// The root ports' sideband endpoint: route 0xE0 + the function of root port
// 0; its register 0xE00000E0 takes bits 21:20 and bit 14 once ASPM L1 is in use.
enum : uint32_t {
  SidebandPortPmTarget = 0xE00000E0u,
  SidebandPortPmBits21To20 = 0x00300000u,
  SidebandPortPmBit14 = 0x00004000u,
};
enum : uint8_t { SidebandPortPmRouteBase = 0xE0 };

// --- GPIO (LPC register 0x48) ---------------------------------------------------------

// One 32-bit I/O register per root port at GpioBase + 0x190 + 8 x index:
// bit 0 set while the port's clock-request line is not free for clock
// power management (its reference clock must keep running).
enum : uint16_t {
  GpioClockRequestBase = 0x190,
  GpioClockRequestStride = 8,
};
enum : uint32_t { GpioClockRequestBlocked = 1u << 0 };

// --- ACPI I/O block (LPC register 0x40) ---------------------------------------------

// Power-management timer: 32-bit I/O register at ACPI I/O base + 8, a
// 24-bit free-running up-counter at 3.579545 MHz in its low bits.
enum : uint32_t {
  AcpiPmTimerOffset = 0x08,
  PmTimerCounterMask = 0x00FFFFFFu,
  PmTimerCounterBits = 24,
};

// PM1 event block (ACPI fixed hardware; the FADT gives its I/O address and
// length): PM1 Status in its first half, PM1 Enable in its second, 16 bits
// each. Status bits are cleared by writing 1.
enum : uint32_t {
  AcpiPm1StatusOffset = 0x00,  // from the PM1 event block
  AcpiPm1EnableOffset = 0x02,  // half of the block's 4 bytes
};
enum : uint16_t {
  Pm1StatusRtc = 0x0400,   // RTC_STS: the RTC alarm fired
  Pm1StatusWake = 0x8000,  // WAK_STS: the machine woke from a sleeping state
  Pm1EnableRtc = 0x0400,   // RTC_EN: the RTC alarm wakes the machine
};

// PM1 Control (its own block in the FADT), 16 bits: writing SLP_EN with a
// sleeping state's SLP_TYP puts the machine into that state.
enum : uint16_t {
  Pm1ControlSleepTypeMask = 0x1C00,  // SLP_TYP, bits 12:10
  Pm1ControlSleepTypeShift = 10,
  Pm1ControlSleepEnable = 0x2000,  // SLP_EN
};

#endif  // RESUME_INCLUDE_CHIPSET_REGISTERS_H_

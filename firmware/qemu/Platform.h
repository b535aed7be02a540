// The emulated platform as the harness sees it: configuration access for
// the platform firmware's own use, and the fixed addresses of q35.
#ifndef RESUME_FIRMWARE_QEMU_PLATFORM_H_
#define RESUME_FIRMWARE_QEMU_PLATFORM_H_

#include <stdint.h>

#include "hw/ConfigAddress.h"

// Legacy configuration mechanism #1 (ports 0xCF8/0xCFC): only reaches the
// first 256 bytes; the harness uses it to open the ECAM window.
uint32_t LegacyConfigRead32(uint8_t Bus, uint8_t Device, uint8_t Function, uint8_t Offset);
void LegacyConfigWrite32(uint8_t Bus, uint8_t Device, uint8_t Function, uint8_t Offset, uint32_t Value);

// ECAM accesses through the window the harness programmed.
uint32_t ConfigAddress(uint8_t Bus, uint8_t Device, uint8_t Function, uint32_t Offset);
uint8_t ConfigRead8(uint8_t Bus, uint8_t Device, uint8_t Function, uint32_t Offset);
uint16_t ConfigRead16(uint8_t Bus, uint8_t Device, uint8_t Function, uint32_t Offset);
uint32_t ConfigRead32(uint8_t Bus, uint8_t Device, uint8_t Function, uint32_t Offset);
void ConfigWrite16(uint8_t Bus, uint8_t Device, uint8_t Function, uint32_t Offset, uint16_t Value);
void ConfigWrite32(uint8_t Bus, uint8_t Device, uint8_t Function, uint32_t Offset, uint32_t Value);

// Capability search for the harness's own reports (the module has its own).
uint8_t HarnessFindCapability(uint8_t Bus, uint8_t Device, uint8_t Function, uint8_t Id);
uint16_t HarnessFindExtendedCapability(uint8_t Bus, uint8_t Device, uint8_t Function, uint16_t Id);

// Platform addresses. The ECAM window sits where the module's bootstrap
// window is built to look (the two are one window on this chipset).
enum : uint32_t {
  PlatformPciExpressBase = BootstrapPciExpressBase,
  PlatformRootComplexBase = 0xFED1C000u,
  PlatformHdaBase = 0xFEB00000u,
  // Memory that survives S3, outside the image and outside the script's
  // table (the driver loads that at 0x300000 and above): what the harness
  // took from its command line, and the sleep marker.
  HarnessStateArea = 0x00280000u,
  HarnessSleepMarker = HarnessStateArea + 0xF00,
  // Real-mode target of the FACS waking vector (below 1 MiB).
  WakeTrampolineBase = 0x00010000u,
};
enum : uint16_t { PlatformAcpiBase = 0x0600 };

// q35's slot for an HD Audio controller, on bus 0 (the host bridge and the
// LPC bridge sit where the chipset puts them). The root ports and what is
// below them come from the command line (ports=dd.f,...), not from here.
enum : uint8_t { HdaDevice = 0x1B };

#endif  // RESUME_FIRMWARE_QEMU_PLATFORM_H_

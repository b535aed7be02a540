// PCI configuration addressing through the Enhanced Configuration Access
// Mechanism (ECAM) window. The legacy 0xCF8/0xCFC mechanism is never used.
#ifndef RESUME_HW_CONFIG_ADDRESS_H_
#define RESUME_HW_CONFIG_ADDRESS_H_

#include <stdint.h>

// Fixed physical address at which the platform decodes the configuration
// window before the host bridge's window register is consulted. A firmware
// build for another platform sets it at build time.
#ifndef BOOTSTRAP_PCI_EXPRESS_BASE
#define BOOTSTRAP_PCI_EXPRESS_BASE 0xF8000000u
#endif
enum : uint32_t { BootstrapPciExpressBase = BOOTSTRAP_PCI_EXPRESS_BASE };

// Host bridge (0:0.0) register 0x60 holds the window base in bits 31:26.
enum : uint32_t {
  HostBridgePciExpressBarOffset = 0x60,
  PciExpressBaseMask = 0xFC000000u,
};

// Offsets within the bootstrap window, in ECAM layout.
enum : uint32_t {
  BootstrapLpcDeviceIdOffset = 0xF8002,  // 0:31.0 register 0x02
  BootstrapLpcAcpiBaseOffset = 0xF8040,  // 0:31.0 register 0x40
};

uint16_t BootstrapPciRead16(uint32_t Offset);
uint32_t BootstrapPciRead32(uint32_t Offset);

// Reads the window base from the host bridge (one 32-bit read) and returns
// the address of the register; the caller makes the access at its width.
uint32_t PciExpressAddress(uint8_t Bus, uint8_t Device, uint8_t Function, uint32_t Offset);

#endif  // RESUME_HW_CONFIG_ADDRESS_H_

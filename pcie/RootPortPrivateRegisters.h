// The chipset's own registers in its root ports' configuration space that
// resume programs besides the standard ones. They are named by their
// offsets, as the replay tool and its documents name them ("root-port
// private 0xD4"): what each bit means is the chipset's, and the module
// touches only the bits its steps name.
#ifndef RESUME_PCIE_ROOT_PORT_PRIVATE_REGISTERS_H_
#define RESUME_PCIE_ROOT_PORT_PRIVATE_REGISTERS_H_

#include <stdint.h>

enum : uint32_t {
  RootPortPrivateD4 = 0x0D4,   // error reporting (bits 4:2), EOI forwarding (bit 1), common clock (bits 12, 6)
  RootPortPrivateE8 = 0x0E8,   // ASPM control (bits 3:0)
  RootPortPrivate400 = 0x400,  // 32-bit: the LTR value the port reports
  RootPortPrivate404 = 0x404,  // 32-bit: LTR control
  RootPortPrivate420 = 0x420,  // 32-bit: power-management control
};

#endif  // RESUME_PCIE_ROOT_PORT_PRIVATE_REGISTERS_H_

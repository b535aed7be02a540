// What the harness took from the loader's command line, kept in memory
// that survives S3: after the wake no loader hands it over again.
#ifndef RESUME_FIRMWARE_QEMU_HARNESS_CONFIG_H_
#define RESUME_FIRMWARE_QEMU_HARNESS_CONFIG_H_

#include <stdint.h>

#include "firmware/qemu/Platform.h"

enum : uint32_t {
  HarnessConfigSignature = 0x47464353u,  // "SCFG"
  MaxRootPorts = 32,
};

// A root port the harness clears before each replay: on bus 0 or on the
// root bus of a host bridge behind an expander.
struct RootPortAddress {
  uint8_t Bus;
  uint8_t Device;
  uint8_t Function;
  uint8_t Reserved;
};

struct HarnessConfig {
  uint32_t Signature;
  uint32_t Table;
  uint32_t PortCount;
  RootPortAddress Ports[MaxRootPorts];
};

inline HarnessConfig* Config() { return reinterpret_cast<HarnessConfig*>(HarnessStateArea); }

#endif  // RESUME_FIRMWARE_QEMU_HARNESS_CONFIG_H_

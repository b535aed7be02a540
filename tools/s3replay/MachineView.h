// What the module will see on a board before anything runs: the LPC Device
// ID and series it reads, the windows and bases it forms its addresses
// from, and notes wherever the machine leaves it blind or its result in
// doubt (no configuration window, a window shorter than the buses in use,
// a register block or GPIO base of 0, a board value that the machine's own
// registers override, a root port whose PCI Express capability is not
// where a downstream-init entry looks for it). Read from the machine's
// registers without a trace or any side effect.
#ifndef TOOLS_S3REPLAY_MACHINE_VIEW_H_
#define TOOLS_S3REPLAY_MACHINE_VIEW_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/s3replay/BoardFile.h"

namespace replay {

struct MachineNote {
  std::string text;
  bool warning = true;  // the module is blind or its result doubtful; false: for information
};

struct MachineView {
  bool lpcBridge = false;         // a function answers at 00:1f.0 through the bootstrap window
  uint16_t lpcDeviceId = 0xFFFF;  // as the module reads it
  std::string series;             // "series A", "series B", "unknown series"
  bool reachesConfigSpace = false;
  uint32_t windowBase = 0;  // where the module forms its configuration addresses (host bridge 0x60)
  std::vector<MachineNote> notes;

  bool HasWarnings() const;
};

MachineView InspectMachine(const Board& board);

}  // namespace replay

#endif  // TOOLS_S3REPLAY_MACHINE_VIEW_H_

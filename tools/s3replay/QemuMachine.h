// A QEMU q35 machine of a board's shape: the -device arguments that give
// QEMU the board's root ports (on bus 0 at their captured addresses, or on
// an expander host bridge whose root bus has the captured number),
// switches, conventional bridges and endpoints with their functions, each
// the closest QEMU model of its kind, a generic one where QEMU has nothing
// closer. What could not be given its own model is said in the notes.
#ifndef TOOLS_S3REPLAY_QEMU_MACHINE_H_
#define TOOLS_S3REPLAY_QEMU_MACHINE_H_

#include <string>
#include <vector>

#include "tools/s3replay/BoardFile.h"

namespace replay {

struct QemuMachine {
  std::vector<std::string> arguments;
  std::vector<std::string> notes;

  std::string CommandLine() const;  // the arguments on one line, for QEMU_ARGS
};

QemuMachine QemuMachineOf(const Board& board);

}  // namespace replay

#endif  // TOOLS_S3REPLAY_QEMU_MACHINE_H_

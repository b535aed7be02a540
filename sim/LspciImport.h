// A real machine as a simulated board: the configuration space of every
// function as `lspci -xxxx` (4096 bytes) or `lspci -xxx` (256 bytes) prints
// it, turned into functions that answer with the captured bytes, placed in
// the hierarchy the captured bus numbers describe, with the write
// behaviour the PCI and PCI Express specifications give the registers the
// import knows (standard header, PCI Express, Power Management, Virtual
// Channel, LTR and L1 PM Substates capabilities at the offsets the capture
// shows). Every other byte is read-only as captured.
//
// Accepted text: a header line per function, `BB:DD.F ...` or
// `DDDD:BB:DD.F ...` (anything after the address is ignored, so output
// with or without -n works), then rows `OOO: xx xx ... xx` of 16 bytes from
// offset 0 in order; indented lines (the -v and -vv text) and blank lines
// are skipped.
#ifndef SIM_LSPCI_IMPORT_H_
#define SIM_LSPCI_IMPORT_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/Board.h"
#include "sim/LinkBehaviour.h"
#include "sim/Machine.h"
#include "sim/PciFunction.h"

namespace sim {

// One function of the dump, as printed.
struct DumpedFunction {
  uint16_t domain = 0;
  uint8_t bus = 0, device = 0, function = 0;
  std::vector<uint8_t> config;  // 256 or 4096 bytes
  size_t line = 0;              // of its header line
};

// What is wrong with a dump, and where (line 0: the dump as a whole).
struct DumpError {
  size_t line = 0;
  std::string message;
  std::string ToString() const;
};

// Every function of the dump in the order printed, or the first error.
struct ParsedDump {
  std::vector<DumpedFunction> functions;
  std::optional<DumpError> error;
};
ParsedDump ParseLspciDump(std::string_view text);

// A function filled from a dump. It remembers the address it had on the
// captured machine: its bus number is not kept by the simulator (buses are
// found through the bridges above, and a resume may clear them). It answers
// at once and trains its link at once unless a board gives it the
// behaviour of a late device or a slow link.
class CapturedFunction : public PcieDeviceModel {
 public:
  explicit CapturedFunction(const DumpedFunction& dumped);
  uint8_t captured_bus() const { return capturedBus_; }
  // 256 bytes captured: the extended space was not in the dump.
  bool conventional_dump() const { return conventionalDump_; }

 private:
  uint8_t capturedBus_;
  bool conventionalDump_;
};

enum class BusNumbers {
  AsCaptured,             // every bridge keeps the bus numbers of the dump
  ClearedBelowRootPorts,  // bridges below the root buses' bridges hold 0, as after a resume
  AllCleared,             // the root buses' bridges (root ports) hold 0 too
};

struct ImportOptions {
  BusNumbers busNumbers = BusNumbers::AsCaptured;
  // What the dump does not hold: RAM, bootstrap window, root-port map, and
  // the host and LPC bridges of a partial dump that has none.
  BoardConfig defaults;
  // Settings that win over the dump's bytes.
  std::optional<uint16_t> lpcDeviceId;
  std::optional<uint32_t> pciExpressBase;
  std::optional<uint32_t> rootComplexBase;
  std::optional<uint16_t> acpiBase;
  std::optional<uint16_t> gpioBase;
};

struct ImportedBoard {
  std::unique_ptr<Machine> machine;
  // Functions imported, in dump order (owned by the machine).
  std::vector<CapturedFunction*> functions;
  // What the import had to decide about this dump: functions left out,
  // buses no bridge reaches, bridges it supplied, windows not decoded.
  std::vector<std::string> notes;
  std::optional<DumpError> error;
};

ImportedBoard ImportLspciDump(std::string_view text, const ImportOptions& options = {});

// The configuration window a host bridge register 0x60 value decodes:
// base in bits 31:26, length in bits 2:1 (256, 128 or 64 MiB), enable in
// bit 0; size 0 when the window is off.
struct WindowDecode {
  uint32_t base;
  uint32_t size;
};
WindowDecode DecodePciExpressWindow(uint32_t hostBridge60);

}  // namespace sim

#endif  // SIM_LSPCI_IMPORT_H_

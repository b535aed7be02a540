// The board file: which machine a script is replayed on. The chipset (LPC
// Device ID, windows, register block, ACPI and GPIO bases, root-port map),
// RAM, GPIO values, sideband targets and behaviours, and the PCI hierarchy
// as a tree below bus 0, each function's configuration space given as raw
// bytes plus the write behaviour of its registers.
#ifndef TOOLS_S3REPLAY_BOARD_FILE_H_
#define TOOLS_S3REPLAY_BOARD_FILE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/Capabilities.h"
#include "sim/LspciImport.h"
#include "sim/Machine.h"

namespace replay {

struct RegisterSpec {
  uint16_t offset = 0;
  unsigned width = 32;
  uint32_t reset = 0;
  uint32_t readWrite = 0;
  uint32_t writeOneToClear = 0;
  uint32_t selfClearing = 0;
  bool resetGiven = false;  // without a reset value the raw bytes stay
};

struct FunctionSpec {
  int line = 0;
  uint8_t device = 0;
  uint8_t function = 0;
  std::string name;
  uint16_t vendorId = 0xFFFF;
  uint16_t deviceId = 0xFFFF;
  uint32_t classCode = 0;
  uint8_t revisionId = 0;
  bool bridge = false;
  bool multiFunction = false;
  bool extendedConfig = true;
  std::optional<uint8_t> bus;                                     // bridges: secondary bus number used in reports
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> config;  // raw bytes by offset
  std::vector<RegisterSpec> registers;
  // Behaviour: Vendor ID reads all ones this many times first (empty: never
  // answers); Link Status shows Link Training this many reads after a
  // retrain (empty: training never ends).
  std::optional<uint32_t> answerAfterPolls = 0;
  std::optional<uint32_t> trainingReads = 0;
  // Capabilities from the builders, placed before the raw bytes; with raw
  // bytes, the standard write masks of every capability found in them.
  std::optional<sim::PcieFunctionConfig> capabilities;
  bool capabilityMasks = true;
  std::vector<FunctionSpec> below;
};

struct SidebandTargetSpec {
  uint8_t route = 0;
  uint32_t address = 0;
  uint32_t value = 0;
};

// The result bits of every message with one opcode to one target.
struct SidebandResultSpec {
  uint8_t route = 0;
  uint32_t address = 0;
  uint8_t opcode = 0;
  uint8_t result = 0;
};

// The sideband interface registers as the module finds them at resume.
struct SidebandRegistersSpec {
  uint32_t address = 0;
  uint32_t data = 0;
  uint16_t commandStatus = 0;
  uint16_t routing = 0;
};

// One HD Audio controller: its register block, the status reads that show
// busy after each command (per command first, then busy-reads; empty: for
// ever), a command in progress at resume, and the codec's answer.
struct HdaSpec {
  int line = 0;
  uint32_t base = 0;
  std::optional<uint32_t> busyReads = 0;
  std::vector<std::optional<uint32_t>> busyPerCommand;
  std::optional<uint32_t> startBusy = 0;
  uint32_t response = 0;
};

// A host-bridge or LPC-bridge configuration register set to any value
// after the board is built (the dump's or the board's value replaced).
struct ConfigValueSpec {
  int line = 0;
  uint16_t offset = 0;
  unsigned width = 32;
  uint32_t value = 0;
};

// Behaviour given to a function imported from an lspci dump, found by the
// address it had on the captured machine.
struct CapturedBehaviourSpec {
  int line = 0;
  uint8_t bus = 0, device = 0, function = 0;
  std::optional<uint32_t> answerAfterPolls = 0;
  std::optional<uint32_t> trainingReads = 0;
};

// Functions, host bridge and LPC bridge from an lspci dump instead of 'pci'.
struct LspciSourceSpec {
  std::string path;  // as resolved against the board file's folder
  sim::BusNumbers busNumbers = sim::BusNumbers::AsCaptured;
  std::vector<CapturedBehaviourSpec> behaviours;
};

// The chipset fields a board file gives: with an lspci dump only these win
// over the dump's registers.
struct ChipsetGiven {
  std::optional<uint16_t> lpcDeviceId;
  std::optional<uint32_t> pciExpressBase, rootComplexBase;
  std::optional<uint16_t> acpiBase, gpioBase;
  std::map<std::string, int> lines;  // key -> line in the board file
};

struct BoardSpec {
  std::string file;
  std::string name;
  uint16_t lpcDeviceId = 0;
  uint32_t pciExpressBase = 0xE0000000u;
  uint32_t bootstrapBase = 0xF8000000u;
  uint32_t rootComplexBase = 0xFED1C000u;
  uint16_t acpiBase = 0x1800;
  uint16_t gpioBase = 0x0800;
  uint32_t bootstrapSize = 64u << 20;  // 0: no bootstrap window
  // A configuration window the chipset decodes whatever host bridge 0x60
  // holds (size 0: none at all); empty: the window 0x60 describes.
  std::optional<std::pair<uint32_t, uint32_t>> fixedWindow;
  std::vector<ConfigValueSpec> hostBridgeRegisters, lpcRegisters;
  uint32_t rootPortMap = 0x76543210u;
  std::vector<std::pair<uint32_t, uint32_t>> chipsetRegisters;  // offset, 32-bit value
  std::vector<std::pair<uint32_t, uint32_t>> ram;               // base, size
  std::vector<std::pair<uint16_t, uint32_t>> gpio;              // port offset from gpioBase, 32-bit value
  int gpioLine = 0;
  uint32_t gpioUnlisted = 0;  // what the ports the board does not list read
  std::vector<SidebandTargetSpec> sidebandTargets;
  std::optional<uint32_t> sidebandBusyPolls = 0;  // empty: busy for ever
  std::optional<SidebandRegistersSpec> sidebandRegisters;
  std::vector<SidebandResultSpec> sidebandResults;
  uint32_t sidebandStartBusy = 0;
  uint8_t sidebandUnclaimedResult = 0x02;
  std::vector<uint8_t> sidebandInjectedResults;
  std::vector<HdaSpec> hda;
  // ACPI power-management timer faults.
  std::optional<uint32_t> pmTimerStartCount;
  uint8_t pmTimerUpperBits = 0;
  bool pmTimerStuck = false;
  std::optional<std::pair<uint32_t, uint32_t>> pmTimerJump;  // after reads, ticks
  std::vector<FunctionSpec> pci;                             // bus 0 besides the host and LPC bridges
  std::optional<LspciSourceSpec> lspci;
  ChipsetGiven chipsetGiven;
};

BoardSpec LoadBoardFile(const std::string& path);
BoardSpec ParseBoard(const std::string& yamlText, const std::string& file);

// Where a function sits as the board's firmware enumerated it, for reports:
// configuration requests during a replay use whatever bus numbers the
// script gives, and bridges lose them again at the end of an entry.
struct FunctionLabel {
  uint8_t bus = 0, device = 0, function = 0;
  std::string name;
  std::string Text() const;  // "bb:dd.f"
};

struct Board {
  BoardSpec spec;
  std::unique_ptr<sim::Machine> machine;
  std::map<const sim::PciFunction*, FunctionLabel> labels;
  // What an lspci import had to decide about its dump.
  std::vector<std::string> notes;

  FunctionLabel LabelOf(const sim::PciFunction* function) const;
};

Board BuildBoard(const BoardSpec& spec);

const char* ChipsetSeriesName(uint16_t lpcDeviceId);

}  // namespace replay

#endif  // TOOLS_S3REPLAY_BOARD_FILE_H_

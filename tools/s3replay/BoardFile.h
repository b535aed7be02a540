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
  std::optional<uint8_t> bus;  // bridges: secondary bus number used in reports
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> config;  // raw bytes by offset
  std::vector<RegisterSpec> registers;
  uint32_t answerAfterPolls = 0;  // Vendor ID reads all ones this many times first
  std::vector<FunctionSpec> below;
};

struct SidebandTargetSpec {
  uint8_t route = 0;
  uint32_t address = 0;
  uint32_t value = 0;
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
  uint32_t rootPortMap = 0x76543210u;
  std::vector<std::pair<uint32_t, uint32_t>> chipsetRegisters;  // offset, 32-bit value
  std::vector<std::pair<uint32_t, uint32_t>> ram;               // base, size
  std::vector<std::pair<uint16_t, uint32_t>> gpio;              // port offset from gpioBase, 32-bit value
  std::vector<SidebandTargetSpec> sidebandTargets;
  uint32_t sidebandBusyPolls = 0;
  uint32_t sidebandStartBusy = 0;
  uint8_t sidebandUnclaimedResult = 0x02;
  std::vector<uint8_t> sidebandInjectedResults;
  std::optional<uint32_t> hdaBase;
  std::vector<FunctionSpec> pci;  // bus 0 besides the host and LPC bridges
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

  FunctionLabel LabelOf(const sim::PciFunction* function) const;
};

Board BuildBoard(const BoardSpec& spec);

const char* ChipsetSeriesName(uint16_t lpcDeviceId);

}  // namespace replay

#endif  // TOOLS_S3REPLAY_BOARD_FILE_H_

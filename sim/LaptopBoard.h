// A laptop-like board: the default chipset (series A or B) with its PCI
// Express root ports on bus 0, device 28, each at the function the
// chipset's root-port map gives it, and a typical hierarchy below them.
//
//   port 0  wireless card: endpoint with L1 PM Substates and LTR
//   port 1  card reader: multi-function endpoint (functions 0 and 1)
//   port 2  dock: switch upstream port, two downstream ports, an endpoint
//           below each (Ethernet with LTR, USB without Role-Based Error
//           Reporting)
//   port 3  legacy slot: a conventional PCI function (no PCI Express
//           capability) as device 0, a PCI Express endpoint as device 1
//   port 4  empty slot: Presence Detect State clear, nothing below
//   ports 5 and up: not present (Vendor ID reads 0xFFFF)
//
// Every root port and bridge starts without bus numbers, as after S3; the
// recorded temporary numbers of LaptopTempBuses leave room for each
// hierarchy. Each root port's clock-request GPIO register (GpioBase + 0x190
// + 8 x index) reads 0 (line usable), and the sideband register at
// 0xE00000E0 answers on route 0xE0 + the function of root port 0.
#ifndef SIM_LAPTOP_BOARD_H_
#define SIM_LAPTOP_BOARD_H_

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "sim/Board.h"
#include "sim/Gpio.h"
#include "sim/Machine.h"

namespace sim {

enum LaptopPort : uint8_t {
  kWirelessPort = 0,
  kCardReaderPort = 1,
  kDockPort = 2,
  kLegacyPort = 3,
  kEmptyPort = 4,
  kAbsentPort = 5,
};

struct LaptopBoardConfig {
  bool seriesB = true;
  // An LPC bridge Device ID of neither series, for example; the board is
  // then laid out as for seriesB.
  std::optional<uint16_t> lpcDeviceId;
  // Root port n at the function in bits 4n+2..4n.
  uint32_t rootPortFunctionMap = 0x76543210u;
  uint32_t sidebandPortPmValue = 0x00000001u;
};

struct LaptopBoard {
  static constexpr uint8_t kRootPortDevice = 28;
  static constexpr uint8_t kPopulatedPorts = 5;
  static constexpr uint32_t kSidebandPortPmTarget = 0xE00000E0u;
  static constexpr uint16_t kGpioClockRequestBase = 0x190;
  static constexpr uint16_t kGpioClockRequestStride = 8;
  // Chipset-private root-port registers.
  static constexpr uint16_t kErrorControl = 0xD4;
  static constexpr uint16_t kAspmControl = 0xE8;
  static constexpr uint16_t kLtrValue = 0x400;
  static constexpr uint16_t kLtrControl = 0x404;
  static constexpr uint16_t kPmControl = 0x420;

  std::unique_ptr<Machine> machine;
  BoardConfig board;
  std::array<PciFunction*, 8> rootPorts{};  // by root-port index; null where absent
  PciFunction* wireless = nullptr;
  std::array<PciFunction*, 2> cardReader{};
  PciFunction* switchUpstream = nullptr;
  std::array<PciFunction*, 2> switchDownstream{};
  std::array<PciFunction*, 2> dockEndpoints{};  // below switchDownstream[0] and [1]
  PciFunction* legacy = nullptr;                // device 0 below the legacy port
  PciFunction* legacyNeighbour = nullptr;       // device 1 below the legacy port
  GpioBlock* gpio = nullptr;

  uint8_t RootPortFunction(uint8_t index) const;
  // 0xE0 + the function of root port 0.
  uint8_t SidebandRoute() const;
  // The port's clock-request GPIO register, bit 0: 1 = line not usable.
  void SetClockRequestGpio(uint8_t index, uint32_t value);
};

// Temporary (secondary, subordinate) bus numbers a recorder gives each port.
std::pair<uint8_t, uint8_t> LaptopTempBuses(uint8_t port);

LaptopBoard MakeLaptopBoard(const LaptopBoardConfig& config = {});

// Gives a bridge its bus numbers (host side, as firmware had left them).
void SetBusNumbers(PciFunction& bridge, uint8_t primary, uint8_t secondary, uint8_t subordinate);

// --- recorded policy of a port power-management entry ------------------------

struct PortPmPayloadFields {
  uint8_t rootPortBus = 0;
  uint8_t rootPortDevice = LaptopBoard::kRootPortDevice;
  uint8_t rootPortFunction = 0;
  uint32_t aspmSetting = 4;  // automatic
  uint8_t aspmOverrideCount = 0;
  uint32_t aspmOverrideTable = 0;
  uint8_t tempSecondaryBus = 0;
  uint8_t tempSubordinateBus = 0;
  uint8_t ltrOverrideCount = 0;
  uint32_t ltrOverrideTable = 0;
  uint32_t options = 0;
  uint32_t l1SubstatesMode = 0;
  uint8_t policyRevision = 0;
  uint8_t sidebandAdjustEnable = 0;
  uint8_t sidebandAdjustBits21To20 = 0;
  uint8_t sidebandAdjustBit14 = 0;
};

struct PortPmOptionsFields {
  uint8_t flags = 0;  // bit 0 LtrEnable, bit 1 ObffEnable, bit 2 to register 0x404
  uint16_t maxSnoopLatency = 0;
  uint16_t maxNoSnoopLatency = 0;
  uint8_t snoopLatencyMode = 0;
  uint8_t snoopLatencyScale = 0;
  uint16_t snoopLatencyValue = 0;
  uint8_t noSnoopLatencyMode = 0;
  uint8_t noSnoopLatencyScale = 0;
  uint16_t noSnoopLatencyValue = 0;
};

struct AspmOverrideFields {
  uint16_t vendorId = 0xFFFF;
  uint16_t deviceId = 0xFFFF;
  uint8_t revisionId = 0xFF;
  uint8_t baseClass = 0xFF;
  uint8_t subClass = 0xFF;
  uint16_t aspmOverride = 0;
  uint8_t entryFlags = 0;  // bit 0 ASPM rule, bit 1 L1 substates rule
  uint16_t l1ssCapOffset = 0;
  uint32_t l1ssCapMask = 0;
};

struct LtrOverrideFields {
  uint16_t vendorId = 0;
  uint16_t deviceId = 0xFFFF;
  uint8_t revisionId = 0xFF;
  uint16_t snoopLatency = 0;
  uint16_t noSnoopLatency = 0;
};

// Byte images as the recording component lays them out (reserved bytes 0).
std::vector<uint8_t> EncodePortPmPayload(const PortPmPayloadFields& fields);
std::vector<uint8_t> EncodePortPmOptions(const PortPmOptionsFields& fields);
std::vector<uint8_t> EncodeAspmOverrideTable(const std::vector<AspmOverrideFields>& entries);
std::vector<uint8_t> EncodeLtrOverrideTable(const std::vector<LtrOverrideFields>& entries);

}  // namespace sim

#endif  // SIM_LAPTOP_BOARD_H_

// Boards described in a few lines: the default machine every test and the
// demo start from, and a writer that lays a resume script out in its RAM.
#ifndef SIM_BOARD_H_
#define SIM_BOARD_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "sim/Machine.h"

namespace sim {

struct BoardConfig {
  uint16_t lpcDeviceId = 0x9C43;          // a series-B chipset
  uint32_t pciExpressBase = 0xE0000000u;  // host bridge register 0x60, bits 31:26
  uint32_t bootstrapBase = 0xF8000000u;
  uint32_t rootComplexBase = 0xFED1C000u;
  uint16_t acpiBase = 0x1800;
  uint16_t gpioBase = 0x0800;
  uint32_t rootPortFunctionMap = 0x76543210u;  // root port n at function n
  uint32_t ramBase = 0x10000000u;
  uint32_t ramSize = 0x00100000u;
};

// Host bridge 0:0.0 and LPC bridge 0:31.0 with their window, base and
// register-block registers, RAM for the script, and the chipset register
// block with its sideband interface, the ACPI power-management timer and the
// GPIO I/O block (find them with Machine::FindDevice<PmTimer>() and
// FindDevice<GpioBlock>()).
std::unique_ptr<Machine> MakeBoard(const BoardConfig& config = {});

// The parts of MakeBoard for boards that bring their own functions (an
// imported machine): the machine with RAM, the bootstrap window, the
// root-port map, the timer and the GPIO block but no function; and the host
// and LPC bridges MakeBoard puts on bus 0.
std::unique_ptr<Machine> MakeBareBoard(const BoardConfig& config);
std::unique_ptr<PciFunction> MakeHostBridge(const BoardConfig& config);
std::unique_ptr<PciFunction> MakeLpcBridge(const BoardConfig& config);

// A function with a type 0 header (endpoint) or type 1 header (bridge).
std::unique_ptr<PciFunction> MakeEndpoint(uint8_t device, uint8_t function, uint16_t vendorId, uint16_t deviceId,
                                          uint32_t classCode);
std::unique_ptr<PciFunction> MakeBridge(uint8_t device, uint8_t function, uint16_t vendorId, uint16_t deviceId);

// Lays out a ResumeScriptTable in the machine's RAM: header, then the
// entries back to back in the order they are added.
class ScriptWriter {
 public:
  ScriptWriter(Machine& machine, uint32_t tableAddress) : machine_(machine), table_(tableAddress) {}

  ScriptWriter& HdaVerb(uint32_t controllerBase, uint32_t verb);
  ScriptWriter& DownstreamInit(uint8_t bus, uint8_t device, uint8_t function, uint8_t secondaryBus,
                               uint8_t subordinateBus);
  ScriptWriter& PortPm(const std::vector<uint8_t>& payload40);
  ScriptWriter& SidebandRmw(uint32_t registerBlockBase, uint32_t targetAddress, uint32_t andMask, uint32_t orMask);
  // Any type with any payload bytes, for tables a recorder would not write.
  ScriptWriter& Raw(uint32_t entryType, const std::vector<uint8_t>& payload);

  // Writes TableSize and NextOffset (8 unless given) and the entries.
  uint32_t Write(std::optional<uint32_t> nextOffset = std::nullopt);

  const std::vector<uint32_t>& entry_offsets() const { return offsets_; }
  uint32_t table() const { return table_; }

 private:
  Machine& machine_;
  uint32_t table_;
  std::vector<uint8_t> body_;
  std::vector<uint32_t> offsets_;
};

void PutLe16(std::vector<uint8_t>& bytes, uint16_t value);
void PutLe32(std::vector<uint8_t>& bytes, uint32_t value);

}  // namespace sim

#endif  // SIM_BOARD_H_

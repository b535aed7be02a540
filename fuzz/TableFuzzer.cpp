// Hostile tables on a healthy board (built twice: hardened_fuzzer runs them
// on the hardened module, whose checker also requires every write to stay
// inside the device the entry is for): the input becomes a ResumeScriptTable
// (any TableSize, any cursor, entries of any type that may straddle the end,
// payloads with zero and wild record addresses) and the records it points
// to, and a whole resume is replayed on it, every invocation checked.
//
// For the hardened module the board is also one an attacker may meet: a
// root port that keeps bus numbers over the resume, with its devices
// behind it, and an HD Audio function whose memory space is disabled or
// whose BAR holds a stale or misplaced base; entries then aim at those
// buses and bases.
#include <array>
#include <cstdint>
#include <vector>

#include "fuzz/Draws.h"
#include "fuzz/Harness.h"
#include "include/Hardening.h"
#include "sim/Board.h"
#include "sim/Capabilities.h"
#include "sim/HdaController.h"
#include "sim/LaptopBoard.h"

namespace {

constexpr uint32_t kTable = 0x10000000u;
constexpr uint32_t kRecords = 0x10080000u;  // options and override tables
constexpr uint32_t kRecordsSize = 0x1000;
constexpr uint32_t kMaxTableBytes = 0x800;
constexpr uint32_t kHdaBase = 0xD0000000u;
// An old HD Audio base in RAM, over the records a port-pm entry reads.
constexpr uint32_t kStaleRamBar = kRecords & ~(sim::HdaController::kRegisterBlockSize - 1);
constexpr uint8_t kHdaDevice = 0x1B;
constexpr uint16_t kHdaVendor = 0x1C2D;
constexpr uint16_t kHdaDeviceId = 0x0A0C;
constexpr uint32_t kClassHdAudio = 0x040300;
constexpr uint16_t kBar0 = 0x10;
constexpr uint32_t kBlock = 0xFED1C000u;
constexpr uint8_t kRootPortDevice = sim::LaptopBoard::kRootPortDevice;

struct TableBoard {
  std::unique_ptr<sim::Machine> machine;
  sim::PciFunction* hda = nullptr;
  std::array<sim::PciFunction*, 8> rootPorts{};  // null where absent
  std::array<sim::PciFunction*, 2> switchDownstream{};
};

// The laptop-like board (a populated root port per kind of hierarchy, an
// empty slot, absent ports) with an HD Audio controller and the sideband
// targets of the type-3 entries a recorder would write.
TableBoard MakeTableBoard(bool seriesB) {
  sim::LaptopBoardConfig config;
  config.seriesB = seriesB;
  sim::LaptopBoard board = sim::MakeLaptopBoard(config);
  board.machine->AddMmioDevice(std::make_unique<sim::HdaController>(kHdaBase));
  // The controller's function on bus 0 (class 0x0403, memory space enabled,
  // memory BAR 0 at its registers), which the hardened module looks for.
  auto hda = sim::MakeEndpoint(kHdaDevice, 0, kHdaVendor, kHdaDeviceId, kClassHdAudio);
  hda->name = "HD Audio";
  hda->Poke(kBar0, 32, kHdaBase);
  hda->Poke(sim::pci::Command, 16, sim::pci::CommandMemorySpace);
  TableBoard made;
  made.hda = hda.get();
  made.rootPorts = board.rootPorts;
  made.switchDownstream = board.switchDownstream;
  board.machine->AddFunction(nullptr, std::move(hda));
  for (uint32_t t = 0; t < 4; ++t) board.machine->sideband().SetTarget(0, 0x100 + t, 0);
  board.machine->SaveResetPoint();
  made.machine = std::move(board.machine);
  return made;
}

// Both boards are built once; each input starts from the saved state.
TableBoard& Board(bool seriesB) {
  static TableBoard* boards[2] = {new TableBoard(MakeTableBoard(false)), new TableBoard(MakeTableBoard(true))};
  TableBoard& b = *boards[seriesB];
  b.machine->ResetToSavedPoint();
  return b;
}

// What the hardened module meets on a machine an attacker prepared: a root
// port keeping the bus numbers firmware or the board gave it (its devices
// answer on them), a switch port below a root port keeping stale numbers,
// and an HD Audio function disabled, or with a BAR left in RAM, at the
// bootstrap window, over the chipset block or off its 16 KiB boundary.
// Returns the base the HD Audio BAR now holds.
uint32_t ArrangeHostileBoard(fuzz::Draws& in, TableBoard& board) {
  if (in.ConsumeBool()) {
    sim::PciFunction* port = board.rootPorts[in.ConsumeIntegralInRange<size_t>(0, board.rootPorts.size() - 1)];
    if (port != nullptr) {
      const uint8_t secondary = in.ConsumeIntegralInRange<uint8_t>(1, 8);
      sim::SetBusNumbers(*port, 0, secondary, secondary + in.ConsumeIntegralInRange<uint8_t>(0, 3));
    }
  }
  if (in.ConsumeBool()) {
    sim::PciFunction* port = board.switchDownstream[in.ConsumeIntegralInRange<size_t>(0, 1)];
    if (port != nullptr) {
      const uint8_t secondary = in.ConsumeIntegralInRange<uint8_t>(1, 8);
      sim::SetBusNumbers(*port, 0, secondary, secondary + in.ConsumeIntegralInRange<uint8_t>(0, 3));
    }
  }
  uint32_t bar = kHdaBase;
  switch (in.ConsumeIntegralInRange(0, 5)) {
    case 1:
      bar = kStaleRamBar;
      break;
    case 2:
      bar = board.machine->BootstrapWindow().base;
      break;
    case 3:
      bar = kBlock;
      break;
    case 4:
      bar = kHdaBase + sim::HdaController::kRegisterBlockSize / 2;
      break;
    default:
      break;
  }
  board.hda->Poke(kBar0, 32, bar);
  // A BAR left in RAM belongs to a disabled function: an enabled function
  // decoding RAM is a firmware fault no table causes, and the module, which
  // has no memory map, cannot tell RAM from registers there.
  if (in.ConsumeBool() || bar == kStaleRamBar) board.hda->Poke(sim::pci::Command, 16, 0);
  return bar;
}

void Put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  if (at + 4 > bytes.size()) return;
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// A record address: the records area, the table itself, zero or anywhere.
uint32_t RecordAddress(fuzz::Draws& in) {
  switch (in.ConsumeIntegralInRange(0, 5)) {
    case 1:
      return 0;
    case 2:
      return kTable + in.ConsumeIntegralInRange<uint32_t>(0, kMaxTableBytes);
    case 3:
      return fuzz::WildAddress(in);
    case 4:
      return 0xFFFFFFFFu - in.ConsumeIntegralInRange<uint32_t>(0, 64);
    default:
      return kRecords + in.ConsumeIntegralInRange<uint32_t>(0, kRecordsSize - 1);
  }
}

uint32_t BlockAddress(fuzz::Draws& in, uint32_t usual, uint32_t alternative = 0) {
  switch (in.ConsumeIntegralInRange(0, 4)) {
    case 1:
      return 0;
    case 2:
      return fuzz::WildAddress(in);
    case 3:
      return alternative != 0 ? alternative : usual;
    default:
      return usual;
  }
}

// Bus numbers an entry lends: as the input has them, or among the low buses
// a root port of the board may keep.
void LowBuses(fuzz::Draws& in, std::vector<uint8_t>& entry, size_t secondaryAt, size_t subordinateAt) {
  if (!in.ConsumeBool()) return;
  entry[secondaryAt] = in.ConsumeIntegralInRange<uint8_t>(1, 8);
  entry[subordinateAt] = entry[secondaryAt] + in.ConsumeIntegralInRange<uint8_t>(0, 3);
}

// hdaBar: the base the board's HD Audio BAR holds, which verbs may aim at.
std::vector<uint8_t> MakeEntry(fuzz::Draws& in, uint32_t hdaBar) {
  uint32_t type = in.ConsumeIntegralInRange<uint32_t>(0, 4);
  if (type == 4) type = in.ConsumeIntegral<uint32_t>();
  const uint32_t payloadSize = type == 0 || type == 1 ? 8 : type == 2 ? 40 : type == 3 ? 16 : 0;
  std::vector<uint8_t> entry(8 + payloadSize, 0);
  Put32(entry, 0, type);
  Put32(entry, 4, in.ConsumeIntegral<uint32_t>());
  for (uint32_t i = 0; i < payloadSize; ++i) entry[8 + i] = in.ConsumeIntegral<uint8_t>();
  switch (type) {
    case 0:
      Put32(entry, 8, BlockAddress(in, kHdaBase, hdaBar));
      break;
    case 1:
      if (in.ConsumeBool()) {
        // One of the board's root ports, with room below it or not.
        entry[8] = 0;
        entry[9] = kRootPortDevice;
        entry[10] = in.ConsumeIntegralInRange<uint8_t>(0, 7);
      }
      LowBuses(in, entry, 8 + 3, 8 + 4);
      break;
    case 2:
      if (in.ConsumeBool()) {
        entry[8] = 0;
        entry[9] = kRootPortDevice;
        entry[10] = in.ConsumeIntegralInRange<uint8_t>(0, 7);
      }
      LowBuses(in, entry, 8 + 0x10, 8 + 0x11);
      Put32(entry, 8 + 0x0C, RecordAddress(in));
      Put32(entry, 8 + 0x14, RecordAddress(in));
      Put32(entry, 8 + 0x18, RecordAddress(in));
      break;
    case 3:
      Put32(entry, 8, BlockAddress(in, kBlock));
      break;
    default:
      break;
  }
  return entry;
}

void RunInput(const uint8_t* data, size_t size) {
  fuzz::Draws in(data, size);
  TableBoard& board = Board(!in.ConsumeBool());
  sim::Machine* machine = board.machine.get();
  // The default module replays what was recorded, wherever it points; only
  // the hardened one is held to the entry's device, so only it meets the
  // boards an attacker prepared.
  const uint32_t hdaBar = HardenedBuild ? ArrangeHostileBoard(in, board) : kHdaBase;

  std::vector<uint8_t> body;
  std::vector<uint32_t> offsets;
  const int entries = 10 - in.ConsumeIntegralInRange(0, 10);
  for (int i = 0; i < entries && body.size() < kMaxTableBytes - 64; ++i) {
    offsets.push_back(8 + static_cast<uint32_t>(body.size()));
    const auto entry = MakeEntry(in, hdaBar);
    body.insert(body.end(), entry.begin(), entry.end());
  }
  const uint32_t exact = 8 + static_cast<uint32_t>(body.size());

  uint32_t tableSize = exact;
  switch (in.ConsumeIntegralInRange(0, 5)) {
    case 1:
      tableSize = exact - std::min<uint32_t>(exact, in.ConsumeIntegralInRange<uint32_t>(1, 47));
      break;  // last entry straddles
    case 2:
      tableSize = 0xFFFFFFFFu - in.ConsumeIntegralInRange<uint32_t>(0, 64);
      break;
    case 3:
      tableSize = in.ConsumeIntegralInRange<uint32_t>(0, 16);
      break;
    case 4:
      tableSize = in.ConsumeIntegral<uint32_t>();
      break;
    default:
      break;
  }
  uint32_t nextOffset = 8;
  switch (in.ConsumeIntegralInRange(0, 5)) {
    case 1:
      nextOffset = 0xFFFFFFFFu - in.ConsumeIntegralInRange<uint32_t>(0, 64);
      break;
    case 2:
      nextOffset = in.ConsumeIntegral<uint32_t>();
      break;
    case 3:
      nextOffset = tableSize - in.ConsumeIntegralInRange<uint32_t>(0, 48);
      break;
    case 4:
      if (!offsets.empty()) nextOffset = offsets[in.ConsumeIntegralInRange<size_t>(0, offsets.size() - 1)];
      break;
    default:
      break;
  }

  std::vector<uint8_t> image(8);
  Put32(image, 0, tableSize);
  Put32(image, 4, nextOffset);
  image.insert(image.end(), body.begin(), body.end());
  machine->PokeRam(kTable, image.data(), image.size());

  uint32_t published = kTable;
  switch (in.ConsumeIntegralInRange(0, 7)) {
    case 1:
      published = 0;
      break;
    case 2:
      published = 0xFFFFFFFFu - in.ConsumeIntegralInRange<uint32_t>(0, 16);
      break;
    case 3:
      published = fuzz::WildAddress(in);
      break;
    default:
      break;
  }
  // Options records and override tables: whatever the input holds.
  const std::vector<uint8_t> records = in.ConsumeBytes(kRecordsSize);
  if (!records.empty()) machine->PokeRam(kRecords, records.data(), records.size());

  fuzz::RunResume(*machine, published, entries + 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::TimedInput(RunInput, data, size);
}

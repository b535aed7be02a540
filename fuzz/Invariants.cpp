#include "fuzz/Invariants.h"

#include <algorithm>
#include <bitset>
#include <cstdio>
#include <cstdlib>

#include "sim/Capabilities.h"
#include "sim/FakePei.h"
#include "sim/HdaController.h"
#include "sim/LspciImport.h"

namespace fuzz {

namespace {

// --- layout of the script (the recording component's formats) -------------
constexpr uint32_t kHeaderSize = 8;
constexpr uint32_t kEntryHeaderSize = 8;
uint32_t EntryAdvance(uint32_t type) {
  switch (type) {
    case 0:
      return 16;
    case 1:
      return 16;
    case 2:
      return 48;
    case 3:
      return 24;
    default:
      return 8;
  }
}
constexpr uint32_t kOptionsRecordSize = 14;
constexpr uint32_t kAspmOverrideEntrySize = 24;
constexpr uint32_t kLtrOverrideEntrySize = 10;

// --- fixed addresses --------------------------------------------------------
constexpr uint32_t kBootstrapBase = 0xF8000000u;  // the module's build setting
constexpr uint16_t kHostBridgePciExpressBar = 0x60;
constexpr uint32_t kWindowAllBuses = 256u << 20;  // 256 buses of 1 MiB
constexpr uint32_t kWindowEnable = 1u << 0;
constexpr uint32_t kAcpiBaseRead = kBootstrapBase + (31u << 15) + 0x40;  // first access of every stall
// Register blocks a recorded base names: HD Audio up to Immediate Command
// Status (0x68, 16 bits), the chipset block up to the sideband routing
// register (0x233A, 16 bits).
constexpr uint32_t kHdaRegistersEnd = 0x6A;
constexpr uint32_t kSidebandRegistersEnd = 0x233C;

// Whether [address, address + bytes) lies in [base, base + size), in 64 bits.
bool Inside(uint64_t address, uint64_t bytes, uint64_t base, uint64_t size) {
  return address >= base && address + bytes <= base + size;
}
bool Inside(uint64_t address, uint64_t bytes, sim::Machine::Window w) { return Inside(address, bytes, w.base, w.size); }

// --- the bounds' ingredients (docs/robustness.md) -----------------------------
// The fuzzing build shortens every designed wait by RESUME_WAIT_DIVISOR
// (hw/WaitScale.h); the bounds below shorten the same waits the same way.
#ifndef RESUME_WAIT_DIVISOR
#define RESUME_WAIT_DIVISOR 1
#endif
constexpr uint64_t Scaled(uint64_t designed) {
  return RESUME_WAIT_DIVISOR == 1 ? designed : designed / RESUME_WAIT_DIVISOR != 0 ? designed / RESUME_WAIT_DIVISOR : 1;
}
constexpr uint64_t kMmioNs = 100;  // the dearer of a register and a memory access
constexpr uint64_t kIoNs = 500;
// Timer reads of one stall on the bench's timer, which either counts (at
// least one tick per 500 ns read) or stops: the ticks to wait, plus the
// reads a stopped counter is given before the wait gives up, plus the
// first read.
constexpr uint64_t TimerReadsPerStall(uint64_t microseconds) {
  return Scaled(microseconds * 358 / 100) + 1 + Scaled(1024) + 1;
}
constexpr uint64_t kDispatcherAccesses = 4;  // TableSize, NextOffset, EntryType, cursor write
// Type 0: two waits of 10 reads and 10 stalls of 100 us; payload, command,
// start, abandon.
constexpr uint64_t kHdaWaitReads = Scaled(10);
constexpr uint64_t kHdaStalls = 2 * kHdaWaitReads;
constexpr uint64_t kHdaAccesses = 2 + 2 * kHdaWaitReads + 1 + 2 + 2 + kHdaStalls;
// Type 3: two messages; each has two waits of SidebandPollLimit polls and
// at most eight other accesses.
constexpr uint64_t kSidebandPolls = Scaled(10000);
constexpr uint64_t kSidebandMessage = 2 * kSidebandPolls + 8;
constexpr uint64_t kSidebandRmwAccesses = 4 + 2 * kSidebandMessage;
// Type 1, per level of the bring-up: the answer wait (100000 polls with a
// 10 us stall after each) and the link-training wait (a tight phase, then
// stalls of 10 us), bus numbers, the device's class, and the link-feature
// scans: at most eight passes over the 32 device numbers, each pass making
// up to two capability searches and a few register accesses per function.
constexpr uint64_t kAnswerPolls = Scaled(100000);
constexpr uint64_t kTrainingTightReads = Scaled(1000);
constexpr uint64_t kTrainingStalls = Scaled(10000);
constexpr uint64_t kLevelStalls = kAnswerPolls + kTrainingStalls;
constexpr uint64_t kLevelWaitAccesses = 3 * kAnswerPolls + kTrainingTightReads + 3 * kTrainingStalls;
constexpr uint64_t kLevelFixedAccesses = 64;
constexpr uint64_t kLinkFeaturePasses = 8;
constexpr uint64_t kDeviceProbeAccesses = 4;
constexpr uint64_t kFunctionRegisterAccesses = 40;
// Type 2: the root port (about a hundred accesses and four sideband
// messages), then two walks; each level of a walk probes 32 device numbers
// and, per function, makes up to four capability searches, some sixty
// register accesses and the override-table reads of the three match rules.
constexpr uint64_t kPortAccesses = 256 + 4 * kSidebandMessage;
constexpr uint64_t kWalkSearches = 4;
constexpr uint64_t kWalkFunctionAccesses = 80;
// The hardened module reads what the machine decodes before each entry: the
// window and block bases, and a scan of bus 0 for HD Audio functions (each
// device's Vendor ID and header type, each function's class and an HD
// Audio function's BAR, every address formed after a read of register
// 0x60), then the payload's fields and the named port's identity.
constexpr uint64_t kHardenedCheckAccesses = 16 + 32 * 2 * 2 + 32 * 8 * 2 * 4 + 64;
constexpr uint64_t kAspmEntryReads = 16;
constexpr uint64_t kLtrEntryReads = 8;

// Positions a capability search visits in the worst case (an ID that is
// not there), following the lists' own rules: pointers masked to 4-byte
// alignment, a pointer of 0 or an ID of all ones after a non-zero pointer
// ends the list, and no list holds more than 63 (standard) or 1023
// (extended) positions; and the first capability of each ID the
// allow-lists name, by the same rules (0 if none). A search for an ID
// visits the positions of the full search up to the first that holds it,
// so one pass over each list finds both. A pass that comes back to a
// position it visited goes round the same positions again up to the limit,
// finding nothing new: it is counted to the limit at once.
constexpr uint64_t kStandardPositionsLimit = 63, kExtendedPositionsLimit = 1023;

ListFacts ReadListFacts(const sim::PciFunction& f) {
  ListFacts facts;
  const uint16_t pointerRegister = f.HeaderLayout() == sim::pci::HeaderLayoutCardBus
                                       ? sim::pci::CardBusCapabilitiesPointer
                                       : sim::pci::CapabilitiesPointer;
  std::bitset<sim::pci::ExtendedConfigSize> visited;
  uint32_t pointer = f.Peek(pointerRegister, 8) & 0xFC;
  uint32_t lastId = 0;
  uint64_t& standard = facts.standardPositions;
  while (pointer != 0 && lastId != 0xFF && standard < kStandardPositionsLimit) {
    if (visited[pointer]) {
      standard = kStandardPositionsLimit;
      break;
    }
    visited[pointer] = true;
    lastId = f.Peek(static_cast<uint16_t>(pointer), 8);
    if (lastId == sim::capid::PciExpress && facts.pciExpress == 0) facts.pciExpress = static_cast<uint16_t>(pointer);
    pointer = f.Peek(static_cast<uint16_t>(pointer + 1), 8) & 0xFC;
    ++standard;
  }

  if (!f.extended_config()) {
    facts.extendedPositions = 1;
    return facts;
  }
  visited.reset();
  uint32_t offset = 0x100;
  lastId = 0;
  uint64_t& extended = facts.extendedPositions;
  while (offset != 0 && lastId != 0xFFFF && extended < kExtendedPositionsLimit) {
    if (visited[offset]) {
      extended = kExtendedPositionsLimit;
      break;
    }
    visited[offset] = true;
    lastId = f.Peek(static_cast<uint16_t>(offset), 16);
    uint16_t* first = lastId == sim::capid::VirtualChannel              ? &facts.virtualChannel
                      : lastId == sim::capid::LatencyToleranceReporting ? &facts.latencyTolerance
                      : lastId == sim::capid::L1PmSubstates             ? &facts.l1PmSubstates
                                                                        : nullptr;
    if (first && *first == 0) *first = static_cast<uint16_t>(offset);
    offset = (f.Peek(static_cast<uint16_t>(offset + 2), 16) >> 4) & 0xFFC;
    ++extended;
  }
  return facts;
}

template <class Visit>
void ForEachFunction(const std::vector<std::unique_ptr<sim::PciFunction>>& bus, Visit&& visit, int depth = 0) {
  if (depth > 300) return;
  for (const auto& f : bus) {
    visit(*f);
    ForEachFunction(f->children, visit, depth + 1);
  }
}

bool HasBridgeClass(const sim::PciFunction& f) { return (f.Peek(sim::pci::ClassRevision, 32) >> 24) == 0x06; }

// --- configuration registers each entry type may write ------------------------
// From the register tables of the operations of each type. A register is a
// fixed configuration offset or an offset in a capability, with the access
// widths its operation uses.
enum class Where { Fixed, PciExpress, VirtualChannel, LatencyTolerance, L1PmSubstates };
struct AllowedRegister {
  Where where;
  uint16_t offset;
  unsigned widths;  // bit mask: 8, 16, 32
};
constexpr unsigned W8 = 8, W16 = 16, W32 = 32;

// Downstream bring-up and its link features.
const AllowedRegister kType1Registers[] = {
    {Where::Fixed, 0x00, W8},             // Vendor ID: the write that lets the device capture its bus
    {Where::Fixed, 0x18, W32},            // bridge bus numbers, temporary
    {Where::Fixed, 0xD4, W8 | W32},       // chipset-private port register (common clock, EOI forwarding)
    {Where::PciExpress, 0x08, W16},       // Device Control: Max_Payload_Size
    {Where::PciExpress, 0x10, W8 | W16},  // Link Control: Retrain, Common Clock, Clock PM
    {Where::VirtualChannel, 0x14, W8},    // VC0 Resource Control: TC/VC Map
};
// Root-port programming and the downstream walk.
const AllowedRegister kType2Registers[] = {
    {Where::Fixed, 0x18, W32},             // bus numbers, temporary (root port and bridges)
    {Where::Fixed, 0xD4, W8},              // chipset-private: bits 4:2
    {Where::Fixed, 0xE8, W8},              // chipset-private: ASPM-dependent bits
    {Where::Fixed, 0x400, W32},            // chipset-private: LTR value
    {Where::Fixed, 0x404, W32},            // chipset-private: LTR control
    {Where::Fixed, 0x420, W32},            // chipset-private: power-management bits
    {Where::PciExpress, 0x10, W16},        // Link Control: ASPM Control
    {Where::PciExpress, 0x28, W16},        // Device Control 2: LTR Mechanism Enable, OBFF Enable
    {Where::L1PmSubstates, 0x08, W32},     // L1 PM Substates Control 1
    {Where::L1PmSubstates, 0x0C, W32},     // L1 PM Substates Control 2
    {Where::LatencyTolerance, 0x04, W16},  // Max Snoop Latency
    {Where::LatencyTolerance, 0x06, W16},  // Max No-Snoop Latency
};

// Recorded memory as the module's reads see it: a read that is not wholly
// inside RAM returns all ones.
uint32_t Peek32(const sim::Machine& m, uint32_t address) {
  return m.IsRam(address, 4) ? m.PeekRam32(address) : 0xFFFFFFFFu;
}
uint16_t Peek16(const sim::Machine& m, uint32_t address) {
  if (!m.IsRam(address, 2)) return 0xFFFF;
  return static_cast<uint16_t>(m.PeekRam8(address) | (m.PeekRam8(address + 1) << 8));
}

}  // namespace

const ListFacts& ListFactsCache::Of(const sim::PciFunction& f) {
  const uint64_t walk = f.capability_lists().walk;
  Kept* kept = nullptr;
  for (size_t i = 0; i < kept_.size() && !kept; ++i) {
    Kept& k = kept_[(next_ + i) % kept_.size()];
    if (k.function == &f) kept = &k;
  }
  if (!kept) kept = &kept_.emplace_back(Kept{&f, 0, {}});
  next_ = static_cast<size_t>(kept - kept_.data()) + 1;
  if (kept->walk != walk) {
    kept->facts = ReadListFacts(f);
    kept->walk = walk;
  }
  return kept->facts;
}

BoardShape MeasureBoard(const sim::Machine& machine, ListFactsCache& lists) {
  BoardShape shape;
  ForEachFunction(machine.bus0(), [&](const sim::PciFunction& f) {
    ++shape.functions;
    if (HasBridgeClass(f)) ++shape.bridges;
    // One full search of each list: the address, Header Type and pointer,
    // then two reads per position.
    const ListFacts& facts = lists.Of(f);
    shape.searchCost += 3 + 2 * facts.standardPositions + 1 + 2 * facts.extendedPositions;
  });
  return shape;
}

InvocationBound BoundFor(int entryType, const BoardShape& board, uint64_t levels, uint64_t aspmEntries,
                         uint64_t ltrEntries) {
  InvocationBound b{kDispatcherAccesses, 0, 0, 0};
  switch (entryType) {
    case 0:
      b.accesses += kHdaAccesses;
      b.stalls = kHdaStalls;
      b.ioReads = kHdaStalls * TimerReadsPerStall(100);
      break;
    case 1: {
      const uint64_t scan = kLinkFeaturePasses * (32 * kDeviceProbeAccesses +
                                                  board.functions * kFunctionRegisterAccesses + 2 * board.searchCost);
      b.accesses += 2 + 16 + levels * (kLevelWaitAccesses + kLevelFixedAccesses + scan);
      b.stalls = levels * kLevelStalls;
      b.ioReads = b.stalls * TimerReadsPerStall(10) + levels * 2;  // and a GPIO read per level
      break;
    }
    case 2: {
      // Each walk makes at most 256 bus entries.
      const uint64_t calls = 2 * 256;
      const uint64_t perCall =
          32 * kDeviceProbeAccesses +
          board.functions * (kWalkFunctionAccesses + kAspmEntryReads * aspmEntries + kLtrEntryReads * ltrEntries) +
          kWalkSearches * board.searchCost;
      b.accesses += 10 + kPortAccesses + 2 * board.searchCost + calls * perCall;
      b.ioReads = 2;  // the GPIO register
      break;
    }
    case 3:
      b.accesses += kSidebandRmwAccesses;
      break;
    default:
      break;
  }
  if (HardenedBuild) b.accesses += kHardenedCheckAccesses;
  b.timeNs = b.accesses * kMmioNs + b.ioReads * kIoNs;
  return b;
}

InvariantChecker::InvariantChecker(sim::Machine& machine, uint32_t table) : machine_(machine), table_(table) {
  busNumbers_.reserve(32);
  records_.reserve(4);
  // The checks need every access once, not a list of them: long waits make
  // millions.
  machine_.trace().set_record_events(false);
  machine_.trace().set_observer([this](const sim::Access& a) {
    if (active_) OnAccess(a);
  });
}

InvariantChecker::~InvariantChecker() { machine_.trace().set_observer(nullptr); }

void InvariantChecker::Begin() {
  accesses_ = stalls_ = ioReads_ = 0;
  cursorWritten_ = false;
  ramWritten_ = false;
  blockRead_.reset();
  windowRead_.reset();
  startNs_ = machine_.now_ns();
  records_.clear();
  l1ssOverrideOffsets_.clear();
  entryType_ = kNoHandler;
  payload_ = 0;
  tableUsable_ = false;
  tableSize_ = nextOffset_ = 0;
  busEntries_ = 0;

  if (table_ != 0) {
    tableSize_ = Peek32(machine_, table_);
    nextOffset_ = Peek32(machine_, table_ + 4);
    const uint64_t end = static_cast<uint64_t>(table_) + tableSize_;
    // Entries start at multiples of 8: a cursor between them is reset.
    if (tableSize_ >= kHeaderSize && end <= (1ull << 32) && nextOffset_ >= kHeaderSize && nextOffset_ % 8 == 0 &&
        static_cast<uint64_t>(nextOffset_) + kEntryHeaderSize <= tableSize_) {
      const uint32_t type = Peek32(machine_, table_ + nextOffset_);
      if (static_cast<uint64_t>(nextOffset_) + EntryAdvance(type) <= tableSize_) {
        tableUsable_ = true;
        if (type <= 3) entryType_ = static_cast<int>(type);
        payload_ = table_ + nextOffset_ + kEntryHeaderSize;
      }
    }
  }

  // The hardened module leaves a table that overlaps device registers alone
  // (its cursor could be a register): no entry runs, the cursor stays.
  if (HardenedBuild) {
    FindEntryDevice();
    if (tableUsable_ && TableOverlapsRegisters()) {
      tableUsable_ = false;
      entryType_ = kNoHandler;
      FindEntryDevice();
    }
  }
  // The module reads the base once; a write of the entry may land on the
  // payload afterwards and must not move the checker's idea of it.
  recordedBase_ = (entryType_ == 0 || entryType_ == 3) ? Peek32(machine_, payload_) : 0;
  uint64_t levels = 1, aspmEntries = 0, ltrEntries = 0;
  if (entryType_ == 1) {
    const uint8_t secondary = machine_.PeekRam8(payload_ + 3);
    const uint8_t subordinate = machine_.PeekRam8(payload_ + 4);
    levels = subordinate > secondary ? 1u + subordinate - secondary : 1;
  }
  if (entryType_ == 2) {
    const uint8_t aspmCount = machine_.PeekRam8(payload_ + 0x08);
    const uint32_t aspmTable = Peek32(machine_, payload_ + 0x0C);
    const uint8_t ltrCount = machine_.PeekRam8(payload_ + 0x12);
    const uint32_t ltrTable = Peek32(machine_, payload_ + 0x14);
    const uint32_t options = Peek32(machine_, payload_ + 0x18);
    const uint8_t revision = machine_.PeekRam8(payload_ + 0x20);
    records_.push_back({options, kOptionsRecordSize});
    if (aspmCount != 0) {
      records_.push_back({aspmTable, aspmCount * kAspmOverrideEntrySize});
      aspmEntries = aspmCount;
      for (uint32_t i = 0; i < aspmCount && revision >= 2; ++i) {
        const uint32_t entry = aspmTable + i * kAspmOverrideEntrySize;
        if ((machine_.PeekRam8(entry + 0x0C) & 0x02) == 0) continue;
        const uint16_t offset = Peek16(machine_, entry + 0x10);
        if (offset != 0) l1ssOverrideOffsets_.push_back(offset);
      }
    }
    if (ltrTable != 0 && ltrCount != 0) {
      records_.push_back({ltrTable, ltrCount * kLtrOverrideEntrySize});
      ltrEntries = ltrCount;
    }
  }

  busNumbers_.clear();
  ForEachFunction(machine_.bus0(), [&](const sim::PciFunction& f) {
    if (f.IsBridge()) busNumbers_.emplace_back(&f, f.Peek(sim::pci::PrimaryBus, 32) & 0x00FFFFFFu);
  });

  // The board's shape changes only with its functions, their class codes
  // and their capability lists.
  if (shapeAt_ != sim::ShapeChanges() + 1) {
    shape_ = MeasureBoard(machine_, lists_);
    shapeAt_ = sim::ShapeChanges() + 1;
  }
  bound_ = BoundFor(entryType_, shape_, levels, aspmEntries, ltrEntries);
  active_ = true;
}

void InvariantChecker::OnAccess(const sim::Access& a) {
  if (a.kind == sim::AccessKind::IoRead) {
    if (++ioReads_ > bound_.ioReads) Fail("more I/O reads than the bound", &a);
    return;
  }
  if (++accesses_ > bound_.accesses) Fail("more accesses than the bound", &a);
  if (a.kind == sim::AccessKind::MmioRead && a.width == 32) NoteAddressRegisterRead(a);
  if (a.address < kZeroPageEnd && !InRecordedBlock(a)) Fail("access through address zero", &a);
  switch (a.kind) {
    case sim::AccessKind::MmioRead:
      if (a.address == kAcpiBaseRead && a.width == 16 && ++stalls_ > bound_.stalls) {
        Fail("more stalls than the bound", &a);
      }
      if (entryType_ == 2) CountBusEntry(a);
      break;
    case sim::AccessKind::MmioWrite:
      CheckMmioWrite(a);
      break;
    case sim::AccessKind::MemRead:
    case sim::AccessKind::MemWrite:
      CheckRecordedAccess(a);
      break;
    default:
      break;
  }
}

// The configuration window as the module forms its addresses: the base of
// host register 0x60 as the module read it (as the register holds it before
// the first read), and 256 buses or, in the hardened module, the length its
// field gives, whether or not the enable bit is set. With the bit clear the chipset decodes nothing
// there and the reads return all ones, but the module is not at fault for
// making them: it cannot tell a switched-off window from an empty bus.
sim::Machine::Window InvariantChecker::ModuleWindow() const {
  uint32_t value = 0;
  if (windowRead_) {
    value = *windowRead_;
  } else {
    const sim::PciFunction* host = machine_.HostBridge();
    if (!host) return {};
    value = host->Peek(kHostBridgePciExpressBar, 32);
  }
  const sim::WindowDecode w = sim::DecodePciExpressWindow(value | kWindowEnable);
  // The default module ignores the length field and forms any bus number's
  // address from the base; only the hardened module keeps to the length.
  if (!HardenedBuild) return {w.base, kWindowAllBuses};
  return {w.base, w.size};
}

// What the module reads of the two registers it forms addresses from: host
// register 0x60 through the bootstrap window (every configuration address)
// and LPC register 0xF0 through the window 0x60 gives (the chipset block),
// bit 0 (decode enable) dropped. A hostile earlier entry can make these
// reads return something else than the registers hold (a device decoding
// over the bootstrap window, say); the module is then right to use what it
// read.
void InvariantChecker::NoteAddressRegisterRead(const sim::Access& a) {
  constexpr uint32_t kLpcRootComplexBase = (31u << 15) | 0xF0u;
  if (a.address == machine_.BootstrapWindow().base + kHostBridgePciExpressBar) {
    windowRead_ = a.value;
    return;
  }
  const sim::Machine::Window window = ModuleWindow();
  if (window.size > kLpcRootComplexBase && a.address == window.base + kLpcRootComplexBase) blockRead_ = a.value & ~1u;
}

// A low address is legitimate only as a non-zero base the entry recorded
// plus the offset of one of its registers or fields: the default build uses
// recorded addresses as they are, however low (a cursor inside an entry
// makes such bases out of payload bytes); or, for the PCI Express entry
// types, as configuration space inside the window host register 0x60
// decodes at that moment (an earlier entry's register write aimed at the
// host bridge can move the window to 0, and the module forms its
// addresses from the register as it reads it).
bool InvariantChecker::InRecordedBlock(const sim::Access& a) const {
  const uint32_t bytes = a.width / 8u;
  if ((entryType_ == 1 || entryType_ == 2) &&
      (a.kind == sim::AccessKind::MmioRead || a.kind == sim::AccessKind::MmioWrite) &&
      Inside(a.address, bytes, ModuleWindow())) {
    return true;
  }
  // The PCI Express entries reach the chipset block (root-port map,
  // sideband interface) at the base they read from LPC register 0xF0,
  // whatever it is.
  if ((entryType_ == 1 || entryType_ == 2) &&
      (a.kind == sim::AccessKind::MmioRead || a.kind == sim::AccessKind::MmioWrite)) {
    if (blockRead_ && Inside(a.address, bytes, *blockRead_, sim::Machine::ChipsetBlockSize)) return true;
  }
  if (a.kind == sim::AccessKind::MemRead) {
    for (const RecordRange& r : records_) {
      if (r.base != 0 && Inside(a.address, bytes, r.base, r.size)) return true;
    }
    return false;
  }
  if (entryType_ != 0 && entryType_ != 3) return false;
  const uint32_t base = recordedBase_;
  return base != 0 && Inside(a.address, bytes, base, entryType_ == 0 ? kHdaRegistersEnd : kSidebandRegistersEnd);
}

bool InvariantChecker::TableOverlapsRegisters() const {
  auto overlaps = [&](uint64_t base, uint64_t size) {
    return table_ < base + size && base < static_cast<uint64_t>(table_) + tableSize_;
  };
  if (const sim::Machine::Window w = ModuleWindow(); overlaps(w.base, w.size)) return true;
  if (const sim::Machine::Window w = machine_.BootstrapWindow(); overlaps(w.base, w.size)) return true;
  if (const auto block = machine_.RootComplexBase();
      block && *block != 0 && overlaps(*block, sim::Machine::ChipsetBlockSize)) {
    return true;
  }
  for (uint32_t base : hdaBlocks_) {
    if (overlaps(base, 0x4000)) return true;
  }
  return false;
}

void InvariantChecker::FindEntryDevice() {
  hdaBlocks_.clear();
  liveHdaBlocks_.clear();
  for (const auto& f : machine_.bus0()) {
    const uint32_t bar = f->Peek(0x10, 32);
    const bool memory32 = (bar & 0x7) == 0, memory64 = (bar & 0x7) == 0x4 && f->Peek(0x14, 32) == 0;
    if ((f->Peek(sim::pci::ClassRevision, 32) >> 16) == 0x0403 && (memory32 || memory64) && (bar & ~0xFu) != 0) {
      const uint32_t base = bar & ~0xFu;
      hdaBlocks_.push_back(base);
      const auto* controller = dynamic_cast<const sim::HdaController*>(machine_.MmioDeviceAt(base));
      if ((f->Peek(sim::pci::Command, 16) & sim::pci::CommandMemorySpace) != 0 && controller != nullptr &&
          controller->base() == base) {
        liveHdaBlocks_.push_back(base);
      }
    }
  }
  rootPort_ = nullptr;
  belowPort_.clear();
  if (entryType_ != 1 && entryType_ != 2) return;
  // A configuration address holds 5 bits of device and 3 of function
  // number; the module forms the port's address from those bits alone.
  const uint8_t bus = machine_.PeekRam8(payload_), device = machine_.PeekRam8(payload_ + 1) & 0x1F,
                function = machine_.PeekRam8(payload_ + 2) & 0x7;
  if (bus != 0) return;
  rootPort_ = machine_.Route(0, device, function);
  if (!rootPort_) return;
  std::vector<const sim::PciFunction*> pending{rootPort_};
  while (!pending.empty() && belowPort_.size() < 4096) {
    const sim::PciFunction* f = pending.back();
    pending.pop_back();
    belowPort_.push_back(f);
    for (const auto& child : f->children) pending.push_back(child.get());
  }
}

// The hardened module takes a recorded address only when it belongs to the
// device the entry is for; then no write may land elsewhere: a codec verb
// writes only an HD Audio controller's registers, a sideband entry only the
// chipset block's, a PCI Express entry only the configuration space of its
// root port and of what routes below it (and, for port power management,
// the chipset block's sideband registers). What the machine routes to no
// function at all reaches no device.
bool InvariantChecker::InEntryDevice(const sim::Access& a) const {
  const uint32_t bytes = a.width / 8u;
  const auto block = machine_.RootComplexBase();
  const bool inBlock = block && *block != 0 && Inside(a.address, bytes, *block, sim::Machine::ChipsetBlockSize);
  switch (entryType_) {
    case 0:
      for (uint32_t base : liveHdaBlocks_) {
        if (Inside(a.address, bytes, base, sim::HdaController::kRegisterBlockSize)) return true;
      }
      return false;
    case 3:
      return inBlock;
    case 1:
    case 2: {
      if (entryType_ == 2 && inBlock) return true;
      const sim::Machine::Window window = ModuleWindow();
      if (!rootPort_ || !Inside(a.address, bytes, window)) return false;
      const uint32_t offset = a.address - window.base;
      const uint8_t bus = static_cast<uint8_t>(offset >> 20);
      const sim::PciFunction* f = machine_.Route(bus, (offset >> 15) & 0x1F, (offset >> 12) & 0x7);
      // A request no function answers (a bus no bridge forwards yet, a
      // device not there) lands nowhere; one that some function answers
      // must reach the port or a function below it.
      return !f || std::find(belowPort_.begin(), belowPort_.end(), f) != belowPort_.end();
    }
    default:
      return false;
  }
}

// A walk scans every device number of each bus it enters, so the device-31
// probes count its bus entries (a scan that ends early probes fewer); two
// walks of at most 256 entries each, and device 31's own identity read.
void InvariantChecker::CountBusEntry(const sim::Access& a) {
  if (a.width != 16) return;
  const sim::Machine::Window window = ModuleWindow();
  if (!Inside(a.address, 2, window)) return;
  if (((a.address - window.base) & 0xFFFFF) != (31u << 15)) return;
  if (++busEntries_ > 2 * 2 * 256) Fail("the walks entered more buses than their limit", &a);
}

void InvariantChecker::CheckRecordedAccess(const sim::Access& a) {
  const uint64_t begin = a.address;
  const uint64_t end = begin + a.width / 8;
  const uint64_t tableEnd = static_cast<uint64_t>(table_) + tableSize_;
  const bool inTable = table_ != 0 && begin >= table_ && end <= tableEnd;
  if (a.kind == sim::AccessKind::MemWrite) {
    // The cursor is the only recorded memory the module writes.
    if (a.address != table_ + 4 || a.width != 32 || !inTable) Fail("recorded-memory write other than the cursor", &a);
    cursorWritten_ = true;
    return;
  }
  if (inTable) return;
  // TableSize is read before anything is known of the table's extent.
  if (table_ != 0 && a.address == table_ && a.width == 32) return;
  for (const RecordRange& r : records_) {
    if (begin >= r.base && end <= static_cast<uint64_t>(r.base) + r.size) return;
  }
  Fail("table read outside [table, table + TableSize) that is no record of the entry", &a);
}

void InvariantChecker::CheckMmioWrite(const sim::Access& a) {
  if (HardenedBuild && !InEntryDevice(a)) Fail("hardened module: a write outside the device the entry is for", &a);
  auto allowedAt = [&](uint32_t base, std::initializer_list<std::pair<uint32_t, unsigned>> registers) {
    for (const auto& [offset, width] : registers) {
      if (a.address == base + offset && a.width == width) return true;
    }
    return false;
  };
  auto sidebandRegisters = [&](uint32_t base) {
    return allowedAt(base, {{0x2330, 32}, {0x2334, 32}, {0x2338, 16}, {0x233A, 16}});
  };
  // A register write lands in RAM when the recorded base points there; the
  // default build uses recorded bases as they are, so the writes of the
  // entry's own registers may land anywhere, RAM included, and so may its
  // configuration writes through a window a hostile entry moved (below).
  // Everything else that lands in RAM is a fault.
  const bool inRam = machine_.IsRam(a.address, a.width / 8u);
  bool allowed = false;
  switch (entryType_) {
    case 0:
      allowed = allowedAt(recordedBase_, {{0x60, 32}, {0x68, 16}});
      break;
    case 3:
      allowed = sidebandRegisters(recordedBase_);
      break;
    case 2: {
      const auto block = blockRead_ ? blockRead_ : machine_.RootComplexBase();
      allowed = block && sidebandRegisters(*block);
      break;
    }
    default:
      break;
  }
  if (allowed) {
    if (inRam) ramWritten_ = true;
    return;
  }
  // The configuration window first: on many machines it starts at the
  // bootstrap address, and the module writes configuration space through it.
  // The default module may also have moved it into RAM: a codec verb of a
  // hostile table, replayed as recorded, writes host register 0x60, and the
  // configuration writes of a later entry then land where that register
  // puts them.
  const sim::Machine::Window window = ModuleWindow();
  const bool configWrite = (entryType_ == 1 || entryType_ == 2) && Inside(a.address, a.width / 8u, window);
  // The window an earlier entry moved may lie over RAM in whole or in part,
  // and the default module forms every bus's address from the base, also
  // past the length the window decodes and with its decoding switched off:
  // its configuration writes then land where the chipset decodes those
  // addresses, RAM first.
  const bool outsideMachineWindow =
      configWrite && !HardenedBuild && !Inside(a.address, a.width / 8u, machine_.PciExpressWindow());
  const bool throughWindowInRam = !HardenedBuild && configWrite && inRam;
  if (inRam && !throughWindowInRam) Fail("register write that lands in RAM", &a);
  // Configuration space in RAM holds whatever the memory holds: the
  // module's writes there follow capability pointers read from it, and no
  // function's register rules apply.
  if (throughWindowInRam) {
    ramWritten_ = true;
    return;
  }
  // Such a write that reaches the bootstrap window is judged by the
  // function it reaches there.
  const sim::Machine::Window bootstrap = machine_.BootstrapWindow();
  if (outsideMachineWindow && Inside(a.address, a.width / 8u, bootstrap)) {
    CheckConfigWrite(a, a.address - bootstrap.base);
    return;
  }
  if (configWrite) {
    CheckConfigWrite(a, a.address - window.base);
    return;
  }
  if (Inside(a.address, 1, bootstrap)) {
    Fail("write through the bootstrap configuration window", &a);
  }
  Fail("register write the entry type does not make", &a);
}

void InvariantChecker::CheckConfigWrite(const sim::Access& a, uint32_t windowOffset) {
  const uint8_t bus = static_cast<uint8_t>(windowOffset >> 20);
  const uint8_t device = static_cast<uint8_t>((windowOffset >> 15) & 0x1F);
  const uint8_t function = static_cast<uint8_t>((windowOffset >> 12) & 0x7);
  const uint16_t offset = static_cast<uint16_t>(windowOffset & 0xFFF);
  const sim::PciFunction* f = machine_.Route(bus, device, function);
  const ListFacts* facts = nullptr;  // looked up at the first capability register

  const AllowedRegister* begin = entryType_ == 1 ? std::begin(kType1Registers) : std::begin(kType2Registers);
  const AllowedRegister* end = entryType_ == 1 ? std::end(kType1Registers) : std::end(kType2Registers);
  for (const AllowedRegister* r = begin; r != end; ++r) {
    if ((r->widths & a.width) == 0) continue;
    if (r->where == Where::Fixed) {
      // Bus numbers only in a bridge (or where nothing answers).
      if (r->offset == 0x18 && f && !HasBridgeClass(*f)) continue;
      if (offset == r->offset) return;
      continue;
    }
    if (!f) continue;
    if (!facts) facts = &lists_.Of(*f);
    uint16_t base = 0;
    switch (r->where) {
      case Where::PciExpress:
        base = facts->pciExpress;
        break;
      case Where::VirtualChannel:
        base = facts->virtualChannel;
        break;
      case Where::LatencyTolerance:
        base = facts->latencyTolerance;
        break;
      case Where::L1PmSubstates:
        base = facts->l1PmSubstates;
        // The L1 substates rule may name the capability's offset instead.
        for (uint16_t named : l1ssOverrideOffsets_) {
          if (offset == named + r->offset) return;
        }
        break;
      default:
        break;
    }
    if (base != 0 && offset == base + r->offset) return;
  }
  char text[96];
  std::snprintf(text, sizeof text, "configuration write to %02X:%02X.%X offset 0x%03X not allowed for type %d", bus,
                device, function, offset, entryType_);
  Fail(text, &a);
}

void InvariantChecker::End() {
  active_ = false;
  const uint64_t elapsed = machine_.now_ns() - startNs_;
  if (elapsed > bound_.timeNs) Fail("invocation took longer than the bound");

  const uint32_t after = table_ ? Peek32(machine_, table_ + 4) : 0;
  // An entry register that landed on the table header may have changed
  // TableSize: the dispatcher moved the cursor by the size it read before
  // the entry ran, so the cursor must lie inside the table as it was then,
  // or as it is now.
  const uint32_t sizeBefore = tableSize_;
  if (ramWritten_ && table_) tableSize_ = Peek32(machine_, table_);
  const bool insideTable = after >= kHeaderSize && (after < sizeBefore || after < tableSize_);
  if (cursorWritten_ && after != kHeaderSize && !insideTable) {
    char text[96];
    std::snprintf(text, sizeof text, "NextOffset 0x%X is neither 8 nor inside a table of 0x%X bytes", after,
                  tableSize_);
    Fail(text);
  }
  if (tableUsable_ && !cursorWritten_) Fail("an entry ran and the cursor did not move");

  // An invocation adds and removes no function: the bridges are those Begin saw.
  for (const auto& [bridge, before] : busNumbers_) {
    const sim::PciFunction& f = *bridge;
    const uint32_t now = f.Peek(sim::pci::PrimaryBus, 32) & 0x00FFFFFFu;
    char text[128];
    if ((before & 0x00FF00u) == 0 && (now & 0xFFFF00u) != 0) {
      std::snprintf(text, sizeof text, "bridge %s %02X.%X had no bus numbers and keeps 0x%06X", f.name.c_str(),
                    f.device(), f.function(), now);
      Fail(text);
    }
    if ((before & 0x00FF00u) != 0 && now != before) {
      std::snprintf(text, sizeof text, "bridge %s %02X.%X bus numbers 0x%06X became 0x%06X", f.name.c_str(), f.device(),
                    f.function(), before, now);
      Fail(text);
    }
  }

  Worst& w = worst_[entryType_];
  ++w.invocations;
  w.accesses = std::max(w.accesses, accesses_);
  w.stalls = std::max(w.stalls, stalls_);
  w.ioReads = std::max(w.ioReads, ioReads_);
  w.timeNs = std::max(w.timeNs, elapsed);
}

void InvariantChecker::Fail(const std::string& what, const sim::Access* access) const {
  std::fprintf(stderr, "invariant violated (entry type %d, table 0x%08X, TableSize 0x%X, NextOffset 0x%X): %s\n",
               entryType_, table_, tableSize_, nextOffset_, what.c_str());
  if (access) std::fprintf(stderr, "  at %s\n", sim::FormatAccess(*access).c_str());
  std::fprintf(stderr, "  after %llu accesses, %llu stalls, %llu I/O reads (bound %llu, %llu, %llu)\n",
               static_cast<unsigned long long>(accesses_), static_cast<unsigned long long>(stalls_),
               static_cast<unsigned long long>(ioReads_), static_cast<unsigned long long>(bound_.accesses),
               static_cast<unsigned long long>(bound_.stalls), static_cast<unsigned long long>(bound_.ioReads));
  std::abort();
}

}  // namespace fuzz

// What every invocation of the entry point must respect, whatever the table
// or the hardware says, checked on the simulated machine around one
// invocation. The checker sees each access as the machine makes it (the
// trace's observer, before a write reaches its target) and compares the state of
// the table and of every bridge before and after. A violation prints what
// happened and aborts, so that the fuzzer keeps the input.
//
// The allow-lists of configuration registers below are written from the
// register tables of each entry type (which registers the operations of
// that type may change), not from the module's code.
#ifndef FUZZ_INVARIANTS_H_
#define FUZZ_INVARIANTS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "include/Hardening.h"
#include "sim/LspciImport.h"
#include "sim/Machine.h"

namespace fuzz {

// Recorded memory below this address is never a table or a record: the
// real-mode area of the first 16 KiB holds neither, and every record of the
// script is smaller, so an access there can only be a zero address plus a
// field offset. The fuzzers generate no base address in [1, kZeroPageEnd).
constexpr uint32_t kZeroPageEnd = 0x4000;

// Bounds of one invocation, by entry type (docs/robustness.md derives them).
// Register and recorded-memory accesses, stalls (calls of the timer-based
// wait, one read of the ACPI base each) and timer reads are bounded apart:
// the time a stall takes is the timer's, the rest is the module's.
struct InvocationBound {
  uint64_t accesses;  // MMIO and recorded-memory accesses
  uint64_t stalls;    // PmTimerStall calls
  uint64_t ioReads;   // timer and GPIO reads
  uint64_t timeNs;    // simulated time of the whole invocation
};
constexpr int kNoHandler = -1;

// What the bounds of the PCI Express entry types depend on: the functions
// of the board and the length of their capability lists.
struct BoardShape {
  uint64_t functions = 0;
  uint64_t bridges = 0;     // functions of base class 0x06: the walks descend through them
  uint64_t searchCost = 0;  // sum over functions of one full walk of each capability list
};

// What the checker's own walks of a function's capability lists find (by
// the lists' own rules, Invariants.cpp), kept per function. Every byte
// those walks read is one the simulator's walk of the same function reads,
// so they are taken again only when that walk was made anew
// (sim::PciFunction::CapabilityLists::walk), not on every search.
struct ListFacts {
  uint64_t standardPositions = 0, extendedPositions = 0;  // positions a full search of each list visits
  // The first capability of each ID the allow-lists name; 0 when none.
  uint16_t pciExpress = 0, virtualChannel = 0, latencyTolerance = 0, l1PmSubstates = 0;
};
class ListFactsCache {
 public:
  ListFactsCache() { kept_.reserve(32); }  // a fuzzed board's functions
  const ListFacts& Of(const sim::PciFunction& f);

 private:
  struct Kept {
    const sim::PciFunction* function;
    uint64_t walk;
    ListFacts facts;
  };
  std::vector<Kept> kept_;
  size_t next_ = 0;  // lookups mostly come in tree order: the search starts after the last one found
};

BoardShape MeasureBoard(const sim::Machine& machine, ListFactsCache& lists);

// The bound of one invocation running entry type entryType (kNoHandler: the
// dispatcher alone). levels: bus levels a type-1 entry may descend (its
// payload's window); aspmEntries, ltrEntries: override-table sizes of a
// type-2 entry.
InvocationBound BoundFor(int entryType, const BoardShape& board, uint64_t levels, uint64_t aspmEntries,
                         uint64_t ltrEntries);

// A memory range the entry may read through a record address.
struct RecordRange {
  uint32_t base;
  uint32_t size;
};

class InvariantChecker {
 public:
  InvariantChecker(sim::Machine& machine, uint32_t table);
  ~InvariantChecker();

  // Snapshots the table header, the entry at the cursor and its records,
  // and the bus numbers of every bridge of the machine.
  void Begin();
  // Checks everything the invocation did; aborts on a violation.
  void End();

  // Worst counts seen so far by entry type (for the fuzzers' final report).
  struct Worst {
    uint64_t accesses = 0, stalls = 0, ioReads = 0, timeNs = 0, invocations = 0;
  };
  const std::map<int, Worst>& worst() const { return worst_; }

 private:
  void OnAccess(const sim::Access& access);
  void CountBusEntry(const sim::Access& access);
  sim::Machine::Window ModuleWindow() const;
  void NoteAddressRegisterRead(const sim::Access& a);
  bool InRecordedBlock(const sim::Access& access) const;
  // Hardened module: whether a write stays inside the device the entry is for.
  bool InEntryDevice(const sim::Access& access) const;
  void FindEntryDevice();
  bool TableOverlapsRegisters() const;
  void CheckRecordedAccess(const sim::Access& access);
  void CheckMmioWrite(const sim::Access& access);
  void CheckConfigWrite(const sim::Access& access, uint32_t windowOffset);
  [[noreturn]] void Fail(const std::string& what, const sim::Access* access = nullptr) const;

  sim::Machine& machine_;
  uint32_t table_;
  // Before the invocation.
  uint32_t tableSize_ = 0;
  uint32_t nextOffset_ = 0;
  bool tableUsable_ = false;  // a header that fits and a cursor on a whole entry
  int entryType_ = kNoHandler;
  uint32_t payload_ = 0;
  uint32_t recordedBase_ = 0;  // ControllerBase (type 0) or RegisterBlockBase (type 3), as recorded
  // The device of the entry, for the hardened module's invariant: the HD
  // Audio functions' register blocks (memory BARs of class 0x0403 on bus 0,
  // which no record may overlap), and for the PCI Express types the root
  // port the payload names and every function below it.
  std::vector<uint32_t> hdaBlocks_;
  // The HD Audio controllers a verb may reach: a controller of the machine
  // at the BAR of an HD Audio function on bus 0 whose memory space is
  // enabled. A disabled or misplaced function's BAR is no device.
  std::vector<uint32_t> liveHdaBlocks_;
  const sim::PciFunction* rootPort_ = nullptr;
  std::vector<const sim::PciFunction*> belowPort_;
  std::vector<RecordRange> records_;
  std::vector<uint16_t> l1ssOverrideOffsets_;  // L1 PM Substates offsets named by ASPM override entries
  std::vector<std::pair<const sim::PciFunction*, uint32_t>> busNumbers_;  // bridges' register 0x18 bits 23:0
  InvocationBound bound_{};
  // During the invocation.
  uint64_t accesses_ = 0, stalls_ = 0, ioReads_ = 0;
  bool active_ = false;
  uint64_t startNs_ = 0;
  bool cursorWritten_ = false;
  bool ramWritten_ = false;  // an entry register write landed in RAM
  // Host register 0x60 and the chipset block base (LPC register 0xF0) as
  // the module read them, which may not be what the registers hold.
  std::optional<uint32_t> windowRead_;
  std::optional<uint32_t> blockRead_;
  uint64_t busEntries_ = 0;  // device-31 probes of a type-2 entry's walks
  std::map<int, Worst> worst_;
  ListFactsCache lists_;
  BoardShape shape_;
  uint64_t shapeAt_ = 0;  // sim::ShapeChanges() + 1 when shape_ was measured
};

}  // namespace fuzz

#endif  // FUZZ_INVARIANTS_H_

// The simulated machine: a 32-bit physical address space with RAM for the
// recorded script, the PCI Express configuration windows, the chipset
// register block and device register blocks, an I/O port space, a clock
// that every access advances, and the trace of every access in order.
#ifndef SIM_MACHINE_H_
#define SIM_MACHINE_H_

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "sim/PciFunction.h"
#include "sim/Sideband.h"
#include "sim/Trace.h"

namespace sim {

// A register block at a fixed physical address (an HD Audio controller, for
// example). Offsets are relative to the block's base.
class MmioDevice {
 public:
  virtual ~MmioDevice() = default;
  // Where the device decodes: taken once, when it is added to a machine.
  virtual uint32_t base() const = 0;
  virtual uint32_t size() const = 0;
  virtual uint32_t Read(uint32_t offset, unsigned widthBits) = 0;
  virtual void Write(uint32_t offset, unsigned widthBits, uint32_t value) = 0;
  // The device's state, kept in the returned call, which puts it back
  // (Machine::SaveResetPoint). Devices without state return an empty one.
  virtual std::function<void()> SaveState() const { return {}; }
};

// A range of I/O ports.
class IoDevice {
 public:
  virtual ~IoDevice() = default;
  // The device decodes this port; offset receives the port's offset in it.
  // The answer may depend on the LPC bridge's I/O base registers and on
  // nothing else that changes (the machine keeps it while
  // DecodingChanges() stays the same).
  virtual bool Claims(uint16_t port, uint16_t* offset) const = 0;
  virtual uint32_t Read(uint16_t offset, unsigned widthBits) = 0;
  virtual std::function<void()> SaveState() const { return {}; }
};

// Simulated time each access costs, in nanoseconds.
struct AccessCosts {
  uint64_t mmioNs = 100;
  uint64_t ioNs = 500;
  uint64_t memNs = 10;
};

class Machine {
 public:
  // Chipset register block decoded at the LPC bridge's lpcbridge::RootComplexBase.
  static constexpr uint32_t ChipsetBlockSize = 0x4000;

  Machine();

  // --- building ---------------------------------------------------------
  void AddRam(uint32_t base, uint32_t size);
  // Adds a function on bus 0 (parent null) or on a bridge's secondary bus.
  PciFunction& AddFunction(PciFunction* parent, std::unique_ptr<PciFunction> function);
  // Adds a function on a root bus other than 0: a bus the host decodes
  // directly, as a second host bridge's bus is (processors that put their
  // own devices on bus 0xFF), with no bridge above it.
  PciFunction& AddRootBusFunction(uint8_t bus, std::unique_ptr<PciFunction> function);
  void AddMmioDevice(std::unique_ptr<MmioDevice> device);
  void AddIoDevice(std::unique_ptr<IoDevice> device);
  // The first device of this model on the machine (I/O or memory-mapped),
  // for tests that configure a board's built-in devices; null if none.
  template <class Device>
  Device* FindDevice() const {
    for (const auto& d : ioDevices_) {
      if (auto* found = dynamic_cast<Device*>(d.get())) return found;
    }
    for (const auto& d : mmioDevices_) {
      if (auto* found = dynamic_cast<Device*>(d.get())) return found;
    }
    return nullptr;
  }

  // Windows: the one at host bridge register 0x60 and the fixed bootstrap
  // window. Sizes are in bytes (64 MiB decodes buses 0..63; 0: absent).
  // By default the configuration window is where host bridge register 0x60
  // puts it at each access (base 31:26, length 2:1, enable bit 0), as the
  // chipset decodes it. A chipset whose register 0x60 is no window register
  // decodes a window of its own: set_fixed_pci_express_window gives it
  // (size 0: none at all), whatever 0x60 holds.
  void set_bootstrap_window(uint32_t base, uint32_t size) {
    bootstrapBase_ = base;
    bootstrapSize_ = size;
    NoteDecodingChange();
  }
  void set_fixed_pci_express_window(uint32_t base, uint32_t size) {
    fixedWindow_ = Window{base, size};
    NoteDecodingChange();
  }
  struct Window {
    uint32_t base = 0;
    uint32_t size = 0;  // bytes; 0 when the window decodes nothing
  };
  Window PciExpressWindow() const;
  Window BootstrapWindow() const { return {bootstrapBase_, bootstrapSize_}; }

  // --- reset point (fuzzers: a board built once, reset for every input) ----
  // Saves the state of everything an access or the board setters can
  // change: RAM, the chipset block, the sideband interface, the windows, every
  // function's configuration space and device models' state, the time, and
  // which functions and devices there are. ResetToSavedPoint puts it all
  // back, removing functions and devices added since, and clears the trace
  // (its counts and events; the observer and filter stay).
  void SaveResetPoint();
  void ResetToSavedPoint();

  // --- host-side views (no trace, no time) --------------------------------
  uint8_t PeekRam8(uint32_t address) const;
  uint32_t PeekRam32(uint32_t address) const;
  void PokeRam(uint32_t address, const void* data, size_t size);
  void PokeRam32(uint32_t address, uint32_t value) { PokeRam(address, &value, 4); }
  bool IsRam(uint32_t address, uint32_t size) const;

  // The function that answers (bus, device, function) as bus numbers route now.
  PciFunction* Route(uint8_t bus, uint8_t device, uint8_t function) const;
  PciFunction* HostBridge() const { return hostBridge_; }
  PciFunction* LpcBridge() const { return lpcBridge_; }
  const std::vector<std::unique_ptr<PciFunction>>& bus0() const { return bus0_; }
  // Root buses other than 0, in ascending bus order.
  const std::map<uint8_t, std::vector<std::unique_ptr<PciFunction>>>& other_root_buses() const {
    return otherRootBuses_;
  }

  uint32_t PciExpressBase() const;
  // What a configuration read at this physical address would return, with
  // no side effect and no trace: empty when no window decodes the address,
  // all ones when no function answers there.
  std::optional<uint32_t> PeekConfigAt(uint32_t address, unsigned widthBits) const;
  // The (bus, device, function) a window decodes at this address, if any.
  struct ConfigTarget {
    uint8_t bus, device, function;
    uint16_t offset;
    bool bootstrap;
  };
  std::optional<ConfigTarget> DecodeConfig(uint32_t address) const;
  std::optional<uint32_t> RootComplexBase() const;
  MmioDevice* MmioDeviceAt(uint32_t address) const { return FindMmioDevice(address); }
  // Plain memory of the chipset register block outside the sideband registers.
  uint32_t PeekChipset32(uint32_t offset) const;
  void PokeChipset32(uint32_t offset, uint32_t value);
  SidebandInterface& sideband() { return sideband_; }

  // --- accesses made by the module (traced, cost time) ---------------------
  uint32_t MmioRead(uint32_t address, unsigned widthBits);
  void MmioWrite(uint32_t address, unsigned widthBits, uint32_t value);
  uint32_t IoRead(uint16_t port, unsigned widthBits);
  uint32_t MemRead(uint32_t address, unsigned widthBits);
  void MemWrite(uint32_t address, unsigned widthBits, uint32_t value);

  Trace& trace() { return trace_; }
  const Trace& trace() const { return trace_; }
  uint64_t now_ns() const { return nowNs_; }
  void AdvanceTime(uint64_t ns) { nowNs_ += ns; }
  AccessCosts& costs() { return costs_; }

 private:
  // The pages of a byte array written since the reset point was saved:
  // what a reset copies back (a table and its records lie far apart in
  // RAM, so one range from the lowest to the highest write would span
  // most of it).
  class ChangedPages {
   public:
    static constexpr size_t kPageSize = 4096;
    void Written(size_t offset, size_t size) {
      if (size == 0) return;
      for (size_t page = offset / kPageSize; page <= (offset + size - 1) / kPageSize; ++page) {
        if (page >= marked_.size()) marked_.resize(page + 1, false);
        if (marked_[page]) continue;
        marked_[page] = true;
        pages_.push_back(page);
      }
    }
    // Copies the changed pages back from `saved` and forgets them.
    void CopyBack(std::vector<uint8_t>& bytes, const std::vector<uint8_t>& saved);
    void Forget();

   private:
    std::vector<bool> marked_;
    std::vector<size_t> pages_;  // in the order first written
  };
  struct RamRegion {
    uint32_t base;
    std::vector<uint8_t> bytes;
    ChangedPages changed;
    void Written(size_t offset, size_t size) { changed.Written(offset, size); }
  };
  const RamRegion* FindRam(uint32_t address, uint32_t size) const;
  RamRegion* FindRam(uint32_t address, uint32_t size);
  MmioDevice* FindMmioDevice(uint32_t address) const;
  uint32_t ReadMapped(uint32_t address, unsigned widthBits);
  void WriteMapped(uint32_t address, unsigned widthBits, uint32_t value);
  uint32_t ChipsetRead(uint32_t offset, unsigned widthBits);
  void ChipsetWrite(uint32_t offset, unsigned widthBits, uint32_t value);

  struct ResetPoint {
    std::vector<RamRegion> ram;
    std::vector<uint8_t> chipsetBlock;
    SidebandInterface sideband;
    Window bootstrapWindow;
    std::optional<Window> fixedWindow;
    uint64_t nowNs = 0;
    size_t mmioDevices = 0, ioDevices = 0;
    // How many functions each bus held: the root buses, and each
    // function's secondary bus in tree order; and every function's state.
    std::vector<std::pair<std::vector<std::unique_ptr<PciFunction>>*, size_t>> rootBuses;
    std::vector<std::pair<FunctionList*, size_t>> secondaryBuses;
    std::vector<std::function<void()>> restore;
  };
  void FindBridges();
  // The functions that answer a bus number other than 0 below bus 0 (null:
  // no bridge routes it), kept per bus number while DecodingChanges() and
  // RoutingChanges() stay the same.
  const std::vector<std::unique_ptr<PciFunction>>* BusBelowZero(uint8_t bus) const;
  struct RouteCache {
    uint64_t decodedAt = 0;  // DecodingChanges() + 1 when filled; 0: empty
    uint64_t routedAt = 0;   // RoutingChanges() + 1 when filled
    std::bitset<256> known;
    std::array<const std::vector<std::unique_ptr<PciFunction>>*, 256> bus{};
  };
  mutable RouteCache routes_;
  // The functions on bus 0 by device and function number, found once per
  // DecodingChanges() (bus 0 changes only with it).
  PciFunction* OnBus0(uint8_t device, uint8_t function) const;
  mutable std::array<PciFunction*, 256> bus0Index_{};
  mutable uint64_t bus0IndexedAt_ = 0;

  // Configuration pages decoded lately. A 4 KiB page of the address space
  // that no RAM, chipset block or device overlaps and that one window
  // decodes whole is the configuration space of one function (or of none):
  // an access there skips the decode while DecodingChanges() (and, below
  // bus 0, RoutingChanges()) stays the same, and goes to the function the
  // page was found to reach.
  struct DecodedPage {
    uint64_t decodedAt = 0;           // DecodingChanges() + 1 when kept; 0: none
    uint64_t routedAt = 0;            // RoutingChanges() + 1 when kept below bus 0; 0 on bus 0 and other root buses
    uint32_t page = 0;                // address bits 31:12
    PciFunction* function = nullptr;  // null: no function answers there
  };
  static constexpr uint32_t kPageBits = 12;
  // The page holding `address` if it was decoded since the last change.
  const DecodedPage* DecodedConfigPage(uint32_t address) const;
  // Keeps what the decode found for the page holding `address`, if the
  // whole page decodes the same.
  void KeepConfigPage(uint32_t address, uint8_t bus, PciFunction* function);
  std::array<DecodedPage, 128> decodedPages_{};
  // A page's place in decodedPages_, by a multiplicative hash: the pages a
  // scan of a bus visits differ in a few middle bits only (device 19:15,
  // function 14:12 of the address).
  static size_t PageSlot(uint32_t page) { return (page * 0x9E3779B1u) >> (32 - 7); }
  // I/O ports decoded lately, the same way: the device that claims each
  // (null: none) and the port's offset in it.
  struct DecodedPort {
    uint64_t decodedAt = 0;
    uint16_t port = 0, offset = 0;
    IoDevice* device = nullptr;
  };
  std::array<DecodedPort, 8> decodedPorts_{};

  std::vector<RamRegion> ram_;
  std::vector<std::unique_ptr<PciFunction>> bus0_;
  std::map<uint8_t, std::vector<std::unique_ptr<PciFunction>>> otherRootBuses_;
  std::vector<std::unique_ptr<MmioDevice>> mmioDevices_;
  // Each device's range, in the order of mmioDevices_, so that decoding an
  // address calls no device.
  struct MmioRange {
    uint32_t base, size;
    MmioDevice* device;
  };
  std::vector<MmioRange> mmioRanges_;
  const MmioRange* FindMmioRange(uint32_t address) const;
  std::vector<std::unique_ptr<IoDevice>> ioDevices_;
  std::vector<uint8_t> chipsetBlock_;
  ChangedPages chipsetChanged_;
  SidebandInterface sideband_;
  uint32_t bootstrapBase_ = 0xF8000000u;
  uint32_t bootstrapSize_ = 64u << 20;
  std::optional<Window> fixedWindow_;
  Trace trace_;
  AccessCosts costs_;
  uint64_t nowNs_ = 0;
  // Bus 0 changes only through AddFunction and ResetToSavedPoint, so the
  // two bridges every chipset register lookup starts from are found once
  // per change.
  PciFunction* hostBridge_ = nullptr;
  PciFunction* lpcBridge_ = nullptr;
  std::unique_ptr<ResetPoint> resetPoint_;
};

// All ones of the given width: what a read that nothing answers returns.
constexpr uint32_t AllOnes(unsigned widthBits) { return widthBits == 32 ? 0xFFFFFFFFu : (1u << widthBits) - 1; }

// The machine the module's hardware seam is linked to in this process.
void BindMachine(Machine* machine);
namespace detail {
extern Machine* boundMachine;
[[noreturn]] void NoMachineBound();
}  // namespace detail
// Inline: the seam asks for it on every access.
inline Machine& BoundMachine() {
  if (!detail::boundMachine) detail::NoMachineBound();
  return *detail::boundMachine;
}

}  // namespace sim

#endif  // SIM_MACHINE_H_

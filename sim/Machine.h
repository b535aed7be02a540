// The simulated machine: a 32-bit physical address space with RAM for the
// recorded script, the PCI Express configuration windows, the chipset
// register block and device register blocks, an I/O port space, a clock
// that every access advances, and the trace of every access in order.
#ifndef SIM_MACHINE_H_
#define SIM_MACHINE_H_

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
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
  }
  void set_fixed_pci_express_window(uint32_t base, uint32_t size) { fixedWindow_ = Window{base, size}; }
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
  PciFunction* HostBridge() const;
  PciFunction* LpcBridge() const;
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
  struct RamRegion {
    uint32_t base;
    std::vector<uint8_t> bytes;
    // Bytes written since the reset point was saved: what a reset copies back.
    size_t dirtyBegin = 0, dirtyEnd = 0;
    void Written(size_t offset, size_t size) {
      if (dirtyBegin == dirtyEnd) {
        dirtyBegin = offset;
        dirtyEnd = offset + size;
        return;
      }
      dirtyBegin = std::min(dirtyBegin, offset);
      dirtyEnd = std::max(dirtyEnd, offset + size);
    }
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
    // Per function in tree order: how many children it had, and its state.
    std::vector<std::pair<std::vector<std::unique_ptr<PciFunction>>*, size_t>> buses;
    std::vector<std::function<void()>> restore;
  };
  void FindBridges();

  std::vector<RamRegion> ram_;
  std::vector<std::unique_ptr<PciFunction>> bus0_;
  std::map<uint8_t, std::vector<std::unique_ptr<PciFunction>>> otherRootBuses_;
  std::vector<std::unique_ptr<MmioDevice>> mmioDevices_;
  std::vector<std::unique_ptr<IoDevice>> ioDevices_;
  std::vector<uint8_t> chipsetBlock_;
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
Machine& BoundMachine();

}  // namespace sim

#endif  // SIM_MACHINE_H_

// One PCI function's configuration space, modelled as QEMU models it: the
// register contents plus, per byte, which bits software may write
// (read-write), which a write of 1 clears (write-1-to-clear) and which a
// write of 1 triggers without the bit sticking (self-clearing). Devices with
// behaviour (link training, late answers) derive from this and override the
// two access hooks.
#ifndef SIM_PCI_FUNCTION_H_
#define SIM_PCI_FUNCTION_H_

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/RegisterTable.h"

namespace sim {

// Standard header registers (PCI Local Bus Specification).
namespace pci {
constexpr uint16_t VendorId = 0x00;
constexpr uint16_t DeviceId = 0x02;
constexpr uint16_t Command = 0x04;
constexpr uint16_t CommandMemorySpace = 1u << 1;  // Memory Space Enable: the function decodes its memory BARs
constexpr uint16_t Status = 0x06;
constexpr uint16_t StatusCapabilitiesList = 1u << 4;  // Status bit 4: the function has a capability list
constexpr uint16_t ClassRevision = 0x08;
constexpr uint16_t CacheLineSize = 0x0C;
constexpr uint16_t HeaderType = 0x0E;
// The first Base Address register: the header layouts part from here.
constexpr uint16_t BaseAddress0 = 0x10;
constexpr uint16_t CapabilitiesPointer = 0x34;
constexpr uint16_t CardBusCapabilitiesPointer = 0x14;
constexpr uint16_t InterruptLine = 0x3C;
// Capabilities follow the 64-byte header; a pointer below this ends a list.
constexpr uint16_t FirstCapability = 0x40;
// Type 1 (PCI-to-PCI bridge) header.
constexpr uint16_t PrimaryBus = 0x18;
constexpr uint16_t SecondaryBus = 0x19;
constexpr uint16_t SubordinateBus = 0x1A;
constexpr uint16_t SecondaryLatencyTimer = 0x1B;
constexpr uint16_t BridgeControl = 0x3E;

constexpr uint8_t HeaderLayoutMask = 0x7F;
constexpr uint8_t HeaderMultiFunction = 0x80;
constexpr uint8_t HeaderLayoutEndpoint = 0;
constexpr uint8_t HeaderLayoutBridge = 1;
constexpr uint8_t HeaderLayoutCardBus = 2;

// Class code of a PCI-to-PCI bridge (base class 06, sub-class 04).
constexpr uint32_t ClassPciBridge = 0x060400;

constexpr uint16_t ConventionalConfigSize = 0x100;
constexpr uint16_t ExtendedConfigSize = 0x1000;
}  // namespace pci

// One position of a capability list: its offset and the ID it holds.
struct CapabilityEntry {
  uint16_t offset;
  uint16_t id;
};

// The positions of one capability list, in order. The first ones are held
// in place, so that walking a typical list allocates nothing.
class CapabilityEntries {
 public:
  const CapabilityEntry* begin() const { return size_ <= kInPlace ? inPlace_.data() : more_.data(); }
  const CapabilityEntry* end() const { return begin() + size_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() {
    size_ = 0;
    more_.clear();
  }
  void push_back(CapabilityEntry entry) {
    if (size_ < kInPlace) {
      inPlace_[size_++] = entry;
      return;
    }
    if (size_ == kInPlace) more_.assign(inPlace_.begin(), inPlace_.end());
    more_.push_back(entry);
    ++size_;
  }

 private:
  static constexpr size_t kInPlace = 16;
  std::array<CapabilityEntry, kInPlace> inPlace_{};
  std::vector<CapabilityEntry> more_;  // all of them, once there are more than kInPlace
  size_t size_ = 0;
};

// How often, in this process, anything that decides where an access lands
// has changed. A machine keeps what it decoded (routes, configuration
// pages, I/O ports) while these stay the same:
// - DecodingChanges: the chipset bridges' window and base registers
//   (PciFunction::NoteChangeOf), a machine's RAM, devices and windows, the
//   functions on its root buses, a reset;
// - RoutingChanges: what routes requests below bus 0, the bridges' Header
//   Type and bus numbers and the functions on their secondary buses.
namespace detail {
inline uint64_t decodingChanges = 0;
inline uint64_t routingChanges = 0;
}  // namespace detail
inline uint64_t DecodingChanges() { return detail::decodingChanges; }
inline void NoteDecodingChange() { ++detail::decodingChanges; }
inline uint64_t RoutingChanges() { return detail::routingChanges; }
inline void NoteRoutingChange() { ++detail::routingChanges; }

// How often, in this process, what host-side checks read of a machine's
// tree has changed: the functions on any bus, a function's class code, or
// a byte its kept capability walk read. A check keeps what it derived from
// them while this stays the same.
namespace detail {
inline uint64_t shapeChanges = 0;
}  // namespace detail
inline uint64_t ShapeChanges() { return detail::shapeChanges; }
inline void NoteShapeChange() { ++detail::shapeChanges; }

class PciFunction;

// The functions on a bridge's secondary bus, in the order added: a list
// that can be read like a vector, and whose every change counts in
// RoutingChanges().
class FunctionList {
 public:
  using Items = std::vector<std::unique_ptr<PciFunction>>;

  Items::const_iterator begin() const { return items_.begin(); }
  Items::const_iterator end() const { return items_.end(); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const std::unique_ptr<PciFunction>& operator[](size_t i) const { return items_[i]; }
  const std::unique_ptr<PciFunction>& at(size_t i) const { return items_.at(i); }
  const std::unique_ptr<PciFunction>& front() const { return items_.front(); }
  const std::unique_ptr<PciFunction>& back() const { return items_.back(); }
  operator const Items&() const { return items_; }

  void push_back(std::unique_ptr<PciFunction> function);
  void clear();
  // Keeps the first `count` functions.
  void resize(size_t count);

 private:
  Items items_;
};

class PciFunction {
  // First in the object, so that what a bus walk reads of each function
  // (its device and function numbers, Header Type and bus numbers) lies in
  // one cache line.
  uint8_t device_;
  uint8_t function_;
  bool extendedConfig_ = true;
  bool chipsetBridge_ = false;
  std::array<uint8_t, pci::ExtendedConfigSize> config_{};

 public:
  PciFunction(uint8_t device, uint8_t function, uint16_t vendorId, uint16_t deviceId, uint32_t classCode,
              uint8_t headerLayout);
  virtual ~PciFunction() = default;

  // Functions come and go by the dozen with every board a fuzz input
  // builds: the blocks of dropped ones are kept for the next of the same
  // size instead of going back to the allocator.
  static void* operator new(size_t size);
  static void operator delete(void* block, size_t size);

  // Declares a register: its reset value and write behaviour per bit.
  void DefineRegister(uint16_t offset, unsigned widthBits, uint32_t reset, uint32_t readWrite,
                      uint32_t writeOneToClear = 0, uint32_t selfClearing = 0);

  // Host-side view with no side effects and no trace: for building boards
  // and for asserting on register state.
  uint32_t Peek(uint16_t offset, unsigned widthBits) const {
    const unsigned bytes = widthBits / 8;
    if (offset + bytes > config_.size()) return PeekPastEnd(offset, widthBits);
    uint32_t value = 0;
    for (unsigned i = 0; i < bytes; ++i) value |= static_cast<uint32_t>(config_[offset + i]) << (8 * i);
    return value;
  }
  void Poke(uint16_t offset, unsigned widthBits, uint32_t value);

  // Everything an access can change in the function, kept in the returned
  // call, which puts it back (Machine::SaveResetPoint). Models with state
  // of their own extend it. The call of the latest SaveState only copies
  // back the configuration bytes changed since it was saved.
  virtual std::function<void()> SaveState() const;

  // Configuration accesses as the module's requests reach the function.
  virtual uint32_t ConfigRead(uint16_t offset, unsigned widthBits) {
    if (!extendedConfig_ && offset >= pci::ConventionalConfigSize) {
      return widthBits == 32 ? 0xFFFFFFFFu : (1u << widthBits) - 1;
    }
    return Peek(offset, widthBits);
  }
  virtual void ConfigWrite(uint16_t offset, unsigned widthBits, uint32_t value);

  uint8_t device() const { return device_; }
  uint8_t function() const { return function_; }
  uint8_t HeaderLayout() const { return config_[pci::HeaderType] & pci::HeaderLayoutMask; }
  bool IsBridge() const { return HeaderLayout() == pci::HeaderLayoutBridge; }
  // PCI-to-PCI and CardBus bridges both forward configuration requests for
  // the buses from their secondary (CardBus) bus number to their
  // subordinate bus number, held at the same offsets.
  bool ForwardsConfiguration() const {
    return HeaderLayout() == pci::HeaderLayoutBridge || HeaderLayout() == pci::HeaderLayoutCardBus;
  }
  uint8_t SecondaryBusNumber() const { return config_[pci::SecondaryBus]; }
  uint8_t SubordinateBusNumber() const { return config_[pci::SubordinateBus]; }

  // A machine decodes accesses by this function's chipset registers (its
  // host bridge and LPC bridge): their changes count in DecodingChanges().
  void set_decoded_by_machine() { chipsetBridge_ = true; }

  // A conventional PCI function has 256 bytes; its extended space reads all ones.
  void set_extended_config(bool on) {
    extendedConfig_ = on;
    if (lists_.valid) NoteShapeChange();
    lists_.valid = false;
  }
  bool extended_config() const { return extendedConfig_; }

  // Both capability lists as sim/CapabilityList.h walks them (defined
  // there). A walk is kept with the function until one of the bytes it
  // read changes, whichever way it changes (a configuration write, a board
  // builder's Poke or DefineRegister, a reset), so that the models' lookups
  // on every access cost no walk.
  struct CapabilityLists {
    CapabilityEntries standard;
    CapabilityEntries extended;  // empty without extended space
    // A number no other walk of any function had: while it stays the same,
    // no byte the walk read has changed (for host-side checks that keep
    // what they derive from the same bytes).
    uint64_t walk = 0;
  };
  const CapabilityLists& capability_lists() const { return lists_.valid ? lists_ : WalkCapabilityLists(); }

  std::string name;

  // Functions on this bridge's secondary bus.
  FunctionList children;
  PciFunction* FindChild(uint8_t device, uint8_t function) const;

 protected:
  // Called for each byte of a write with the self-clearing bits written 1.
  virtual void OnSelfClearingWrite(uint16_t offset, uint8_t bits) {
    (void)offset;
    (void)bits;
  }

 private:
  const CapabilityLists& WalkCapabilityLists() const;
  // A Peek that runs past the last byte: those bytes read all ones.
  uint32_t PeekPastEnd(uint16_t offset, unsigned widthBits) const;

  // Every change of a configuration byte goes through here: it keeps the
  // capability walk, the range a reset must copy back and the machines'
  // decoding up to date.
  void Store(unsigned at, uint8_t byte) {
    if (config_[at] == byte) return;
    config_[at] = byte;
    changedBegin_ = std::min<uint16_t>(changedBegin_, static_cast<uint16_t>(at));
    changedEnd_ = std::max<uint16_t>(changedEnd_, static_cast<uint16_t>(at + 1));
    NoteChangeOf(at);
  }
  // What a change of the byte changes: the kept capability walk if it read
  // the byte, the host side's view of the tree (ShapeChanges), and for a
  // machine's decoding: in every
  // function Header Type (whether a bridge forwards at all) and the
  // secondary and subordinate bus numbers route requests below bus 0; in
  // the chipset's bridges (set_decoded_by_machine) the host bridge's window
  // register (0x60) and the LPC bridge's I/O bases (0x40, 0x48) and
  // register block base (0xF0) decode every access.
  void NoteChangeOf(unsigned at) const {
    if (lists_.valid && lists_.read[at]) {
      lists_.valid = false;
      NoteShapeChange();
    }
    if (at - pci::ClassRevision < 4) NoteShapeChange();
    constexpr unsigned kWindow = hostbridge::PciExpressWindow, kBlockBase = lpcbridge::RootComplexBase,
                       kAcpiBase = lpcbridge::AcpiBase, kGpioBase = lpcbridge::GpioBase;
    if (at == pci::HeaderType || at == pci::SecondaryBus || at == pci::SubordinateBus) NoteRoutingChange();
    if (chipsetBridge_ && (at - kWindow < 4 || at - kBlockBase < 4 || at - kAcpiBase < 4 || at - kGpioBase < 4)) {
      NoteDecodingChange();
    }
  }

  // Write behaviour of each byte. Most functions declare registers in their
  // first few hundred bytes only: those bytes' masks are held in place, the
  // rest up to the last register declared beyond them apart (bytes past it
  // hold no register and are read-only), so that building a function costs
  // neither 12 KiB of masks nor an allocation for them.
  struct ByteMasks {
    uint8_t readWrite = 0;
    uint8_t writeOneToClear = 0;
    uint8_t selfClearing = 0;  // a write of 1 acts; the bit always reads 0
  };
  static constexpr unsigned kMasksInPlace = 0x300;
  ByteMasks MasksAt(unsigned at) const {
    if (at < kMasksInPlace) return masksInPlace_[at];
    at -= kMasksInPlace;
    return at < masksBeyond_.size() ? masksBeyond_[at] : ByteMasks{};
  }
  ByteMasks& DeclaredMasks(unsigned at);
  std::array<ByteMasks, kMasksInPlace> masksInPlace_{};
  std::vector<ByteMasks> masksBeyond_;
  // Bytes changed since the state was last saved or put back:
  // [changedBegin_, changedEnd_), none when the begin is not below the end.
  static constexpr uint16_t kNoChange = pci::ExtendedConfigSize;
  mutable uint16_t changedBegin_ = kNoChange, changedEnd_ = 0;
  struct ListCache : CapabilityLists {
    bool valid = false;
    std::bitset<pci::ExtendedConfigSize> read;  // the bytes the kept walk read
  };
  mutable ListCache lists_;
};

inline void FunctionList::push_back(std::unique_ptr<PciFunction> function) {
  constexpr size_t kUsualFunctions = 4;  // a bus rarely holds more: one allocation for them
  if (items_.capacity() == 0) items_.reserve(kUsualFunctions);
  items_.push_back(std::move(function));
  NoteRoutingChange();
  NoteShapeChange();
}

inline void FunctionList::clear() {
  items_.clear();
  NoteRoutingChange();
  NoteShapeChange();
}

inline void FunctionList::resize(size_t count) {
  if (count >= items_.size()) return;
  items_.resize(count);
  NoteRoutingChange();
  NoteShapeChange();
}

}  // namespace sim

#endif  // SIM_PCI_FUNCTION_H_

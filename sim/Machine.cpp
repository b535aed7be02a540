#include "sim/Machine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/LspciImport.h"
#include "sim/RegisterTable.h"

namespace sim {

namespace {
Machine* g_bound = nullptr;

// Depth of a real hierarchy is bounded by the 256 bus numbers.
PciFunction* RouteBelow(const std::vector<std::unique_ptr<PciFunction>>& bus, uint8_t target, uint8_t device,
                        uint8_t function, int depth) {
  if (depth > 256) return nullptr;
  for (const auto& f : bus) {
    if (!f->ForwardsConfiguration()) continue;
    const uint8_t secondary = f->SecondaryBusNumber();
    const uint8_t subordinate = f->SubordinateBusNumber();
    // A bridge forwards a request only for buses in [secondary, subordinate].
    if (secondary == 0 || target < secondary || target > subordinate) continue;
    if (target == secondary) return f->FindChild(device, function);
    return RouteBelow(f->children, target, device, function, depth + 1);
  }
  return nullptr;
}

PciFunction* FindOn(const std::vector<std::unique_ptr<PciFunction>>& bus, uint8_t device, uint8_t function) {
  for (const auto& f : bus) {
    if (f->device() == device && f->function() == function) return f.get();
  }
  return nullptr;
}
}  // namespace

void BindMachine(Machine* machine) { g_bound = machine; }

Machine& BoundMachine() {
  if (!g_bound) {
    std::fprintf(stderr, "sim: the module touched hardware with no simulated machine bound\n");
    std::abort();
  }
  return *g_bound;
}

Machine::Machine() : chipsetBlock_(ChipsetBlockSize, 0) {}

void Machine::AddRam(uint32_t base, uint32_t size) { ram_.push_back({base, std::vector<uint8_t>(size, 0)}); }

PciFunction& Machine::AddFunction(PciFunction* parent, std::unique_ptr<PciFunction> function) {
  auto& list = parent ? parent->children : bus0_;
  list.push_back(std::move(function));
  PciFunction& added = *list.back();
  if (!parent) FindBridges();
  return added;
}

void Machine::FindBridges() {
  hostBridge_ = FindOn(bus0_, hostbridge::Device, hostbridge::Function);
  lpcBridge_ = FindOn(bus0_, lpcbridge::Device, lpcbridge::Function);
}

namespace {
void SaveBus(std::vector<std::unique_ptr<PciFunction>>& bus, int depth,
             std::vector<std::pair<std::vector<std::unique_ptr<PciFunction>>*, size_t>>& buses,
             std::vector<std::function<void()>>& restore) {
  if (depth > 256) return;
  buses.emplace_back(&bus, bus.size());
  for (auto& f : bus) {
    restore.push_back(f->SaveState());
    SaveBus(f->children, depth + 1, buses, restore);
  }
}
}  // namespace

void Machine::SaveResetPoint() {
  auto point = std::make_unique<ResetPoint>();
  point->ram = ram_;
  for (auto& r : ram_) r.dirtyBegin = r.dirtyEnd = 0;
  point->chipsetBlock = chipsetBlock_;
  point->sideband = sideband_;
  point->bootstrapWindow = BootstrapWindow();
  point->fixedWindow = fixedWindow_;
  point->nowNs = nowNs_;
  point->mmioDevices = mmioDevices_.size();
  point->ioDevices = ioDevices_.size();
  SaveBus(bus0_, 0, point->buses, point->restore);
  for (auto& [number, bus] : otherRootBuses_) SaveBus(bus, 0, point->buses, point->restore);
  for (const auto& d : mmioDevices_) point->restore.push_back(d->SaveState());
  for (const auto& d : ioDevices_) point->restore.push_back(d->SaveState());
  resetPoint_ = std::move(point);
}

void Machine::ResetToSavedPoint() {
  if (!resetPoint_) return;
  ResetPoint& p = *resetPoint_;
  // Functions and devices added since go first, so that what is restored
  // is exactly the saved set.
  for (auto& [bus, count] : p.buses) bus->resize(count);
  mmioDevices_.resize(p.mmioDevices);
  ioDevices_.resize(p.ioDevices);
  for (size_t i = 0; i < ram_.size() && i < p.ram.size(); ++i) {
    RamRegion& r = ram_[i];
    if (r.dirtyEnd > r.dirtyBegin) {
      std::memcpy(&r.bytes[r.dirtyBegin], &p.ram[i].bytes[r.dirtyBegin], r.dirtyEnd - r.dirtyBegin);
    }
    r.dirtyBegin = r.dirtyEnd = 0;
  }
  chipsetBlock_ = p.chipsetBlock;
  sideband_ = p.sideband;
  bootstrapBase_ = p.bootstrapWindow.base;
  bootstrapSize_ = p.bootstrapWindow.size;
  fixedWindow_ = p.fixedWindow;
  nowNs_ = p.nowNs;
  for (const auto& restore : p.restore) {
    if (restore) restore();
  }
  FindBridges();
  trace_.Clear();
}

PciFunction& Machine::AddRootBusFunction(uint8_t bus, std::unique_ptr<PciFunction> function) {
  if (bus == 0) return AddFunction(nullptr, std::move(function));
  auto& list = otherRootBuses_[bus];
  list.push_back(std::move(function));
  return *list.back();
}

void Machine::AddMmioDevice(std::unique_ptr<MmioDevice> device) { mmioDevices_.push_back(std::move(device)); }
void Machine::AddIoDevice(std::unique_ptr<IoDevice> device) { ioDevices_.push_back(std::move(device)); }

const Machine::RamRegion* Machine::FindRam(uint32_t address, uint32_t size) const {
  for (const auto& r : ram_) {
    const uint64_t end = static_cast<uint64_t>(r.base) + r.bytes.size();
    if (address >= r.base && static_cast<uint64_t>(address) + size <= end) return &r;
  }
  return nullptr;
}

Machine::RamRegion* Machine::FindRam(uint32_t address, uint32_t size) {
  return const_cast<RamRegion*>(static_cast<const Machine*>(this)->FindRam(address, size));
}

bool Machine::IsRam(uint32_t address, uint32_t size) const { return FindRam(address, size) != nullptr; }

uint8_t Machine::PeekRam8(uint32_t address) const {
  const RamRegion* r = FindRam(address, 1);
  return r ? r->bytes[address - r->base] : 0xFF;
}

uint32_t Machine::PeekRam32(uint32_t address) const {
  uint32_t v = 0;
  for (unsigned i = 0; i < 4; ++i) v |= static_cast<uint32_t>(PeekRam8(address + i)) << (8 * i);
  return v;
}

void Machine::PokeRam(uint32_t address, const void* data, size_t size) {
  if (size == 0) return;
  RamRegion* r = FindRam(address, static_cast<uint32_t>(size));
  if (!r) {
    std::fprintf(stderr, "sim: board writes %zu bytes at 0x%08X outside RAM\n", size, address);
    std::abort();
  }
  std::memcpy(&r->bytes[address - r->base], data, size);
  r->Written(address - r->base, size);
}

PciFunction* Machine::Route(uint8_t bus, uint8_t device, uint8_t function) const {
  if (bus == 0) return FindOn(bus0_, device, function);
  if (auto root = otherRootBuses_.find(bus); root != otherRootBuses_.end()) {
    return FindOn(root->second, device, function);
  }
  if (PciFunction* f = RouteBelow(bus0_, bus, device, function, 0)) return f;
  for (const auto& [number, functions] : otherRootBuses_) {
    if (PciFunction* f = RouteBelow(functions, bus, device, function, 0)) return f;
  }
  return nullptr;
}

PciFunction* Machine::HostBridge() const { return hostBridge_; }
PciFunction* Machine::LpcBridge() const { return lpcBridge_; }

uint32_t Machine::PciExpressBase() const {
  const PciFunction* host = HostBridge();
  return (host ? host->Peek(hostbridge::PciExpressWindow, 32) : 0xFFFFFFFFu) & hostbridge::WindowBase.Mask();
}

std::optional<uint32_t> Machine::RootComplexBase() const {
  const PciFunction* lpc = LpcBridge();
  if (!lpc) return std::nullopt;
  return lpc->Peek(lpcbridge::RootComplexBase, 32) & ~lpcbridge::BlockEnable.Mask();
}

uint32_t Machine::PeekChipset32(uint32_t offset) const {
  uint32_t v;
  std::memcpy(&v, &chipsetBlock_.at(offset + 3) - 3, 4);
  return v;
}

void Machine::PokeChipset32(uint32_t offset, uint32_t value) {
  std::memcpy(&chipsetBlock_.at(offset + 3) - 3, &value, 4);
}

Machine::Window Machine::PciExpressWindow() const {
  if (fixedWindow_) return *fixedWindow_;
  const PciFunction* host = HostBridge();
  if (!host) return {};
  const WindowDecode w = DecodePciExpressWindow(host->Peek(hostbridge::PciExpressWindow, 32));
  return {w.base, w.size};
}

std::optional<Machine::ConfigTarget> Machine::DecodeConfig(uint32_t address) const {
  auto decode = [&](Window w, bool bootstrap) -> std::optional<ConfigTarget> {
    if (address < w.base || address - w.base >= w.size) return std::nullopt;
    const uint32_t offset = address - w.base;
    return ConfigTarget{static_cast<uint8_t>(ecam::Bus.Of(offset)), static_cast<uint8_t>(ecam::Device.Of(offset)),
                        static_cast<uint8_t>(ecam::Function.Of(offset)),
                        static_cast<uint16_t>(ecam::Register.Of(offset)), bootstrap};
  };
  if (auto t = decode(PciExpressWindow(), false)) return t;
  return decode(BootstrapWindow(), true);
}

std::optional<uint32_t> Machine::PeekConfigAt(uint32_t address, unsigned widthBits) const {
  auto t = DecodeConfig(address);
  if (!t) return std::nullopt;
  const PciFunction* f = Route(t->bus, t->device, t->function);
  return f ? f->Peek(t->offset, widthBits) : AllOnes(widthBits);
}

MmioDevice* Machine::FindMmioDevice(uint32_t address) const {
  for (const auto& d : mmioDevices_) {
    if (address >= d->base() && address - d->base() < d->size()) return d.get();
  }
  return nullptr;
}

uint32_t Machine::ChipsetRead(uint32_t offset, unsigned widthBits) {
  if (sideband_.Claims(offset)) return sideband_.Read(offset, widthBits);
  uint32_t v = 0;
  for (unsigned i = 0; i < widthBits / 8 && offset + i < chipsetBlock_.size(); ++i) {
    v |= static_cast<uint32_t>(chipsetBlock_[offset + i]) << (8 * i);
  }
  return v;
}

void Machine::ChipsetWrite(uint32_t offset, unsigned widthBits, uint32_t value) {
  if (sideband_.Claims(offset)) return sideband_.Write(offset, widthBits, value);
  for (unsigned i = 0; i < widthBits / 8 && offset + i < chipsetBlock_.size(); ++i) {
    chipsetBlock_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

uint32_t Machine::ReadMapped(uint32_t address, unsigned widthBits) {
  if (const RamRegion* r = FindRam(address, widthBits / 8)) {
    uint32_t v = 0;
    for (unsigned i = 0; i < widthBits / 8; ++i) v |= static_cast<uint32_t>(r->bytes[address - r->base + i]) << (8 * i);
    return v;
  }
  if (auto blockBase = RootComplexBase();
      blockBase && address >= *blockBase && address - *blockBase < ChipsetBlockSize) {
    return ChipsetRead(address - *blockBase, widthBits);
  }
  if (MmioDevice* d = FindMmioDevice(address)) return d->Read(address - d->base(), widthBits);
  if (auto t = DecodeConfig(address)) {
    PciFunction* f = Route(t->bus, t->device, t->function);
    return f ? f->ConfigRead(t->offset, widthBits) : AllOnes(widthBits);
  }
  return AllOnes(widthBits);
}

void Machine::WriteMapped(uint32_t address, unsigned widthBits, uint32_t value) {
  if (RamRegion* r = FindRam(address, widthBits / 8)) {
    for (unsigned i = 0; i < widthBits / 8; ++i)
      r->bytes[address - r->base + i] = static_cast<uint8_t>(value >> (8 * i));
    r->Written(address - r->base, widthBits / 8);
    return;
  }
  if (auto blockBase = RootComplexBase();
      blockBase && address >= *blockBase && address - *blockBase < ChipsetBlockSize) {
    return ChipsetWrite(address - *blockBase, widthBits, value);
  }
  if (MmioDevice* d = FindMmioDevice(address)) return d->Write(address - d->base(), widthBits, value);
  if (auto t = DecodeConfig(address)) {
    if (PciFunction* f = Route(t->bus, t->device, t->function)) f->ConfigWrite(t->offset, widthBits, value);
  }
}

uint32_t Machine::MmioRead(uint32_t address, unsigned widthBits) {
  nowNs_ += costs_.mmioNs;
  const uint32_t v = ReadMapped(address, widthBits);
  trace_.Record({AccessKind::MmioRead, static_cast<uint8_t>(widthBits), address, v, nowNs_});
  return v;
}

void Machine::MmioWrite(uint32_t address, unsigned widthBits, uint32_t value) {
  nowNs_ += costs_.mmioNs;
  trace_.Record({AccessKind::MmioWrite, static_cast<uint8_t>(widthBits), address, value, nowNs_});
  WriteMapped(address, widthBits, value);
}

uint32_t Machine::IoRead(uint16_t port, unsigned widthBits) {
  nowNs_ += costs_.ioNs;
  uint32_t v = AllOnes(widthBits);
  for (const auto& d : ioDevices_) {
    uint16_t offset = 0;
    if (d->Claims(port, &offset)) {
      v = d->Read(offset, widthBits);
      break;
    }
  }
  trace_.Record({AccessKind::IoRead, static_cast<uint8_t>(widthBits), port, v, nowNs_});
  return v;
}

uint32_t Machine::MemRead(uint32_t address, unsigned widthBits) {
  nowNs_ += costs_.memNs;
  const RamRegion* r = FindRam(address, widthBits / 8);
  uint32_t v = AllOnes(widthBits);
  if (r) {
    v = 0;
    for (unsigned i = 0; i < widthBits / 8; ++i) v |= static_cast<uint32_t>(r->bytes[address - r->base + i]) << (8 * i);
  }
  trace_.Record({AccessKind::MemRead, static_cast<uint8_t>(widthBits), address, v, nowNs_});
  return v;
}

void Machine::MemWrite(uint32_t address, unsigned widthBits, uint32_t value) {
  nowNs_ += costs_.memNs;
  trace_.Record({AccessKind::MemWrite, static_cast<uint8_t>(widthBits), address, value, nowNs_});
  if (RamRegion* r = FindRam(address, widthBits / 8)) {
    for (unsigned i = 0; i < widthBits / 8; ++i)
      r->bytes[address - r->base + i] = static_cast<uint8_t>(value >> (8 * i));
    r->Written(address - r->base, widthBits / 8);
  }
}

}  // namespace sim

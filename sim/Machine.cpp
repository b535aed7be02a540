#include "sim/Machine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/LspciImport.h"
#include "sim/RegisterTable.h"

namespace sim {

namespace detail {
Machine* boundMachine = nullptr;

void NoMachineBound() {
  std::fprintf(stderr, "sim: the module touched hardware with no simulated machine bound\n");
  std::abort();
}
}  // namespace detail

namespace {

// The functions that answer bus `target` below `bus`: the secondary bus of
// the first bridge whose range holds it, as a bridge forwards a request only
// for buses in [secondary, subordinate]. Depth of a real hierarchy is
// bounded by the 256 bus numbers.
const std::vector<std::unique_ptr<PciFunction>>* BusBelow(const std::vector<std::unique_ptr<PciFunction>>& bus,
                                                          uint8_t target, int depth) {
  if (depth > 256) return nullptr;
  for (const auto& f : bus) {
    if (!f->ForwardsConfiguration()) continue;
    const uint8_t secondary = f->SecondaryBusNumber();
    const uint8_t subordinate = f->SubordinateBusNumber();
    if (secondary == 0 || target < secondary || target > subordinate) continue;
    const std::vector<std::unique_ptr<PciFunction>>& children = f->children;
    if (target == secondary) return &children;
    return BusBelow(children, target, depth + 1);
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

void BindMachine(Machine* machine) { detail::boundMachine = machine; }

Machine::Machine() : chipsetBlock_(ChipsetBlockSize, 0) {}

void Machine::AddRam(uint32_t base, uint32_t size) {
  ram_.push_back({base, std::vector<uint8_t>(size, 0), {}});
  NoteDecodingChange();
}

PciFunction& Machine::AddFunction(PciFunction* parent, std::unique_ptr<PciFunction> function) {
  if (parent) {
    parent->children.push_back(std::move(function));
    return *parent->children.back();
  }
  bus0_.push_back(std::move(function));
  NoteDecodingChange();
  NoteShapeChange();
  FindBridges();
  return *bus0_.back();
}

void Machine::FindBridges() {
  hostBridge_ = FindOn(bus0_, hostbridge::Device, hostbridge::Function);
  lpcBridge_ = FindOn(bus0_, lpcbridge::Device, lpcbridge::Function);
  if (hostBridge_) hostBridge_->set_decoded_by_machine();
  if (lpcBridge_) lpcBridge_->set_decoded_by_machine();
}

namespace {
// Every function's state and how many functions its secondary bus holds,
// in tree order.
void SaveFunctions(const std::vector<std::unique_ptr<PciFunction>>& bus, int depth,
                   std::vector<std::pair<FunctionList*, size_t>>& secondaryBuses,
                   std::vector<std::function<void()>>& restore) {
  for (const auto& f : bus) {
    restore.push_back(f->SaveState());
    if (depth + 1 > 256) continue;
    secondaryBuses.emplace_back(&f->children, f->children.size());
    SaveFunctions(f->children, depth + 1, secondaryBuses, restore);
  }
}
}  // namespace

void Machine::ChangedPages::CopyBack(std::vector<uint8_t>& bytes, const std::vector<uint8_t>& saved) {
  for (size_t page : pages_) {
    const size_t begin = page * kPageSize;
    const size_t end = std::min({begin + kPageSize, bytes.size(), saved.size()});
    if (begin < end) std::memcpy(&bytes[begin], &saved[begin], end - begin);
  }
  Forget();
}

void Machine::ChangedPages::Forget() {
  for (size_t page : pages_) marked_[page] = false;
  pages_.clear();
}

void Machine::SaveResetPoint() {
  auto point = std::make_unique<ResetPoint>();
  for (auto& r : ram_) r.changed.Forget();
  point->ram = ram_;
  chipsetChanged_.Forget();
  point->chipsetBlock = chipsetBlock_;
  point->sideband = sideband_;
  point->bootstrapWindow = BootstrapWindow();
  point->fixedWindow = fixedWindow_;
  point->nowNs = nowNs_;
  point->mmioDevices = mmioDevices_.size();
  point->ioDevices = ioDevices_.size();
  point->rootBuses.emplace_back(&bus0_, bus0_.size());
  SaveFunctions(bus0_, 0, point->secondaryBuses, point->restore);
  for (auto& [number, bus] : otherRootBuses_) {
    point->rootBuses.emplace_back(&bus, bus.size());
    SaveFunctions(bus, 0, point->secondaryBuses, point->restore);
  }
  for (const auto& d : mmioDevices_) point->restore.push_back(d->SaveState());
  for (const auto& d : ioDevices_) point->restore.push_back(d->SaveState());
  resetPoint_ = std::move(point);
}

void Machine::ResetToSavedPoint() {
  if (!resetPoint_) return;
  ResetPoint& p = *resetPoint_;
  // Functions and devices added since go first, so that what is restored
  // is exactly the saved set.
  // What is decoded by is noted as changed only where it changes: a board
  // whose input added nothing keeps what its machine decoded (the secondary
  // buses' lists and the functions' bytes note their own changes).
  bool layoutChanged = mmioDevices_.size() != p.mmioDevices || ioDevices_.size() != p.ioDevices;
  for (auto& [bus, count] : p.rootBuses) {
    if (bus->size() != count) {
      layoutChanged = true;
      NoteShapeChange();
    }
    bus->resize(count);
  }
  for (auto& [bus, count] : p.secondaryBuses) bus->resize(count);
  mmioDevices_.resize(p.mmioDevices);
  mmioRanges_.resize(p.mmioDevices);
  ioDevices_.resize(p.ioDevices);
  for (size_t i = 0; i < ram_.size() && i < p.ram.size(); ++i) ram_[i].changed.CopyBack(ram_[i].bytes, p.ram[i].bytes);
  chipsetChanged_.CopyBack(chipsetBlock_, p.chipsetBlock);
  sideband_ = p.sideband;
  const auto sameWindow = [](const Window& a, const Window& b) { return a.base == b.base && a.size == b.size; };
  layoutChanged = layoutChanged || !sameWindow(BootstrapWindow(), p.bootstrapWindow) ||
                  fixedWindow_.has_value() != p.fixedWindow.has_value() ||
                  (fixedWindow_ && !sameWindow(*fixedWindow_, *p.fixedWindow));
  if (layoutChanged) NoteDecodingChange();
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
  NoteDecodingChange();
  NoteShapeChange();
  return *list.back();
}

void Machine::AddMmioDevice(std::unique_ptr<MmioDevice> device) {
  NoteDecodingChange();
  mmioRanges_.push_back({device->base(), device->size(), device.get()});
  mmioDevices_.push_back(std::move(device));
}
void Machine::AddIoDevice(std::unique_ptr<IoDevice> device) {
  ioDevices_.push_back(std::move(device));
  NoteDecodingChange();
}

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

PciFunction* Machine::OnBus0(uint8_t device, uint8_t function) const {
  constexpr uint8_t kDevices = 32, kFunctions = 8;
  if (device >= kDevices || function >= kFunctions) return FindOn(bus0_, device, function);
  if (bus0IndexedAt_ != DecodingChanges() + 1) {
    bus0Index_.fill(nullptr);
    // The first function of each number in list order answers, as FindOn
    // finds it: filled from the back.
    for (auto it = bus0_.rbegin(); it != bus0_.rend(); ++it) {
      const PciFunction& f = **it;
      if (f.device() < kDevices && f.function() < kFunctions)
        bus0Index_[f.device() * kFunctions + f.function()] = it->get();
    }
    bus0IndexedAt_ = DecodingChanges() + 1;
  }
  return bus0Index_[device * kFunctions + function];
}

const std::vector<std::unique_ptr<PciFunction>>* Machine::BusBelowZero(uint8_t bus) const {
  RouteCache& c = routes_;
  if (c.decodedAt != DecodingChanges() + 1 || c.routedAt != RoutingChanges() + 1) {
    c.known.reset();
    c.decodedAt = DecodingChanges() + 1;
    c.routedAt = RoutingChanges() + 1;
  }
  if (!c.known[bus]) {
    c.bus[bus] = BusBelow(bus0_, bus, 0);
    c.known[bus] = true;
  }
  return c.bus[bus];
}

PciFunction* Machine::Route(uint8_t bus, uint8_t device, uint8_t function) const {
  if (bus == 0) return OnBus0(device, function);
  if (auto root = otherRootBuses_.find(bus); root != otherRootBuses_.end()) {
    return FindOn(root->second, device, function);
  }
  if (const auto* below = BusBelowZero(bus)) {
    if (PciFunction* f = FindOn(*below, device, function)) return f;
  }
  for (const auto& [number, functions] : otherRootBuses_) {
    const auto* below = BusBelow(functions, bus, 0);
    if (PciFunction* f = below ? FindOn(*below, device, function) : nullptr) return f;
  }
  return nullptr;
}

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
  chipsetChanged_.Written(offset, 4);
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

const Machine::MmioRange* Machine::FindMmioRange(uint32_t address) const {
  for (const MmioRange& r : mmioRanges_) {
    if (address >= r.base && address - r.base < r.size) return &r;
  }
  return nullptr;
}

MmioDevice* Machine::FindMmioDevice(uint32_t address) const {
  const MmioRange* r = FindMmioRange(address);
  return r ? r->device : nullptr;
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
    chipsetChanged_.Written(offset + i, 1);
  }
}

const Machine::DecodedPage* Machine::DecodedConfigPage(uint32_t address) const {
  const uint32_t page = address >> kPageBits;
  const DecodedPage& kept = decodedPages_[PageSlot(page)];
  const bool current =
      kept.decodedAt == DecodingChanges() + 1 && (kept.routedAt == 0 || kept.routedAt == RoutingChanges() + 1);
  return current && kept.page == page ? &kept : nullptr;
}

void Machine::KeepConfigPage(uint32_t address, uint8_t bus, PciFunction* function) {
  constexpr uint64_t kPageSize = 1u << kPageBits;
  const uint64_t begin = address & ~(kPageSize - 1), end = begin + kPageSize;
  auto overlaps = [&](uint64_t base, uint64_t size) { return base < end && begin < base + size; };
  auto holds = [&](Window w) { return w.base % kPageSize == 0 && begin >= w.base && end <= uint64_t{w.base} + w.size; };
  for (const RamRegion& r : ram_) {
    if (overlaps(r.base, r.bytes.size())) return;
  }
  if (auto blockBase = RootComplexBase(); blockBase && overlaps(*blockBase, ChipsetBlockSize)) return;
  for (const MmioRange& m : mmioRanges_) {
    if (overlaps(m.base, m.size)) return;
  }
  // The configuration window decodes first; the bootstrap window only
  // where the configuration window does not reach.
  const Window window = PciExpressWindow();
  if (!holds(window) && (overlaps(window.base, window.size) || !holds(BootstrapWindow()))) return;
  const uint32_t page = address >> kPageBits;
  // Bus 0 and the other root buses are decoded by no bridge.
  const bool routed = bus != 0 && otherRootBuses_.count(bus) == 0;
  decodedPages_[PageSlot(page)] = {DecodingChanges() + 1, routed ? RoutingChanges() + 1 : 0, page, function};
}

uint32_t Machine::ReadMapped(uint32_t address, unsigned widthBits) {
  constexpr uint32_t kOffsetInPage = (1u << kPageBits) - 1;
  if (const DecodedPage* kept = DecodedConfigPage(address)) {
    return kept->function ? kept->function->ConfigRead(address & kOffsetInPage, widthBits) : AllOnes(widthBits);
  }
  if (const RamRegion* r = FindRam(address, widthBits / 8)) {
    uint32_t v = 0;
    for (unsigned i = 0; i < widthBits / 8; ++i) v |= static_cast<uint32_t>(r->bytes[address - r->base + i]) << (8 * i);
    return v;
  }
  if (auto blockBase = RootComplexBase();
      blockBase && address >= *blockBase && address - *blockBase < ChipsetBlockSize) {
    return ChipsetRead(address - *blockBase, widthBits);
  }
  if (const MmioRange* m = FindMmioRange(address)) return m->device->Read(address - m->base, widthBits);
  if (auto t = DecodeConfig(address)) {
    PciFunction* f = Route(t->bus, t->device, t->function);
    KeepConfigPage(address, t->bus, f);
    return f ? f->ConfigRead(t->offset, widthBits) : AllOnes(widthBits);
  }
  return AllOnes(widthBits);
}

void Machine::WriteMapped(uint32_t address, unsigned widthBits, uint32_t value) {
  constexpr uint32_t kOffsetInPage = (1u << kPageBits) - 1;
  if (const DecodedPage* kept = DecodedConfigPage(address)) {
    if (kept->function) kept->function->ConfigWrite(address & kOffsetInPage, widthBits, value);
    return;
  }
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
  if (const MmioRange* m = FindMmioRange(address)) return m->device->Write(address - m->base, widthBits, value);
  if (auto t = DecodeConfig(address)) {
    PciFunction* f = Route(t->bus, t->device, t->function);
    KeepConfigPage(address, t->bus, f);
    if (f) f->ConfigWrite(t->offset, widthBits, value);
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
  DecodedPort& decoded = decodedPorts_[port % decodedPorts_.size()];
  if (decoded.decodedAt != DecodingChanges() + 1 || decoded.port != port) {
    decoded = {DecodingChanges() + 1, port, 0, nullptr};
    for (const auto& d : ioDevices_) {
      if (d->Claims(port, &decoded.offset)) {
        decoded.device = d.get();
        break;
      }
    }
  }
  const uint32_t v = decoded.device ? decoded.device->Read(decoded.offset, widthBits) : AllOnes(widthBits);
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

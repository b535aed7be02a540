#include "tools/s3replay/BoardFile.h"

#include <cstdio>
#include <set>

#include "sim/Board.h"
#include "tools/s3replay/Diagnostics.h"
#include "tools/s3replay/YamlReader.h"

namespace replay {

namespace {
constexpr uint64_t U8 = 0xFF, U16 = 0xFFFF, U24 = 0xFFFFFF, U32 = 0xFFFFFFFF;
constexpr uint32_t kPciExpressBaseAlignment = 1u << 26;  // host bridge 0x60 bits 31:26
constexpr uint32_t kRootComplexAlignment = sim::Machine::ChipsetBlockSize;
constexpr uint8_t kSidebandResultBits = 0x06;
constexpr uint8_t kMaxDevice = 31, kMaxFunction = 7;
constexpr uint16_t kVendorIdOffset = 0x00;

// A function whose Vendor ID reads all ones for the first reads, as a device
// still in its reset or link-training phase answers.
class LateAnsweringFunction : public sim::PciFunction {
 public:
  using sim::PciFunction::PciFunction;
  uint32_t pollsLeft = 0;
  uint32_t ConfigRead(uint16_t offset, unsigned widthBits) override {
    if (pollsLeft > 0 && offset <= kVendorIdOffset + 1) {
      --pollsLeft;
      return sim::AllOnes(widthBits);
    }
    return sim::PciFunction::ConfigRead(offset, widthBits);
  }
};

// Fixed-value GPIO registers as the board's straps and pins leave them.
class GpioRegisters : public sim::IoDevice {
 public:
  GpioRegisters(uint16_t base, std::vector<std::pair<uint16_t, uint32_t>> values) : base_(base), values_(std::move(values)) {}
  bool Claims(uint16_t port, uint16_t* offset) const override {
    for (size_t i = 0; i < values_.size(); ++i) {
      const uint32_t start = base_ + values_[i].first;
      if (port >= start && port < start + 4) {
        *offset = static_cast<uint16_t>(i * 4 + (port - start));
        return true;
      }
    }
    return false;
  }
  uint32_t Read(uint16_t offset, unsigned widthBits) override {
    const uint32_t value = values_.at(offset / 4).second >> (8 * (offset % 4));
    return widthBits == 32 ? value : value & sim::AllOnes(widthBits);
  }

 private:
  uint16_t base_;
  std::vector<std::pair<uint16_t, uint32_t>> values_;
};

std::string FunctionWhat(const YAML::Node& node, const std::string& parent, size_t index) {
  std::string what = parent + " function " + std::to_string(index);
  if (node.IsMap() && node["name"].IsScalar()) what += " '" + node["name"].Scalar() + "'";
  return what;
}

FunctionSpec ReadFunction(const YAML::Node& node, const std::string& file, const std::string& what) {
  FieldReader r(node, file, what);
  FunctionSpec f;
  f.line = r.line();
  f.device = static_cast<uint8_t>(r.Number("device", kMaxDevice));
  f.function = static_cast<uint8_t>(r.Number("function", kMaxFunction));
  f.name = r.OptionalString("name").value_or("");
  f.vendorId = static_cast<uint16_t>(r.Number("vendor-id", U16));
  f.deviceId = static_cast<uint16_t>(r.Number("device-id", U16));
  f.classCode = static_cast<uint32_t>(r.Number("class-code", U24));
  f.revisionId = static_cast<uint8_t>(r.Number("revision-id", U8, 0));
  const std::string header = r.OptionalString("header").value_or("endpoint");
  if (header != "endpoint" && header != "bridge") r.Fail(r.Get("header"), "field 'header': endpoint or bridge, got '" + header + "'");
  f.bridge = header == "bridge";
  f.multiFunction = r.Bool("multi-function", false);
  f.extendedConfig = r.Bool("extended-config", true);
  if (auto bus = r.OptionalNumber("bus", U8)) {
    if (!f.bridge) r.Fail(r.Get("bus"), "field 'bus' names a bridge's secondary bus; this function is an endpoint");
    if (*bus == 0) r.Fail(r.Get("bus"), "field 'bus': bus 0 is the root bus");
    f.bus = static_cast<uint8_t>(*bus);
  }
  f.answerAfterPolls = static_cast<uint32_t>(r.Number("answer-after-polls", U32, 0));

  const uint32_t configSize = f.extendedConfig ? 0x1000 : 0x100;
  size_t i = 0;
  for (const auto& c : Sequence(r.Get("config"), file, what + ": config")) {
    FieldReader cr(c, file, what + ": config block " + std::to_string(i++));
    const uint16_t offset = static_cast<uint16_t>(cr.Number("offset", configSize - 1));
    std::vector<uint8_t> bytes = ParseHexBytes(cr.Require("bytes"), file, cr.what() + ": field 'bytes'");
    if (offset + bytes.size() > configSize) cr.Fail(cr.Get("bytes"), "bytes run past the end of configuration space (" + Hex(configSize) + ")");
    cr.Finish();
    f.config.emplace_back(offset, std::move(bytes));
  }
  i = 0;
  for (const auto& reg : Sequence(r.Get("registers"), file, what + ": registers")) {
    FieldReader rr(reg, file, what + ": register " + std::to_string(i++));
    RegisterSpec s;
    s.width = static_cast<unsigned>(rr.Number("width", 32));
    if (s.width != 8 && s.width != 16 && s.width != 32) rr.Fail(rr.Get("width"), "field 'width': 8, 16 or 32");
    s.offset = static_cast<uint16_t>(rr.Number("offset", configSize - s.width / 8));
    if (s.offset % (s.width / 8)) rr.Fail(rr.Get("offset"), "field 'offset' is not aligned to the register width");
    const uint64_t max = sim::AllOnes(s.width);
    if (auto reset = rr.OptionalNumber("reset", max)) {
      s.reset = static_cast<uint32_t>(*reset);
      s.resetGiven = true;
    }
    s.readWrite = static_cast<uint32_t>(rr.Number("read-write", max, 0));
    s.writeOneToClear = static_cast<uint32_t>(rr.Number("write-1-to-clear", max, 0));
    s.selfClearing = static_cast<uint32_t>(rr.Number("self-clearing", max, 0));
    rr.Finish();
    f.registers.push_back(s);
  }
  YAML::Node below = r.Get("below");
  if (below.IsDefined() && !below.IsNull() && !f.bridge) r.Fail(below, "only a bridge has functions below it");
  std::set<std::pair<int, int>> seen;
  i = 0;
  for (const auto& child : Sequence(below, file, what + ": below")) {
    f.below.push_back(ReadFunction(child, file, FunctionWhat(child, what + " >", i++)));
    if (!seen.insert({f.below.back().device, f.below.back().function}).second) {
      throw InputError(file, f.below.back().line, "two functions at the same device and function number on one bus");
    }
  }
  r.Finish();
  return f;
}

BoardSpec ReadBoard(const YAML::Node& root, const std::string& file) {
  FieldReader r(root, file, "board");
  BoardSpec b;
  b.file = file;
  b.name = r.OptionalString("name").value_or("");

  FieldReader c(r.Require("chipset"), file, "chipset");
  b.lpcDeviceId = static_cast<uint16_t>(c.Number("lpc-device-id", U16));
  b.pciExpressBase = static_cast<uint32_t>(c.Number("pci-express-base", U32, b.pciExpressBase));
  if (b.pciExpressBase % kPciExpressBaseAlignment) c.Fail(c.Get("pci-express-base"), "field 'pci-express-base' must be 64 MiB aligned (host bridge 0x60 bits 31:26)");
  b.bootstrapBase = static_cast<uint32_t>(c.Number("bootstrap-base", U32, b.bootstrapBase));
  if (b.bootstrapBase % (1u << 20)) c.Fail(c.Get("bootstrap-base"), "field 'bootstrap-base' must be 1 MiB aligned");
  b.rootComplexBase = static_cast<uint32_t>(c.Number("root-complex-base", U32, b.rootComplexBase));
  if (b.rootComplexBase % kRootComplexAlignment) c.Fail(c.Get("root-complex-base"), "field 'root-complex-base' must be 16 KiB aligned (LPC 0xF0 bits 31:14)");
  b.acpiBase = static_cast<uint16_t>(c.Number("acpi-base", U16, b.acpiBase));
  if (b.acpiBase & 0x7F) c.Fail(c.Get("acpi-base"), "field 'acpi-base' must be 128-byte aligned (LPC 0x40 bits 15:7)");
  b.gpioBase = static_cast<uint16_t>(c.Number("gpio-base", U16, b.gpioBase));
  if (b.gpioBase & 0x7F) c.Fail(c.Get("gpio-base"), "field 'gpio-base' must be 128-byte aligned (LPC 0x48 bits 15:7)");
  b.rootPortMap = static_cast<uint32_t>(c.Number("root-port-map", U32, b.rootPortMap));
  size_t i = 0;
  for (const auto& reg : Sequence(c.Get("registers"), file, "chipset: registers")) {
    FieldReader rr(reg, file, "chipset register " + std::to_string(i++));
    const uint32_t offset = static_cast<uint32_t>(rr.Number("offset", sim::Machine::ChipsetBlockSize - 4));
    if (offset % 4) rr.Fail(rr.Get("offset"), "field 'offset' must be a multiple of 4");
    if (sim::SidebandInterface().Claims(offset)) rr.Fail(rr.Get("offset"), "the sideband interface registers are not board state");
    b.chipsetRegisters.emplace_back(offset, static_cast<uint32_t>(rr.Number("value", U32)));
    rr.Finish();
  }
  c.Finish();

  i = 0;
  for (const auto& region : Sequence(r.Get("ram"), file, "ram")) {
    FieldReader rr(region, file, "ram region " + std::to_string(i++));
    const uint32_t base = static_cast<uint32_t>(rr.Number("base", U32));
    const uint32_t size = static_cast<uint32_t>(rr.Number("size", 256u << 20));
    if (size == 0) rr.Fail(rr.Get("size"), "field 'size' must not be 0");
    if (static_cast<uint64_t>(base) + size > 0x100000000ull) rr.Fail(rr.Get("size"), "the region runs past 4 GiB");
    for (const auto& [otherBase, otherSize] : b.ram) {
      if (base < otherBase + static_cast<uint64_t>(otherSize) && otherBase < base + static_cast<uint64_t>(size)) {
        rr.Fail(rr.Get("base"), "the region overlaps an earlier one");
      }
    }
    b.ram.emplace_back(base, size);
    rr.Finish();
  }
  if (b.ram.empty()) b.ram.emplace_back(0x10000000u, 0x00100000u);

  i = 0;
  for (const auto& g : Sequence(r.Get("gpio"), file, "gpio")) {
    FieldReader gr(g, file, "gpio register " + std::to_string(i++));
    const uint16_t offset = static_cast<uint16_t>(gr.Number("offset", 0xFFFFu - b.gpioBase - 3));
    b.gpio.emplace_back(offset, static_cast<uint32_t>(gr.Number("value", U32)));
    gr.Finish();
  }

  if (r.Has("sideband")) {
    FieldReader s(r.Get("sideband"), file, "sideband");
    b.sidebandBusyPolls = static_cast<uint32_t>(s.Number("busy-polls", 1000000, 0));
    b.sidebandStartBusy = static_cast<uint32_t>(s.Number("start-busy", 1000000, 0));
    b.sidebandUnclaimedResult = static_cast<uint8_t>(s.Number("unclaimed-result", kSidebandResultBits, 0x02));
    if (b.sidebandUnclaimedResult & 1) s.Fail(s.Get("unclaimed-result"), "result bits are 2:1: 0x00, 0x02, 0x04 or 0x06");
    for (const auto& n : Sequence(s.Get("inject-results"), file, "sideband: inject-results")) {
      const auto v = ParseNumber(n, kSidebandResultBits, file, "sideband: inject-results");
      if (v & 1) throw InputError(file, LineOf(n), "sideband: inject-results: result bits are 2:1: 0x00, 0x02, 0x04 or 0x06");
      b.sidebandInjectedResults.push_back(static_cast<uint8_t>(v));
    }
    i = 0;
    std::set<std::pair<uint8_t, uint32_t>> seen;
    for (const auto& t : Sequence(s.Get("targets"), file, "sideband: targets")) {
      FieldReader tr(t, file, "sideband target " + std::to_string(i++));
      SidebandTargetSpec target;
      target.route = static_cast<uint8_t>(tr.Number("route", U8, 0));
      target.address = static_cast<uint32_t>(tr.Number("address", U32));
      target.value = static_cast<uint32_t>(tr.Number("value", U32, 0));
      if (!seen.insert({target.route, target.address}).second) tr.Fail(tr.Get("address"), "target given twice");
      tr.Finish();
      b.sidebandTargets.push_back(target);
    }
    s.Finish();
  }

  if (r.Has("hda")) {
    FieldReader h(r.Get("hda"), file, "hda");
    b.hdaBase = static_cast<uint32_t>(h.Number("base", U32));
    if (*b.hdaBase % 0x4000) h.Fail(h.Get("base"), "field 'base' must be 16 KiB aligned (the controller's register block)");
    h.Finish();
  }

  i = 0;
  std::set<std::pair<int, int>> seen;
  for (const auto& fn : Sequence(r.Get("pci"), file, "pci")) {
    FunctionSpec f = ReadFunction(fn, file, FunctionWhat(fn, "bus 0", i++));
    if ((f.device == 0 && f.function == 0) || (f.device == sim::Machine::LpcDevice && f.function == sim::Machine::LpcFunction)) {
      throw InputError(file, f.line, "00:00.0 and 00:1f.0 are the host and LPC bridges; set them under 'chipset'");
    }
    if (!seen.insert({f.device, f.function}).second) {
      throw InputError(file, f.line, "two functions at the same device and function number on one bus");
    }
    b.pci.push_back(std::move(f));
  }
  r.Finish();
  return b;
}

std::unique_ptr<sim::PciFunction> BuildFunction(const FunctionSpec& f) {
  auto fn = std::make_unique<LateAnsweringFunction>(f.device, f.function, f.vendorId, f.deviceId, f.classCode,
                                                    f.bridge ? sim::pci::HeaderLayoutBridge : sim::pci::HeaderLayoutEndpoint);
  fn->pollsLeft = f.answerAfterPolls;
  fn->name = f.name;
  fn->set_extended_config(f.extendedConfig);
  fn->Poke(sim::pci::ClassRevision, 8, f.revisionId);
  if (f.multiFunction) fn->Poke(sim::pci::HeaderType, 8, fn->Peek(sim::pci::HeaderType, 8) | sim::pci::HeaderMultiFunction);
  for (const auto& [offset, bytes] : f.config) {
    for (size_t i = 0; i < bytes.size(); ++i) fn->Poke(static_cast<uint16_t>(offset + i), 8, bytes[i]);
  }
  for (const auto& r : f.registers) {
    const uint32_t reset = r.resetGiven ? r.reset : fn->Peek(r.offset, r.width);
    fn->DefineRegister(r.offset, r.width, reset, r.readWrite, r.writeOneToClear, r.selfClearing);
  }
  return fn;
}

void AddFunctions(Board& board, sim::PciFunction* parent, const std::vector<FunctionSpec>& specs, uint8_t bus,
                  unsigned& nextBus) {
  for (const auto& f : specs) {
    sim::PciFunction& added = board.machine->AddFunction(parent, BuildFunction(f));
    board.labels[&added] = {bus, f.device, f.function, f.name};
    if (!f.bridge) continue;
    // Below a bridge the firmware's depth-first enumeration numbers the buses
    // unless the board says otherwise.
    const uint8_t secondary = f.bus ? *f.bus : static_cast<uint8_t>(nextBus);
    nextBus = std::max<unsigned>(nextBus, secondary) + 1;
    AddFunctions(board, &added, f.below, secondary, nextBus);
  }
}
}  // namespace

std::string FunctionLabel::Text() const {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02x:%02x.%x", bus, device, function);
  return buf;
}

FunctionLabel Board::LabelOf(const sim::PciFunction* function) const {
  auto it = labels.find(function);
  return it == labels.end() ? FunctionLabel{0xFF, 0xFF, 7, "?"} : it->second;
}

BoardSpec ParseBoard(const std::string& yamlText, const std::string& file) {
  try {
    YAML::Node root = YAML::Load(yamlText);
    if (!root.IsMap()) throw InputError(file, LineOf(root), "expected a mapping of keys at the top of the file");
    return ReadBoard(root, file);
  } catch (const YAML::Exception& e) {
    throw InputError(file, e.mark.line >= 0 ? e.mark.line + 1 : 0, "YAML syntax: " + e.msg);
  }
}

BoardSpec LoadBoardFile(const std::string& path) {
  YAML::Node root = LoadYamlFile(path);
  try {
    return ReadBoard(root, path);
  } catch (const YAML::Exception& e) {
    throw InputError(path, e.mark.line >= 0 ? e.mark.line + 1 : 0, "YAML: " + e.msg);
  }
}

Board BuildBoard(const BoardSpec& spec) {
  Board board;
  board.spec = spec;
  sim::BoardConfig config;
  config.lpcDeviceId = spec.lpcDeviceId;
  config.pciExpressBase = spec.pciExpressBase;
  config.bootstrapBase = spec.bootstrapBase;
  config.rootComplexBase = spec.rootComplexBase;
  config.acpiBase = spec.acpiBase;
  config.gpioBase = spec.gpioBase;
  config.rootPortFunctionMap = spec.rootPortMap;
  config.ramBase = spec.ram.at(0).first;
  config.ramSize = spec.ram.at(0).second;
  board.machine = sim::MakeBoard(config);
  sim::Machine& m = *board.machine;
  for (size_t i = 1; i < spec.ram.size(); ++i) m.AddRam(spec.ram[i].first, spec.ram[i].second);
  for (const auto& [offset, value] : spec.chipsetRegisters) m.PokeChipset32(offset, value);
  if (!spec.gpio.empty()) m.AddIoDevice(std::make_unique<GpioRegisters>(spec.gpioBase, spec.gpio));
  sim::SidebandInterface& sb = m.sideband();
  for (const auto& t : spec.sidebandTargets) sb.SetTarget(t.route, t.address, t.value);
  sb.set_busy_polls(spec.sidebandBusyPolls);
  if (spec.sidebandStartBusy) sb.StartBusy(spec.sidebandStartBusy);
  sb.set_unclaimed_result(spec.sidebandUnclaimedResult);
  sb.InjectResults(spec.sidebandInjectedResults);

  for (const auto& f : m.bus0()) board.labels[f.get()] = {0, f->device(), f->function(), f->name};
  unsigned nextBus = 1;
  AddFunctions(board, nullptr, spec.pci, 0, nextBus);
  return board;
}

const char* ChipsetSeriesName(uint16_t id) {
  static const uint16_t kSeriesA[] = {0x8C41, 0x8C42, 0x8C44, 0x8C46, 0x8C49, 0x8C4A, 0x8C4B, 0x8C4C,
                                      0x8C4E, 0x8C4F, 0x8C50, 0x8C52, 0x8C54, 0x8C56, 0x8C58, 0x8C5C};
  for (uint16_t a : kSeriesA) {
    if (id == a) return "series A";
  }
  if (id >= 0x9C41 && id <= 0x9C47) return "series B";
  return "unknown series";
}

}  // namespace replay

#include "sim/LspciImport.h"

#include <cstdio>
#include <map>
#include <set>

#include "sim/Capabilities.h"
#include "sim/CapabilityList.h"

namespace sim {

namespace {

constexpr size_t kRowBytes = 16;

// Without root privileges lspci prints only the first 64 bytes.
constexpr size_t kUnprivilegedBytes = 64;

std::string Hex(unsigned value, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*x", digits, value);
  return buf;
}

std::string Address(uint8_t bus, uint8_t device, uint8_t function) {
  return Hex(bus, 2) + ":" + Hex(device, 2) + "." + Hex(function, 1);
}

std::string Address(const DumpedFunction& f) { return Address(f.bus, f.device, f.function); }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A run of hex digits of exactly `digits` characters at s[pos].
std::optional<unsigned> HexField(std::string_view s, size_t pos, size_t digits) {
  if (pos + digits > s.size()) return std::nullopt;
  unsigned v = 0;
  for (size_t i = 0; i < digits; ++i) {
    const int d = HexDigit(s[pos + i]);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(d);
  }
  return v;
}

struct HeaderLine {
  uint16_t domain;
  uint8_t bus, device, function;
};

// `[DDDD:]BB:DD.F` followed by the end of the line or a blank.
std::optional<HeaderLine> ParseHeader(std::string_view line, std::string* problem) {
  uint16_t domain = 0;
  size_t pos = 0;
  const size_t firstColon = line.find(':');
  if (firstColon == std::string_view::npos) return std::nullopt;
  // A row's offset has at most three digits; a domain has four or more.
  if (firstColon >= 4) {
    auto d = firstColon <= 8 ? HexField(line, 0, firstColon) : std::nullopt;
    if (!d) return std::nullopt;
    if (*d > 0xFFFF) {
      *problem = "domain " + std::string(line.substr(0, firstColon)) + " is out of range";
      return std::nullopt;
    }
    domain = static_cast<uint16_t>(*d);
    pos = firstColon + 1;
  }
  auto bus = HexField(line, pos, 2);
  if (!bus || pos + 2 >= line.size() || line[pos + 2] != ':') return std::nullopt;
  auto device = HexField(line, pos + 3, 2);
  if (!device || pos + 5 >= line.size() || line[pos + 5] != '.') return std::nullopt;
  auto function = HexField(line, pos + 6, 1);
  if (!function) return std::nullopt;
  if (pos + 7 < line.size() && line[pos + 7] != ' ' && line[pos + 7] != '\t') return std::nullopt;
  if (*device > ecam::Device.Max() || *function > ecam::Function.Max()) {
    *problem = "function " + std::string(line.substr(pos, 7)) + " is out of range (device 00-1f, function 0-7)";
    return std::nullopt;
  }
  return HeaderLine{domain, static_cast<uint8_t>(*bus), static_cast<uint8_t>(*device), static_cast<uint8_t>(*function)};
}

// A row `OOO: xx ... xx`: its offset, or empty when the line is no row.
std::optional<unsigned> RowOffset(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon < 1 || colon > 3 || colon == std::string_view::npos) return std::nullopt;
  if (colon + 1 < line.size() && line[colon + 1] != ' ') return std::nullopt;
  return HexField(line, 0, colon);
}

bool ParseRowBytes(std::string_view line, std::vector<uint8_t>& out, std::string* problem) {
  const size_t colon = line.find(':');
  size_t pos = colon + 1;
  size_t count = 0;
  while (pos < line.size()) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    if (pos >= line.size()) break;
    auto byte = HexField(line, pos, 2);
    if (!byte || (pos + 2 < line.size() && line[pos + 2] != ' ' && line[pos + 2] != '\t')) {
      *problem = "'" + std::string(line.substr(pos, line.find(' ', pos) - pos)) + "' is not a hex byte";
      return false;
    }
    out.push_back(static_cast<uint8_t>(*byte));
    ++count;
    pos += 2;
  }
  if (count != kRowBytes) {
    *problem = "a row holds " + std::to_string(count) + " bytes instead of 16";
    return false;
  }
  return true;
}

std::optional<DumpError> CheckSize(const DumpedFunction& f) {
  const size_t n = f.config.size();
  if (n == pci::ConventionalConfigSize || n == pci::ExtendedConfigSize) return std::nullopt;
  std::string message = "function " + Address(f) + " has " + std::to_string(n) +
                        " bytes of configuration space; an import needs 256 (lspci -xxx) or 4096 (lspci -xxxx)";
  if (n == kUnprivilegedBytes) message += ": lspci shows only 64 bytes unless run as root";
  return DumpError{f.line, message};
}

// A little-endian register value of `bytes` bytes at `offset` of a dump.
uint32_t DumpedValue(const DumpedFunction& d, uint16_t offset, unsigned bytes) {
  uint32_t v = 0;
  for (unsigned i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(d.config[offset + i]) << (8 * i);
  return v;
}

}  // namespace

std::string DumpError::ToString() const { return line ? "line " + std::to_string(line) + ": " + message : message; }

ParsedDump ParseLspciDump(std::string_view text) {
  ParsedDump result;
  std::set<std::tuple<uint16_t, uint8_t, uint8_t, uint8_t>> seen;
  DumpedFunction* current = nullptr;
  size_t lineNumber = 0;
  auto fail = [&](size_t line, std::string message) {
    result.functions.clear();
    result.error = DumpError{line, std::move(message)};
    return result;
  };
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Blank lines separate functions; indented lines are -v text.
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
    if (line[0] == ' ' || line[0] == '\t') continue;

    std::string problem;
    if (auto header = ParseHeader(line, &problem)) {
      if (current) {
        if (auto e = CheckSize(*current)) return fail(e->line, e->message);
      }
      if (!seen.insert({header->domain, header->bus, header->device, header->function}).second) {
        return fail(lineNumber,
                    "function " + Address(header->bus, header->device, header->function) + " appears twice");
      }
      result.functions.push_back({header->domain, header->bus, header->device, header->function, {}, lineNumber});
      current = &result.functions.back();
      continue;
    }
    if (!problem.empty()) return fail(lineNumber, problem);
    if (auto offset = RowOffset(line)) {
      if (!current) return fail(lineNumber, "a row of configuration bytes before any function header");
      if (*offset != current->config.size()) {
        return fail(lineNumber, "row at offset 0x" + Hex(*offset, 3) + " where 0x" +
                                    Hex(static_cast<unsigned>(current->config.size()), 3) + " was due");
      }
      if (current->config.size() >= pci::ExtendedConfigSize) {
        return fail(lineNumber, "row beyond the 4096 bytes of configuration space");
      }
      if (!ParseRowBytes(line, current->config, &problem)) return fail(lineNumber, problem);
      continue;
    }
    return fail(lineNumber, "neither a function header (BB:DD.F) nor a row of configuration bytes (OO: ...)");
  }
  if (current) {
    if (auto e = CheckSize(*current)) return fail(e->line, e->message);
  }
  if (result.functions.empty()) return fail(0, "the dump holds no function");
  return result;
}

CapturedFunction::CapturedFunction(const DumpedFunction& d)
    : PcieDeviceModel(d.device, d.function, static_cast<uint16_t>(DumpedValue(d, pci::VendorId, 2)),
                      static_cast<uint16_t>(DumpedValue(d, pci::DeviceId, 2)),
                      DumpedValue(d, pci::ClassRevision, 4) >> 8, d.config[pci::HeaderType] & pci::HeaderLayoutMask),
      capturedBus_(d.bus),
      conventionalDump_(d.config.size() == pci::ConventionalConfigSize) {
  // The header registers' masks come from the constructor; the contents
  // are the machine's.
  for (size_t i = 0; i < d.config.size(); ++i) Poke(static_cast<uint16_t>(i), 8, d.config[i]);
  if (HeaderLayout() == pci::HeaderLayoutCardBus) {
    // PCI bus, CardBus bus and subordinate bus numbers, CardBus latency
    // timer: what firmware programs in a CardBus bridge as in a PCI bridge.
    const RegisterDesc* busNumbers = FindRegister(PciBridgeHeaderRegisters(), pci::PrimaryBus);
    DefineRegister(busNumbers->offset, busNumbers->widthBits, Peek(busNumbers->offset, busNumbers->widthBits),
                   busNumbers->masks.front().readWrite);
  }
  // Only a PCI Express function has an extended configuration space; one
  // captured in 256 bytes has it, but with nothing known in it: it reads
  // 0 there, which is what a function with no extended capability holds.
  const std::optional<PortType> type = FindPortType(*this);
  set_extended_config(type.has_value());
  ApplyKnownCapabilityMasks(*this);
  // The chipset's own root-port registers that resume firmware programs: a
  // dump cannot show which of their bits are writable, so from the captured
  // value on they hold whatever is written, and a replay shows every write.
  if (type == PortType::RootPort) ApplyRegisterMasks(*this, 0, RootPortPrivateRegisters());
}

WindowDecode DecodePciExpressWindow(uint32_t value) {
  if ((value & hostbridge::WindowEnable.Mask()) == 0) return {value & hostbridge::WindowBase.Mask(), 0};
  // Length field: 00b 256 MiB, 01b 128 MiB, 10b 64 MiB; the reserved 11b
  // is taken as the full 256 MiB, the most a window can decode.
  static constexpr uint32_t kSizes[] = {256u << 20, 128u << 20, 64u << 20, 256u << 20};
  return {value & hostbridge::WindowBase.Mask(), kSizes[hostbridge::WindowLength.Of(value)]};
}

namespace {

class Importer {
 public:
  Importer(const ImportOptions& options, ImportedBoard& board) : options_(options), board_(board) {}

  void Build(std::vector<DumpedFunction>& dumped) {
    board_.machine = MakeBareBoard(options_.defaults);
    for (auto& d : dumped) Admit(d);
    PlaceAll();
    SupplyChipset();
    ApplyOverrides();
    DecodeWindow();
    ClearBusNumbers();
  }

 private:
  void Note(std::string text) { board_.notes.push_back(std::move(text)); }

  void Admit(const DumpedFunction& d) {
    if (d.domain != 0) {
      Note("function " + Hex(d.domain, 4) + ":" + Address(d) +
           " left out: the configuration window reaches domain 0 only");
      return;
    }
    const uint16_t vendor = static_cast<uint16_t>(DumpedValue(d, pci::VendorId, 2));
    // A function that reads all ones did not answer: it is absent.
    if (vendor == 0xFFFF) {
      Note("function " + Address(d) + " reads all ones: absent");
      return;
    }
    auto f = std::make_unique<CapturedFunction>(d);
    if (f->conventional_dump() && f->extended_config()) {
      Note("function " + Address(d) + " is PCI Express but was captured in 256 bytes: no extended capabilities");
    }
    board_.functions.push_back(f.get());
    byBus_[d.bus].push_back(std::move(f));
  }

  // Each bus hangs below the first bridge in the dump whose secondary bus
  // number it is; a bus no bridge names is a root bus of its own.
  void PlaceAll() {
    std::map<uint8_t, CapturedFunction*> parentOf;
    for (CapturedFunction* f : board_.functions) {
      if (!f->ForwardsConfiguration()) continue;
      const uint8_t secondary = f->SecondaryBusNumber();
      if (secondary == 0 || secondary == f->captured_bus() || !byBus_.count(secondary)) continue;
      if (!parentOf.emplace(secondary, f).second) {
        Note("bridge " + Address(f->captured_bus(), f->device(), f->function()) + " also names bus " +
             Hex(secondary, 2) + ", which hangs below the first bridge that does");
      }
    }
    std::set<uint8_t> placed;
    for (auto& [bus, list] : byBus_) {
      if (bus != 0 && parentOf.count(bus)) continue;
      if (bus != 0) Note("bus " + Hex(bus, 2) + " is reached by no bridge in the dump: a root bus of its own");
      Place(bus, nullptr, parentOf, placed, 0);
    }
    // What is left hangs in a cycle of bridges naming each other's buses.
    for (auto& [bus, list] : byBus_) {
      if (placed.count(bus)) continue;
      Note("bus " + Hex(bus, 2) + " sits in a cycle of bridges: a root bus of its own");
      Place(bus, nullptr, parentOf, placed, 0);
    }
  }

  void Place(uint8_t bus, PciFunction* parent, const std::map<uint8_t, CapturedFunction*>& parentOf,
             std::set<uint8_t>& placed, int depth) {
    if (!placed.insert(bus).second || depth > 256) return;
    auto it = byBus_.find(bus);
    if (it == byBus_.end()) return;
    std::vector<CapturedFunction*> bridges;
    for (auto& f : it->second) {
      auto* raw = f.get();
      if (parent) {
        parent->children.push_back(std::move(f));
      } else {
        board_.machine->AddRootBusFunction(bus, std::move(f));
      }
      if (!raw->ForwardsConfiguration()) continue;
      bridges.push_back(raw);
      if (!parent) rootBusBridges_.push_back(raw);
    }
    for (CapturedFunction* b : bridges) {
      const uint8_t secondary = b->SecondaryBusNumber();
      auto owner = parentOf.find(secondary);
      if (owner != parentOf.end() && owner->second == b) Place(secondary, b, parentOf, placed, depth + 1);
    }
  }

  void SupplyChipset() {
    Machine& m = *board_.machine;
    if (!m.HostBridge()) {
      m.AddFunction(nullptr, MakeHostBridge(options_.defaults));
      Note("no host bridge 00:00.0 in the dump: one is supplied");
    }
    // A machine without this chipset's LPC bridge (another maker's) has
    // none: the module reads all ones there and knows no series. Only a
    // board that names the Device ID gets one.
    if (!m.LpcBridge() && options_.lpcDeviceId) {
      BoardConfig lpc = options_.defaults;
      lpc.lpcDeviceId = *options_.lpcDeviceId;
      m.AddFunction(nullptr, MakeLpcBridge(lpc));
      Note("no LPC bridge 00:1f.0 in the dump: one with the board's lpc-device-id 0x" + Hex(*options_.lpcDeviceId, 4) +
           " is supplied");
    } else if (!m.LpcBridge()) {
      Note(
          "no LPC bridge 00:1f.0 in the dump: the module reads Device ID 0xffff there, so the chipset series is "
          "unknown; set chipset: lpc-device-id to supply one");
    }
  }

  void ApplyOverrides() {
    PciFunction* host = board_.machine->HostBridge();
    PciFunction* lpc = board_.machine->LpcBridge();
    if (options_.pciExpressBase) {
      const uint32_t length = host->Peek(hostbridge::PciExpressWindow, 32) & hostbridge::WindowLength.Mask();
      host->Poke(hostbridge::PciExpressWindow, 32,
                 (*options_.pciExpressBase & hostbridge::WindowBase.Mask()) | length | hostbridge::WindowEnable.Mask());
    }
    if (!lpc) return;
    if (options_.lpcDeviceId) lpc->Poke(pci::DeviceId, 16, *options_.lpcDeviceId);
    if (options_.rootComplexBase) {
      lpc->Poke(lpcbridge::RootComplexBase, 32, *options_.rootComplexBase | lpcbridge::BlockEnable.Mask());
    }
    if (options_.acpiBase) lpc->Poke(lpcbridge::AcpiBase, 32, *options_.acpiBase | lpcbridge::IoSpaceIndicator.Mask());
    if (options_.gpioBase) lpc->Poke(lpcbridge::GpioBase, 32, *options_.gpioBase | lpcbridge::IoSpaceIndicator.Mask());
  }

  // The module forms every configuration address from host bridge
  // register 0x60, read through the bootstrap window; the machine decodes
  // the window where that register puts it, as the chipset would.
  void DecodeWindow() {
    // The bootstrap window still answers, but only for the few reads that
    // find the window: every other access of the module misses.
    static const std::string kNoWindow =
        "the module, which forms every configuration address from it, reaches no configuration space (only the "
        "bootstrap window it reads 0x60 and the LPC Device ID through answers)";
    const PciFunction& host = *board_.machine->HostBridge();
    const uint32_t value = host.Peek(hostbridge::PciExpressWindow, 32);
    const WindowDecode window = DecodePciExpressWindow(value);
    // On chipsets whose window is configured elsewhere, 0x60 is some other
    // register, often a capability of the host bridge's own list; and no
    // chipset decodes its window at physical address 0, where RAM is.
    // Unless the board sets the window, the machine then decodes none.
    if (!options_.pciExpressBase && window.size != 0 &&
        (InCapabilityList(host, hostbridge::PciExpressWindow) || window.base == 0)) {
      board_.machine->set_fixed_pci_express_window(0, 0);
      Note("host bridge register 0x60 (0x" + Hex(value, 8) + ") is no configuration window register" +
           (InCapabilityList(host, hostbridge::PciExpressWindow)
                ? std::string(" (a capability of the host bridge sits there)")
                : std::string(" (it would put the window at address 0)")) +
           ": " + kNoWindow);
      return;
    }
    if (window.size == 0) {
      Note("host bridge register 0x60 (0x" + Hex(value, 8) + ") has its enable bit clear: " + kNoWindow);
      return;
    }
    const unsigned buses = window.size / ecam::BytesPerBus;
    for (CapturedFunction* f : board_.functions) {
      if (f->captured_bus() >= buses) {
        Note("bus " + Hex(f->captured_bus(), 2) + " lies beyond the " + std::to_string(buses) +
             " buses the configuration window at 0x" + Hex(window.base, 8) + " decodes");
        break;
      }
    }
  }

  // A capability structure of f's standard list starts at or covers `offset`
  // (the list's own headers are taken as 4 bytes each).
  static bool InCapabilityList(const PciFunction& f, uint16_t offset) {
    for (const CapabilityEntry& e : StandardCapabilities(f)) {
      if (e.offset < pci::FirstCapability) break;  // a pointer into the header ends the list
      if (offset >= e.offset && offset < e.offset + 4) return true;
    }
    return false;
  }

  void ClearBusNumbers() {
    if (options_.busNumbers == BusNumbers::AsCaptured) return;
    for (PciFunction* root : rootBusBridges_) {
      if (options_.busNumbers == BusNumbers::AllCleared) ClearBridge(*root);
      for (auto& child : root->children) ClearBelow(*child, 0);
    }
  }

  static void ClearBridge(PciFunction& f) {
    f.Poke(pci::PrimaryBus, 8, 0);
    f.Poke(pci::SecondaryBus, 8, 0);
    f.Poke(pci::SubordinateBus, 8, 0);
  }

  static void ClearBelow(PciFunction& f, int depth) {
    if (!f.ForwardsConfiguration() || depth > 256) return;
    ClearBridge(f);
    for (auto& child : f.children) ClearBelow(*child, depth + 1);
  }

  const ImportOptions& options_;
  ImportedBoard& board_;
  std::map<uint8_t, std::vector<std::unique_ptr<CapturedFunction>>> byBus_;
  std::vector<PciFunction*> rootBusBridges_;
};

}  // namespace

ImportedBoard ImportLspciDump(std::string_view text, const ImportOptions& options) {
  ImportedBoard board;
  ParsedDump parsed = ParseLspciDump(text);
  if (parsed.error) {
    board.error = parsed.error;
    return board;
  }
  Importer(options, board).Build(parsed.functions);
  return board;
}

}  // namespace sim

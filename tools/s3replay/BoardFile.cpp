/*
 * Turns a board description, either YAML or a bare lspci dump, into a simulated machine in two
 * stages. The first stage reads the text into a plain BoardSpec and checks ranges, alignment,
 * overlaps and duplicates, reporting problems as InputError with a line where one is known. The
 * second, BuildBoard, creates the machine from that spec or from the dump and then applies
 * registers, memory, devices and functions in a fixed order. Settings that may be absent stay
 * optional between the stages, so that a value the user gave can be told from a default. Alongside
 * the machine the board keeps a label for each function, used to name it in output.
 */
#include "tools/s3replay/BoardFile.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "sim/Board.h"
#include "sim/Gpio.h"
#include "sim/HdaController.h"
#include "sim/LinkBehaviour.h"
#include "sim/PmTimer.h"
#include "sim/RegisterTable.h"
#include "tools/s3replay/Diagnostics.h"
#include "tools/s3replay/YamlReader.h"

namespace replay {

namespace {
// Largest values of 8, 16, 24 and 32-bit fields, passed to the readers as upper limits so that the
// narrowing casts after them lose nothing.
constexpr uint64_t U8 = 0xFF, U16 = 0xFFFF, U24 = 0xFFFFFF, U32 = 0xFFFFFFFF;
// The lowest address bit the host bridge register holds sets the alignment: bit 26 gives 1 << 26,
// which is 64 MiB.
constexpr uint32_t kPciExpressBaseAlignment = 1u << sim::hostbridge::WindowBase.shift;
constexpr uint32_t kRootComplexAlignment = sim::Machine::ChipsetBlockSize;
// Also serves as the upper limit when a result is read. A limit alone lets odd values such as 0x03
// through, so the readers test bit 0 as well.
constexpr uint8_t kSidebandResultBits = sim::chipset::SidebandResult;
constexpr uint8_t kMaxDevice = sim::ecam::Device.Max(), kMaxFunction = sim::ecam::Function.Max();

// A count of reads, or "never" for a device that stays in its state for ever.
std::optional<uint32_t> ReadCount(FieldReader& r, const std::string& key, std::optional<uint32_t> fallback) {
  // Three outcomes have to stay apart: a missing or null key gives the fallback, the word never
  // gives an empty optional, and a number gives that count. BuildBoard later turns the empty
  // optional into the device's kNever value or passes it on as it is.
  YAML::Node n = r.Get(key);
  if (!n.IsDefined() || n.IsNull()) return fallback;
  if (n.IsScalar() && n.Scalar() == "never") return std::nullopt;
  return static_cast<uint32_t>(
      ParseNumber(n, 10000000, r.file(), r.what() + ": field '" + key + "' (a count or never)"));
}

sim::PortType ReadPortType(FieldReader& r) {
  static const std::pair<const char*, sim::PortType> kTypes[] = {
      {"endpoint", sim::PortType::Endpoint},
      {"legacy-endpoint", sim::PortType::LegacyEndpoint},
      {"root-port", sim::PortType::RootPort},
      {"switch-upstream", sim::PortType::SwitchUpstream},
      {"switch-downstream", sim::PortType::SwitchDownstream},
      {"pcie-to-pci-bridge", sim::PortType::PcieToPciBridge},
      {"pci-to-pcie-bridge", sim::PortType::PciToPcieBridge},
      {"integrated-endpoint", sim::PortType::RootComplexIntegratedEndpoint},
      {"event-collector", sim::PortType::RootComplexEventCollector},
  };
  // The names are matched exactly, case included. No return follows the Fail call below, so this
  // function depends on Fail throwing.
  const std::string name = r.String("port-type");
  for (const auto& [text, type] : kTypes) {
    if (name == text) return type;
  }
  r.Fail(r.Get("port-type"), "unknown port-type '" + name +
                                 "' (endpoint, legacy-endpoint, root-port, switch-upstream, switch-downstream, "
                                 "pcie-to-pci-bridge, pci-to-pcie-bridge, integrated-endpoint, event-collector)");
}

// Starts from the model's default configuration and passes each default in as the fallback, so a
// board file needs to name only what differs. The upper limits come mostly from the register
// fields the values will be stored in.
sim::PcieFunctionConfig ReadCapabilities(const YAML::Node& node, const std::string& file, const std::string& what) {
  FieldReader r(node, file, what + ": capabilities");
  sim::PcieFunctionConfig c;
  sim::PcieCapabilityConfig& p = c.pcie;
  p.portType = ReadPortType(r);
  // This is the PCI Express encoding and not a byte count: 0 means 128 bytes and 5, the largest
  // defined value, means 4096.
  p.maxPayloadSupported = static_cast<uint8_t>(r.Number("max-payload-supported", 5, p.maxPayloadSupported));
  p.l0sAcceptableLatency = static_cast<uint8_t>(
      r.Number("l0s-acceptable-latency", sim::pcie::devcap::L0sAcceptableLatency.Max(), p.l0sAcceptableLatency));
  p.l1AcceptableLatency = static_cast<uint8_t>(
      r.Number("l1-acceptable-latency", sim::pcie::devcap::L1AcceptableLatency.Max(), p.l1AcceptableLatency));
  p.maxLinkSpeed = static_cast<uint8_t>(r.Number("max-link-speed", 7, p.maxLinkSpeed));
  p.maxLinkWidth =
      static_cast<uint8_t>(r.Number("max-link-width", sim::pcie::linkcap::MaxLinkWidth.Max(), p.maxLinkWidth));
  p.aspmSupport = static_cast<uint8_t>(r.Number("aspm-support", sim::pcie::linkcap::AspmSupport.Max(), p.aspmSupport));
  p.l0sExitLatency =
      static_cast<uint8_t>(r.Number("l0s-exit-latency", sim::pcie::linkcap::L0sExitLatency.Max(), p.l0sExitLatency));
  p.l1ExitLatency =
      static_cast<uint8_t>(r.Number("l1-exit-latency", sim::pcie::linkcap::L1ExitLatency.Max(), p.l1ExitLatency));
  p.clockPowerManagement = r.Bool("clock-power-management", p.clockPowerManagement);
  p.portNumber = static_cast<uint8_t>(r.Number("port-number", U8, p.portNumber));
  p.slotClockConfiguration = r.Bool("slot-clock-configuration", p.slotClockConfiguration);
  p.linkActive = r.Bool("link-active", p.linkActive);
  // Assigned only when the key is there, so that without it the configuration keeps its own state
  // for this field.
  if (r.Has("slot-implemented")) p.slotImplemented = r.Bool("slot-implemented", true);
  p.hotPlugCapable = r.Bool("hot-plug-capable", p.hotPlugCapable);
  p.physicalSlotNumber = static_cast<uint16_t>(
      r.Number("physical-slot-number", sim::pcie::slotcap::PhysicalSlotNumber.Max(), p.physicalSlotNumber));
  p.presenceDetect = r.Bool("presence-detect", p.presenceDetect);
  p.ltrSupported = r.Bool("ltr-supported", p.ltrSupported);
  p.obffSupported = static_cast<uint8_t>(r.Number("obff-supported", sim::pcie::devcap2::Obff.Max(), p.obffSupported));
  c.virtualChannel = r.Bool("virtual-channel", c.virtualChannel);
  YAML::Node ltr = r.Get("ltr");
  // Giving the mapping is what adds the capability; both latencies are zero unless set. A missing
  // or null key leaves the capability out.
  if (ltr.IsDefined() && !ltr.IsNull()) {
    FieldReader lr(ltr, file, what + ": capabilities: ltr");
    c.ltrCapability = true;
    c.ltr.maxSnoopLatency = static_cast<uint16_t>(lr.Number("max-snoop-latency", U16, 0));
    c.ltr.maxNoSnoopLatency = static_cast<uint16_t>(lr.Number("max-no-snoop-latency", U16, 0));
    lr.Finish();
  }
  YAML::Node l1ss = r.Get("l1-pm-substates");
  // Works like ltr above, except that the supported bits fall back to the model's default while
  // the timing values fall back to zero.
  if (l1ss.IsDefined() && !l1ss.IsNull()) {
    FieldReader lr(l1ss, file, what + ": capabilities: l1-pm-substates");
    c.l1PmSubstates = true;
    c.l1ss.supported =
        static_cast<uint32_t>(lr.Number("supported", sim::l1ss::cap::Supported.Mask(), c.l1ss.supported));
    c.l1ss.commonModeRestoreTime = static_cast<uint8_t>(lr.Number("common-mode-restore-time", U8, 0));
    c.l1ss.tPowerOnScale =
        static_cast<uint8_t>(lr.Number("t-power-on-scale", sim::l1ss::cap::PortTPowerOnScale.Max(), 0));
    c.l1ss.tPowerOnValue =
        static_cast<uint8_t>(lr.Number("t-power-on-value", sim::l1ss::cap::PortTPowerOnValue.Max(), 0));
    lr.Finish();
  }
  r.Finish();
  return c;
}

// Builds the path shown in error messages, counting from 0. The third function on the root bus
// reads "bus 0 function 2 'name'", and the first one below it adds "> function 0". The node is
// checked to be a map first because looking up a key in a scalar throws in yaml-cpp.
std::string FunctionWhat(const YAML::Node& node, const std::string& parent, size_t index) {
  std::string what = parent + " function " + std::to_string(index);
  if (node.IsMap() && node["name"].IsDefined() && node["name"].IsScalar()) what += " '" + node["name"].Scalar() + "'";
  return what;
}

// Reads one function and, by calling itself on the below list, the whole tree under it. Nothing is
// built here; BuildFunction and AddFunctions do that later from the returned spec.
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
  if (header != "endpoint" && header != "bridge")
    r.Fail(r.Get("header"), "field 'header': endpoint or bridge, got '" + header + "'");
  f.bridge = header == "bridge";
  f.multiFunction = r.Bool("multi-function", false);
  f.extendedConfig = r.Bool("extended-config", true);
  // A bridge without this key leaves f.bus empty, and AddFunctions then picks the number. Bus 0 is
  // refused because the functions of the root bus already sit there.
  if (auto bus = r.OptionalNumber("bus", U8)) {
    if (!f.bridge) r.Fail(r.Get("bus"), "field 'bus' names a bridge's secondary bus; this function is an endpoint");
    if (*bus == 0) r.Fail(r.Get("bus"), "field 'bus': bus 0 is the root bus");
    f.bus = static_cast<uint8_t>(*bus);
  }
  f.answerAfterPolls = ReadCount(r, "answer-after-polls", 0);
  f.trainingReads = ReadCount(r, "training-reads", 0);
  YAML::Node caps = r.Get("capabilities");
  if (caps.IsDefined() && !caps.IsNull()) {
    f.capabilities = ReadCapabilities(caps, file, what);
    const sim::PortType t = f.capabilities->pcie.portType;
    const bool port =
        t == sim::PortType::RootPort || t == sim::PortType::SwitchUpstream || t == sim::PortType::SwitchDownstream;
    // The two must agree in both directions: a root-port with header endpoint fails, and so does
    // an endpoint with header bridge.
    if (port != f.bridge)
      r.Fail(caps, "a root or switch port has header: bridge; other port types have header: endpoint");
  }
  f.capabilityMasks = r.Bool("capability-masks", true);

  // Sets the limit for the config blocks and registers below, so extended-config: false also
  // refuses offsets that exist only in the extended space.
  const uint32_t configSize = f.extendedConfig ? sim::pci::ExtendedConfigSize : sim::pci::ConventionalConfigSize;
  size_t i = 0;
  for (const auto& c : Sequence(r.Get("config"), file, what + ": config")) {
    FieldReader cr(c, file, what + ": config block " + std::to_string(i++));
    const uint16_t offset = static_cast<uint16_t>(cr.Number("offset", configSize - 1));
    // The offset check covers just the first byte, so the length is tested separately once the
    // bytes are parsed.
    std::vector<uint8_t> bytes = ParseHexBytes(cr.Require("bytes"), file, cr.what() + ": field 'bytes'");
    if (offset + bytes.size() > configSize)
      cr.Fail(cr.Get("bytes"), "bytes run past the end of configuration space (" + Hex(configSize) + ")");
    cr.Finish();
    f.config.emplace_back(offset, std::move(bytes));
  }
  i = 0;
  for (const auto& reg : Sequence(r.Get("registers"), file, what + ": registers")) {
    FieldReader rr(reg, file, what + ": register " + std::to_string(i++));
    RegisterSpec s;
    s.width = static_cast<unsigned>(rr.Number("width", 32));
    // Has to come before the offset checks, which divide by width / 8: a width below 8 would make
    // that divisor zero.
    if (s.width != 8 && s.width != 16 && s.width != 32) rr.Fail(rr.Get("width"), "field 'width': 8, 16 or 32");
    // The limit leaves room for the whole register. In a 4096-byte space a 32-bit register can
    // start at 4092 at the latest, an 8-bit one at 4095.
    s.offset = static_cast<uint16_t>(rr.Number("offset", configSize - s.width / 8));
    if (s.offset % (s.width / 8)) rr.Fail(rr.Get("offset"), "field 'offset' is not aligned to the register width");
    const uint64_t max = sim::AllOnes(s.width);
    // Whether a reset value was given is stored apart from the value, because 0 is a valid reset.
    // Without one, BuildFunction uses what the configuration space already holds at that offset.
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
  // Local to this call, so device and function numbers must be unique on one bus but may repeat on
  // another.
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

// `lspci: dump.txt`, or a mapping with the dump's file, the state of its bus
// numbers and behaviours of captured functions.
LspciSourceSpec ReadLspciSource(const YAML::Node& node, const std::string& file) {
  LspciSourceSpec spec;
  // A relative dump path is taken from the board file's folder, not the working directory. Joining
  // an absolute path replaces the folder, which LoadBoardFile counts on when it passes one.
  const auto folder = std::filesystem::path(file).parent_path();
  // The short form gives only the path; the bus number state and the behaviours keep their
  // defaults.
  if (node.IsScalar()) {
    spec.path = (folder / node.Scalar()).string();
    return spec;
  }
  FieldReader r(node, file, "lspci");
  spec.path = (folder / r.String("file")).string();
  const std::string state = r.OptionalString("bus-numbers").value_or("as-captured");
  static const std::pair<const char*, sim::BusNumbers> kStates[] = {
      {"as-captured", sim::BusNumbers::AsCaptured},
      {"resume", sim::BusNumbers::ClearedBelowRootPorts},
      {"all-cleared", sim::BusNumbers::AllCleared},
  };
  bool known = false;
  for (const auto& [name, value] : kStates) {
    if (state == name) spec.busNumbers = value, known = true;
  }
  if (!known)
    r.Fail(r.Get("bus-numbers"), "field 'bus-numbers': as-captured, resume or all-cleared, got '" + state + "'");
  size_t i = 0;
  for (const auto& fn : Sequence(r.Get("functions"), file, "lspci: functions")) {
    FieldReader fr(fn, file, "lspci function " + std::to_string(i++));
    CapturedBehaviourSpec behaviour;
    behaviour.line = fr.line();
    const std::string address = fr.String("address");
    unsigned bus = 0, device = 0, function = 0;
    char end = 0;
    // The trailing %c catches leftover text: "00:1c.0" converts three values, "00:1c.0x" converts
    // four and is refused. An address with a domain in front, such as "0000:00:1c.0", stops after
    // the first value. Two hex digits keep the bus within 8 bits, but device and function can
    // still be too large and are checked.
    if (std::sscanf(address.c_str(), "%2x:%2x.%1x%c", &bus, &device, &function, &end) != 3 || device > kMaxDevice ||
        function > kMaxFunction) {
      fr.Fail(fr.Get("address"), "field 'address': the function's address in the dump, bb:dd.f, got '" + address + "'");
    }
    behaviour.bus = static_cast<uint8_t>(bus);
    behaviour.device = static_cast<uint8_t>(device);
    behaviour.function = static_cast<uint8_t>(function);
    behaviour.answerAfterPolls = ReadCount(fr, "answer-after-polls", 0);
    behaviour.trainingReads = ReadCount(fr, "training-reads", 0);
    fr.Finish();
    spec.behaviours.push_back(behaviour);
  }
  r.Finish();
  return spec;
}

// Reads the sections one after another into a BoardSpec. Checks that need the finished machine,
// such as whether an LPC bridge exists to hold a value, are left to BuildBoard and
// ImportFunctions; the line numbers they need for their errors are stored in the spec.
BoardSpec ReadBoard(const YAML::Node& root, const std::string& file) {
  FieldReader r(root, file, "board");
  BoardSpec b;
  b.file = file;
  b.name = r.OptionalString("name").value_or("");

  // Read first, because a dump decides whether the chipset section is required and whether the pci
  // section is allowed.
  if (r.Has("lspci")) b.lspci = ReadLspciSource(r.Get("lspci"), file);
  // With a dump the chipset comes from its host and LPC bridges; what the
  // board gives here overrides them.
  const YAML::Node chipset = b.lspci ? r.Get("chipset") : r.Require("chipset");
  const bool noChipset = !chipset.IsDefined() || chipset.IsNull();
  // An empty map stands in for a missing chipset section, so the reads below can run unchanged and
  // give their fallbacks.
  FieldReader c(noChipset ? YAML::Node(YAML::NodeType::Map) : chipset, file, "chipset");
  ChipsetGiven& given = b.chipsetGiven;
  // Remembers where each of these keys stands, so that ImportFunctions can point to the right line
  // when the dump has no LPC bridge to take the value.
  for (const char* key : {"lpc-device-id", "pci-express-base", "root-complex-base", "acpi-base", "gpio-base"}) {
    if (c.Has(key)) given.lines[key] = LineOf(c.Get(key));
  }
  // Values in given are set only when the board names them. They override the dump, whereas the
  // fields of b filled further down also hold defaults and cannot tell the two cases apart.
  if (c.Has("lpc-device-id")) given.lpcDeviceId = static_cast<uint16_t>(c.Number("lpc-device-id", U16));
  if (c.Has("pci-express-base")) given.pciExpressBase = static_cast<uint32_t>(c.Number("pci-express-base", U32));
  if (c.Has("root-complex-base")) given.rootComplexBase = static_cast<uint32_t>(c.Number("root-complex-base", U32));
  if (c.Has("acpi-base")) given.acpiBase = static_cast<uint16_t>(c.Number("acpi-base", U16));
  if (c.Has("gpio-base")) given.gpioBase = static_cast<uint16_t>(c.Number("gpio-base", U16));
  // Without a dump there is no other source for the device ID, so it is read with no fallback.
  if (!b.lspci) b.lpcDeviceId = static_cast<uint16_t>(c.Number("lpc-device-id", U16));
  // A board with a dump but no ID of its own gets the simulator's default here. ImportFunctions
  // passes that on as a default only, since given.lpcDeviceId stays empty.
  b.lpcDeviceId = given.lpcDeviceId.value_or(b.lspci ? sim::BoardConfig{}.lpcDeviceId : b.lpcDeviceId);
  b.pciExpressBase = static_cast<uint32_t>(c.Number("pci-express-base", U32, b.pciExpressBase));
  if (b.pciExpressBase % kPciExpressBaseAlignment)
    c.Fail(c.Get("pci-express-base"), "field 'pci-express-base' must be 64 MiB aligned (host bridge 0x60 bits 31:26)");
  b.bootstrapBase = static_cast<uint32_t>(c.Number("bootstrap-base", U32, b.bootstrapBase));
  if (b.bootstrapBase % (1u << 20)) c.Fail(c.Get("bootstrap-base"), "field 'bootstrap-base' must be 1 MiB aligned");
  b.rootComplexBase = static_cast<uint32_t>(c.Number("root-complex-base", U32, b.rootComplexBase));
  if (b.rootComplexBase % kRootComplexAlignment)
    c.Fail(c.Get("root-complex-base"), "field 'root-complex-base' must be 16 KiB aligned (LPC 0xF0 bits 31:14)");
  b.acpiBase = static_cast<uint16_t>(c.Number("acpi-base", U16, b.acpiBase));
  // Bits outside the writable base field would be lost in the register, so they are refused:
  // 0x1800 passes, while 0x1840 has bit 6 set and fails.
  if (b.acpiBase & ~sim::lpcbridge::IoBaseWritable.Mask())
    c.Fail(c.Get("acpi-base"), "field 'acpi-base' must be 128-byte aligned (LPC 0x40 bits 15:7)");
  b.gpioBase = static_cast<uint16_t>(c.Number("gpio-base", U16, b.gpioBase));
  if (b.gpioBase & ~sim::lpcbridge::IoBaseWritable.Mask())
    c.Fail(c.Get("gpio-base"), "field 'gpio-base' must be 128-byte aligned (LPC 0x48 bits 15:7)");
  // At 1 MiB per bus, the limit of 256 MiB covers the 256 possible bus numbers. Zero passes the
  // multiple test and turns the window off.
  if (auto size = c.OptionalNumber("bootstrap-size", 256u << 20)) {
    if (*size % (1u << 20))
      c.Fail(c.Get("bootstrap-size"),
             "field 'bootstrap-size' must be a whole number of MiB (1 MiB per bus), 0 for none");
    b.bootstrapSize = static_cast<uint32_t>(*size);
    // Added in 64 bits: a base of 0xFFF00000 with a size of 2 MiB would wrap in 32 bits and look
    // valid.
    if (static_cast<uint64_t>(b.bootstrapBase) + b.bootstrapSize > 0x100000000ull)
      c.Fail(c.Get("bootstrap-size"), "the bootstrap window runs past 4 GiB");
  }
  YAML::Node window = c.Get("pci-express-window");
  if (window.IsDefined() && !window.IsNull()) {
    if (window.IsScalar() && window.Scalar() == "none") {
      // A window of size 0 is not the same as no setting: BuildBoard applies this pair, but leaves
      // the machine's window alone when fixedWindow is empty.
      b.fixedWindow = std::make_pair(0u, 0u);
    } else {
      FieldReader wr(window, file, "chipset: pci-express-window (none, or base and size)");
      const uint32_t base = static_cast<uint32_t>(wr.Number("base", U32));
      const uint32_t size = static_cast<uint32_t>(wr.Number("size", 256u << 20));
      if (base % (1u << 20)) wr.Fail(wr.Get("base"), "field 'base' must be 1 MiB aligned");
      if (size % (1u << 20)) wr.Fail(wr.Get("size"), "field 'size' must be a whole number of MiB (1 MiB per bus)");
      if (static_cast<uint64_t>(base) + size > 0x100000000ull) wr.Fail(wr.Get("size"), "the window runs past 4 GiB");
      wr.Finish();
      b.fixedWindow = std::make_pair(base, size);
    }
  }
  // Shared by both bridges. The width falls back to 32 and limits the value, so an 8-bit register
  // accepts at most 0xFF. Each value keeps its line for the checks that follow here and in
  // BuildBoard.
  auto readValues = [&](const char* key, const char* what) {
    std::vector<ConfigValueSpec> out;
    size_t n = 0;
    for (const auto& reg : Sequence(c.Get(key), file, std::string("chipset: ") + key)) {
      FieldReader rr(reg, file, std::string(what) + " register " + std::to_string(n++));
      ConfigValueSpec v;
      v.line = rr.line();
      v.width = static_cast<unsigned>(rr.Number("width", 32, 32));
      if (v.width != 8 && v.width != 16 && v.width != 32) rr.Fail(rr.Get("width"), "field 'width': 8, 16 or 32");
      v.offset = static_cast<uint16_t>(rr.Number("offset", sim::pci::ExtendedConfigSize - v.width / 8));
      if (v.offset % (v.width / 8)) rr.Fail(rr.Get("offset"), "field 'offset' is not aligned to the register width");
      v.value = static_cast<uint32_t>(rr.Number("value", sim::AllOnes(v.width)));
      rr.Finish();
      out.push_back(v);
    }
    return out;
  };
  b.hostBridgeRegisters = readValues("host-bridge-registers", "host bridge");
  b.lpcRegisters = readValues("lpc-registers", "LPC bridge");
  // A register given twice, by its key and by its raw value, would leave
  // one of them silently unused.
  auto refuseBoth = [&](const std::vector<ConfigValueSpec>& values, uint16_t offset, const char* key) {
    if (!c.Has(key)) return;
    for (const auto& v : values) {
      // Compares by byte range, not by equal offsets. A 32-bit value at offset 0x00 covers bytes 0
      // to 3 and so also sets the device ID at 0x02.
      if (offset >= v.offset && offset < v.offset + v.width / 8) {
        throw InputError(file, v.line,
                         "register " + Hex(offset, 2) + " is also set by chipset: " + key + "; give one of them");
      }
    }
  };
  // Must run after both register lists are read. Each call pairs a raw register with the named key
  // that sets the same one.
  refuseBoth(b.hostBridgeRegisters, sim::hostbridge::PciExpressWindow, "pci-express-base");
  refuseBoth(b.lpcRegisters, sim::pci::DeviceId, "lpc-device-id");
  refuseBoth(b.lpcRegisters, sim::lpcbridge::AcpiBase, "acpi-base");
  refuseBoth(b.lpcRegisters, sim::lpcbridge::GpioBase, "gpio-base");
  refuseBoth(b.lpcRegisters, sim::lpcbridge::RootComplexBase, "root-complex-base");
  // Noted before the registers are read, so the loop can tell a map the user gave from the default
  // value.
  const bool mapGiven = c.Has("root-port-map");
  b.rootPortMap = static_cast<uint32_t>(c.Number("root-port-map", U32, b.rootPortMap));
  size_t i = 0;
  for (const auto& reg : Sequence(c.Get("registers"), file, "chipset: registers")) {
    FieldReader rr(reg, file, "chipset register " + std::to_string(i++));
    // The last 32-bit register of the 16 KiB block starts at 0x3FFC.
    const uint32_t offset = static_cast<uint32_t>(rr.Number("offset", sim::Machine::ChipsetBlockSize - 4));
    if (offset % 4) rr.Fail(rr.Get("offset"), "field 'offset' must be a multiple of 4");
    if (sim::SidebandInterface().Claims(offset))
      rr.Fail(rr.Get("offset"),
              "the sideband interface registers are not board state; give them under sideband: registers");
    if (offset == sim::chipset::RootPortFunctionMap && mapGiven)
      rr.Fail(rr.Get("offset"),
              "block offset 0x404 is the root-port map, also set by chipset: root-port-map; give one of them");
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
      // Regions are half-open ranges, so neighbours are allowed: 0x1000 bytes at 0x1000 and a
      // region starting at 0x2000 do not overlap. The ends are computed in 64 bits since a region
      // may end exactly at 4 GiB.
      if (base < otherBase + static_cast<uint64_t>(otherSize) && otherBase < base + static_cast<uint64_t>(size)) {
        rr.Fail(rr.Get("base"), "the region overlaps an earlier one");
      }
    }
    b.ram.emplace_back(base, size);
    rr.Finish();
  }
  // A board without a ram section gets 1 MiB at 0x10000000. This also guarantees the first region
  // that BuildBoard takes for the machine's configuration.
  if (b.ram.empty()) b.ram.emplace_back(0x10000000u, 0x00100000u);

  i = 0;
  // Kept for BuildBoard, which can tell only from the finished LPC bridge whether the GPIO values
  // are reachable.
  b.gpioLine = LineOf(r.Get("gpio"));
  b.gpioUnlisted = static_cast<uint32_t>(r.Number("gpio-unlisted", U32, 0));
  for (const auto& g : Sequence(r.Get("gpio"), file, "gpio")) {
    FieldReader gr(g, file, "gpio register " + std::to_string(i++));
    const uint16_t offset = static_cast<uint16_t>(gr.Number("offset", sim::GpioBlock::kBlockSize - 4));
    if (offset % 4) gr.Fail(gr.Get("offset"), "field 'offset' must be a multiple of 4");
    b.gpio.emplace_back(offset, static_cast<uint32_t>(gr.Number("value", U32)));
    gr.Finish();
  }

  if (r.Has("sideband")) {
    FieldReader s(r.Get("sideband"), file, "sideband");
    b.sidebandBusyPolls = ReadCount(s, "busy-polls", 0);
    // Here never becomes kNever at once, so 0 is left to mean that the interface starts idle. The
    // poll count above stays optional until BuildBoard converts it.
    b.sidebandStartBusy = ReadCount(s, "start-busy", 0).value_or(sim::SidebandInterface::kNever);
    // Without this mapping the optional stays empty and BuildBoard does not touch the interface
    // registers. With it, the ones left out are set to zero.
    YAML::Node regs = s.Get("registers");
    if (regs.IsDefined() && !regs.IsNull()) {
      FieldReader rr(regs, file, "sideband: registers");
      SidebandRegistersSpec v;
      v.address = static_cast<uint32_t>(rr.Number("address", U32, 0));
      v.data = static_cast<uint32_t>(rr.Number("data", U32, 0));
      v.commandStatus = static_cast<uint16_t>(rr.Number("command-status", U16, 0));
      v.routing = static_cast<uint16_t>(rr.Number("routing", U16, 0));
      rr.Finish();
      b.sidebandRegisters = v;
    }
    size_t n = 0;
    for (const auto& res : Sequence(s.Get("results"), file, "sideband: results")) {
      FieldReader rr(res, file, "sideband result " + std::to_string(n++));
      SidebandResultSpec v;
      v.route = static_cast<uint8_t>(rr.Number("route", U8, 0));
      v.address = static_cast<uint32_t>(rr.Number("address", U32));
      v.opcode = static_cast<uint8_t>(rr.Number("opcode", U8));
      v.result = static_cast<uint8_t>(rr.Number("result", kSidebandResultBits));
      // The range check stops at the highest result bit, so 1, 3 and 5 still arrive here and have
      // to be refused by their low bit.
      if (v.result & 1) rr.Fail(rr.Get("result"), "result bits are 2:1: 0x00, 0x02, 0x04 or 0x06");
      rr.Finish();
      b.sidebandResults.push_back(v);
    }
    b.sidebandUnclaimedResult = static_cast<uint8_t>(s.Number("unclaimed-result", kSidebandResultBits, 0x02));
    if (b.sidebandUnclaimedResult & 1)
      s.Fail(s.Get("unclaimed-result"), "result bits are 2:1: 0x00, 0x02, 0x04 or 0x06");
    // A plain list of numbers whose order is kept. LineOf gives each element its own line in the
    // message.
    for (const auto& n : Sequence(s.Get("inject-results"), file, "sideband: inject-results")) {
      const auto v = ParseNumber(n, kSidebandResultBits, file, "sideband: inject-results");
      if (v & 1)
        throw InputError(file, LineOf(n), "sideband: inject-results: result bits are 2:1: 0x00, 0x02, 0x04 or 0x06");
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
      // A target is identified by route and address together; the same address may appear again
      // under another route.
      if (!seen.insert({target.route, target.address}).second) tr.Fail(tr.Get("address"), "target given twice");
      tr.Finish();
      b.sidebandTargets.push_back(target);
    }
    s.Finish();
  }

  if (r.Has("hda")) {
    // One controller as a mapping, or a list of them.
    YAML::Node hda = r.Get("hda");
    // A single mapping is wrapped in a list of one, so both forms go through the same loop. Only
    // the list form puts an index in the error messages.
    std::vector<YAML::Node> controllers = hda.IsSequence() ? Sequence(hda, file, "hda") : std::vector<YAML::Node>{hda};
    size_t n = 0;
    for (const auto& node : controllers) {
      FieldReader h(node, file, hda.IsSequence() ? "hda controller " + std::to_string(n++) : std::string("hda"));
      HdaSpec c;
      c.line = h.line();
      c.base = static_cast<uint32_t>(h.Number("base", U32));
      if (c.base % sim::HdaController::kRegisterBlockSize)
        h.Fail(h.Get("base"), "field 'base' must be 16 KiB aligned (the controller's register block)");
      // Comparing bases is enough to rule out overlaps, because each base is a multiple of the
      // register block size.
      for (const auto& other : b.hda) {
        if (other.base == c.base) h.Fail(h.Get("base"), "two controllers at the same base");
      }
      c.busyReads = ReadCount(h, "busy-reads", 0);
      // One item for each command, in order, and each may be a count or never. An empty optional
      // stands for never until BuildBoard replaces it.
      for (const auto& p : Sequence(h.Get("busy-per-command"), file, h.what() + ": busy-per-command")) {
        if (p.IsScalar() && p.Scalar() == "never") {
          c.busyPerCommand.push_back(std::nullopt);
        } else {
          c.busyPerCommand.push_back(static_cast<uint32_t>(
              ParseNumber(p, 10000000, file, h.what() + ": busy-per-command (a count or never)")));
        }
      }
      c.startBusy = ReadCount(h, "start-busy", 0);
      c.response = static_cast<uint32_t>(h.Number("response", U32, 0));
      h.Finish();
      b.hda.push_back(c);
    }
  }

  if (r.Has("pm-timer")) {
    FieldReader t(r.Get("pm-timer"), file, "pm-timer");
    if (auto v = t.OptionalNumber("start-count", sim::PmTimer::kCounterMask))
      b.pmTimerStartCount = static_cast<uint32_t>(*v);
    b.pmTimerUpperBits = static_cast<uint8_t>(t.Number("upper-bits", U8, 0));
    b.pmTimerStuck = t.Bool("stuck", false);
    YAML::Node jump = t.Get("jump");
    // Both numbers are read together as one pair, since a jump needs its moment as well as its
    // size.
    if (jump.IsDefined() && !jump.IsNull()) {
      FieldReader jr(jump, file, "pm-timer: jump");
      b.pmTimerJump = std::make_pair(static_cast<uint32_t>(jr.Number("after-reads", U32)),
                                     static_cast<uint32_t>(jr.Number("ticks", sim::PmTimer::kCounterMask)));
      jr.Finish();
    }
    t.Finish();
  }

  i = 0;
  std::set<std::pair<int, int>> seen;
  if (b.lspci && r.Has("pci"))
    r.Fail(r.Get("pci"), "the functions come from the lspci dump; give 'pci' or 'lspci', not both");
  for (const auto& fn : Sequence(r.Get("pci"), file, "pci")) {
    FunctionSpec f = ReadFunction(fn, file, FunctionWhat(fn, "bus 0", i++));
    // These two functions belong to the machine itself, so a second one at the same place would
    // clash with it.
    if ((f.device == 0 && f.function == 0) ||
        (f.device == sim::lpcbridge::Device && f.function == sim::lpcbridge::Function)) {
      throw InputError(file, f.line, "00:00.0 and 00:1f.0 are the host and LPC bridges; set them under 'chipset'");
    }
    // Covers the root bus only; ReadFunction makes the same check for the functions below each
    // bridge.
    if (!seen.insert({f.device, f.function}).second) {
      throw InputError(file, f.line, "two functions at the same device and function number on one bus");
    }
    b.pci.push_back(std::move(f));
  }
  r.Finish();
  return b;
}

// Layers the sources from general to specific: typical capabilities first, then raw configuration
// bytes over them, then single registers over both. Changing this order would let a general source
// overwrite a specific one.
std::unique_ptr<sim::PciFunction> BuildFunction(const FunctionSpec& f) {
  auto fn =
      std::make_unique<sim::PcieDeviceModel>(f.device, f.function, f.vendorId, f.deviceId, f.classCode,
                                             f.bridge ? sim::pci::HeaderLayoutBridge : sim::pci::HeaderLayoutEndpoint);
  fn->name = f.name;
  if (f.capabilities) sim::AddTypicalCapabilities(*fn, *f.capabilities);
  fn->set_extended_config(f.extendedConfig);
  // The revision is the lowest byte of the class register, so an 8-bit write leaves the class code
  // in the upper three bytes as the constructor set it.
  fn->Poke(sim::pci::ClassRevision, 8, f.revisionId);
  if (f.multiFunction)
    fn->Poke(sim::pci::HeaderType, 8, fn->Peek(sim::pci::HeaderType, 8) | sim::pci::HeaderMultiFunction);
  for (const auto& [offset, bytes] : f.config) {
    // Written byte by byte because a block may start at any offset and have any length. Where
    // blocks overlap, the later one wins.
    for (size_t i = 0; i < bytes.size(); ++i) fn->Poke(static_cast<uint16_t>(offset + i), 8, bytes[i]);
  }
  // Runs once the raw bytes are in place, and is skipped when there are none or when the board
  // sets capability-masks to false.
  if (!f.config.empty() && f.capabilityMasks) sim::ApplyKnownCapabilityMasks(*fn);
  for (const auto& r : f.registers) {
    // Lets a board change only how a register behaves: without a reset value it keeps what the
    // capabilities or raw bytes put there.
    const uint32_t reset = r.resetGiven ? r.reset : fn->Peek(r.offset, r.width);
    fn->DefineRegister(r.offset, r.width, reset, r.readWrite, r.writeOneToClear, r.selfClearing);
  }
  // Behaviour last: a device that is not answering yet drops the writes above.
  fn->set_training_reads(f.trainingReads);
  fn->AnswerAfterPolls(f.answerAfterPolls);
  return fn;
}

// Adds the functions of one bus and then, for each bridge, those below it. nextBus is shared by
// reference through the recursion, so numbers run depth first: a root port gets 1, a bridge below
// it 2, and the next root port 3. In this function the numbers go into the labels only.
void AddFunctions(Board& board, sim::PciFunction* parent, const std::vector<FunctionSpec>& specs, uint8_t bus,
                  unsigned& nextBus) {
  for (const auto& f : specs) {
    sim::PciFunction& added = board.machine->AddFunction(parent, BuildFunction(f));
    // The key is the address of the function inside the machine, so a label is useful only as long
    // as that machine exists.
    board.labels[&added] = {bus, f.device, f.function, f.name};
    if (!f.bridge) continue;
    // Below a bridge the firmware's depth-first enumeration numbers the buses
    // unless the board says otherwise.
    const uint8_t secondary = f.bus ? *f.bus : static_cast<uint8_t>(nextBus);
    // A number given by the board moves the counter on: with bus: 5 and a counter at 2, the next
    // bridge gets 6.
    nextBus = std::max<unsigned>(nextBus, secondary) + 1;
    AddFunctions(board, &added, f.below, secondary, nextBus);
  }
}
// The machine of an lspci dump, with the board's chipset settings over the
// dump's and the board's behaviours on the captured functions.
void ImportFunctions(Board& board, const sim::BoardConfig& config) {
  const BoardSpec& spec = board.spec;
  // Opened in binary mode so that the text reaches the importer without line-end translation.
  std::ifstream in(spec.lspci->path, std::ios::binary);
  if (!in) throw InputError(spec.lspci->path, 0, "cannot read the lspci dump named by " + spec.file);
  std::stringstream text;
  text << in.rdbuf();
  sim::ImportOptions options;
  options.busNumbers = spec.lspci->busNumbers;
  // The configuration goes in as defaults, while the values set below are overrides. A key the
  // board names thus beats the dump, and the dump beats a default.
  options.defaults = config;
  options.lpcDeviceId = spec.chipsetGiven.lpcDeviceId;
  options.pciExpressBase = spec.chipsetGiven.pciExpressBase;
  options.rootComplexBase = spec.chipsetGiven.rootComplexBase;
  options.acpiBase = spec.chipsetGiven.acpiBase;
  options.gpioBase = spec.chipsetGiven.gpioBase;
  sim::ImportedBoard imported = sim::ImportLspciDump(text.str(), options);
  // The error is reported against the dump's own path and line, since that is the file to correct.
  if (imported.error)
    throw InputError(spec.lspci->path, static_cast<int>(imported.error->line), imported.error->message);
  board.machine = std::move(imported.machine);
  board.notes = std::move(imported.notes);
  // The labels use the bus number from the capture, because the bus-numbers setting may have
  // cleared the current ones. Output then still matches the addresses in the dump.
  for (sim::CapturedFunction* f : imported.functions) {
    board.labels[f] = {f->captured_bus(), f->device(), f->function(), f->name};
  }
  // Settings of an LPC bridge the dump does not have would be lost.
  if (!board.machine->LpcBridge()) {
    for (const char* key : {"root-complex-base", "acpi-base", "gpio-base"}) {
      auto at = spec.chipsetGiven.lines.find(key);
      if (at == spec.chipsetGiven.lines.end()) continue;
      throw InputError(spec.file, at->second,
                       std::string("chipset: ") + key +
                           ": the dump has no LPC bridge 00:1f.0 to hold it; set lpc-device-id to supply one");
    }
  }
  for (const auto& b : spec.lspci->behaviours) {
    sim::CapturedFunction* target = nullptr;
    // The board names functions by their address in the dump, so the captured bus is compared here
    // too.
    for (sim::CapturedFunction* f : imported.functions) {
      if (f->captured_bus() == b.bus && f->device() == b.device && f->function() == b.function) target = f;
    }
    if (!target)
      throw InputError(spec.file, b.line,
                       "no function " + FunctionLabel{b.bus, b.device, b.function, ""}.Text() + " in the lspci dump");
    target->set_training_reads(b.trainingReads);
    target->AnswerAfterPolls(b.answerAfterPolls);
  }
}
}  // namespace

std::string FunctionLabel::Text() const {
  // Large enough for three 8-bit values in hex with separators, at most "ff:ff.ff" and its
  // terminator.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02x:%02x.%x", bus, device, function);
  return buf;
}

// A function without a label, or a null pointer, gets the placeholder ff:ff.7 named "?", so
// callers can print the result without a check.
FunctionLabel Board::LabelOf(const sim::PciFunction* function) const {
  auto it = labels.find(function);
  return it == labels.end() ? FunctionLabel{0xFF, 0xFF, 7, "?"} : it->second;
}

// Errors that yaml-cpp throws while values are read are turned into InputError, so callers handle
// a single kind. Its line numbers start at 0 and are raised by one; a negative one means no
// position and becomes 0.
BoardSpec ParseBoard(const std::string& yamlText, const std::string& file) {
  YAML::Node root = ParseYamlDocument(yamlText, file);
  try {
    return ReadBoard(root, file);
  } catch (const YAML::Exception& e) {
    throw InputError(file, e.mark.line >= 0 ? e.mark.line + 1 : 0, YamlSyntaxProblem(e));
  }
}

namespace {
// A capture straight from lspci starts with a function header line
// ("00:1c.0 0604: 8086:9c10", optionally with a domain) rather than YAML.
bool LooksLikeLspciDump(const std::string& path) {
  // The first line that is not blank decides. A line starting "00:1c.0 " matches, while one such
  // as "name: board" does not. A file that cannot be opened gives false, which leaves the error to
  // the YAML loader.
  std::ifstream in(path);
  std::string line;
  static const std::regex header(R"(^([0-9a-fA-F]{4}:)?[0-9a-fA-F]{2}:[0-9a-fA-F]{2}\.[0-7] )");
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    return std::regex_search(line, header);
  }
  return false;
}
}  // namespace

BoardSpec LoadBoardFile(const std::string& path) {
  if (LooksLikeLspciDump(path)) {
    // A bare dump is a board of its own: the machine as captured, with the
    // chipset registers the dump holds.
    const std::string absolute = std::filesystem::absolute(path).string();
    return ParseBoard(
        "name: " + std::filesystem::path(path).filename().string() + "\nlspci:\n  file: '" + absolute + "'\n", path);
  }
  YAML::Node root = LoadYamlFile(path);
  try {
    return ReadBoard(root, path);
  } catch (const YAML::Exception& e) {
    throw InputError(path, e.mark.line >= 0 ? e.mark.line + 1 : 0, "YAML: " + e.msg);
  }
}

// Applies the spec in an order that matters: the machine first, then the raw bridge registers,
// because the GPIO check reads its base back from the LPC bridge. Functions the board lists come
// last, after those already on bus 0 have been labelled.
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
  // The first region is part of the machine's configuration and the others are added further down.
  // at() throws on an empty list, which ReadBoard prevents by adding a default region.
  config.ramBase = spec.ram.at(0).first;
  config.ramSize = spec.ram.at(0).second;
  if (spec.lspci) {
    ImportFunctions(board, config);
  } else {
    board.machine = sim::MakeBoard(config);
  }
  sim::Machine& m = *board.machine;
  m.set_bootstrap_window(spec.bootstrapBase, spec.bootstrapSize);
  if (spec.fixedWindow) m.set_fixed_pci_express_window(spec.fixedWindow->first, spec.fixedWindow->second);
  // A machine built from a dump may lack one of the bridges. That is an error only when there is a
  // value to store, so the test sits inside the loop.
  auto setValues = [&](sim::PciFunction* f, const std::vector<ConfigValueSpec>& values, const char* bridge) {
    for (const auto& v : values) {
      if (!f) throw InputError(spec.file, v.line, std::string("the board has no ") + bridge + " to hold this register");
      f->Poke(v.offset, v.width, v.value);
    }
  };
  setValues(m.HostBridge(), spec.hostBridgeRegisters, "host bridge 00:00.0");
  setValues(m.LpcBridge(), spec.lpcRegisters, "LPC bridge 00:1f.0");
  for (size_t i = 1; i < spec.ram.size(); ++i) m.AddRam(spec.ram[i].first, spec.ram[i].second);
  for (const auto& [offset, value] : spec.chipsetRegisters) m.PokeChipset32(offset, value);
  if (auto* gpio = m.FindDevice<sim::GpioBlock>()) {
    // GPIO values the module could never read are refused, not dropped.
    const sim::PciFunction* lpc = m.LpcBridge();
    // The mask drops the register bits that are not part of the decoded base. A missing bridge
    // counts as base 0, so the single test below covers both cases and the message tells them
    // apart.
    const uint16_t base =
        lpc ? static_cast<uint16_t>(lpc->Peek(sim::lpcbridge::GpioBase, 16) & sim::lpcbridge::IoBaseDecoded.Mask()) : 0;
    // A base of 0 is accepted as long as the board lists no GPIO values.
    if (!spec.gpio.empty() && base == 0) {
      throw InputError(
          spec.file, spec.gpioLine,
          lpc ? "gpio: LPC register 0x48 holds GPIO base 0, so the GPIO block decodes no port and these values "
                "would never be read; set chipset: gpio-base"
              : "gpio: the board has no LPC bridge 00:1f.0, so no GPIO block decodes these values; set chipset: "
                "lpc-device-id");
    }
    for (const auto& [offset, value] : spec.gpio) gpio->Set(offset, value);
    gpio->set_unlisted_value(spec.gpioUnlisted);
  }
  if (auto* timer = m.FindDevice<sim::PmTimer>()) {
    // Without a start count the timer keeps its own initial value.
    if (spec.pmTimerStartCount) timer->SetCount(*spec.pmTimerStartCount);
    timer->set_upper_bits(spec.pmTimerUpperBits);
    if (spec.pmTimerJump) timer->JumpAfterReads(spec.pmTimerJump->first, spec.pmTimerJump->second);
    timer->set_stuck(spec.pmTimerStuck);
  }
  for (const auto& c : spec.hda) {
    auto hda = std::make_unique<sim::HdaController>(c.base);
    // The controller takes plain numbers, so an empty optional, meaning never, becomes kNever here
    // and in the settings that follow.
    hda->set_busy_reads(c.busyReads.value_or(sim::HdaController::kNever));
    std::vector<uint32_t> perCommand;
    for (const auto& p : c.busyPerCommand) perCommand.push_back(p.value_or(sim::HdaController::kNever));
    hda->set_busy_reads_per_command(perCommand);
    // Comparing with an optional holding 0 separates three cases: 0 leaves the controller idle, 3
    // starts it busy with a count of 3, and an empty optional, which differs from 0, starts it
    // busy with kNever.
    if (c.startBusy != std::optional<uint32_t>(0)) hda->StartBusy(c.startBusy.value_or(sim::HdaController::kNever));
    hda->set_response(c.response);
    m.AddMmioDevice(std::move(hda));
  }
  sim::SidebandInterface& sb = m.sideband();
  for (const auto& t : spec.sidebandTargets) sb.SetTarget(t.route, t.address, t.value);
  for (const auto& t : spec.sidebandResults) sb.SetResult(t.route, t.address, t.opcode, t.result);
  if (spec.sidebandRegisters) {
    const auto& v = *spec.sidebandRegisters;
    sb.SetRegisters(v.address, v.data, v.commandStatus, v.routing);
  }
  sb.set_busy_polls(spec.sidebandBusyPolls.value_or(sim::SidebandInterface::kNever));
  // Never was already turned into kNever when the board was read, so 0 is the one value that
  // leaves the interface idle.
  if (spec.sidebandStartBusy) sb.StartBusy(spec.sidebandStartBusy);
  sb.set_unclaimed_result(spec.sidebandUnclaimedResult);
  sb.InjectResults(spec.sidebandInjectedResults);

  // Labels what the machine already has on bus 0, such as the host and LPC bridges. Functions from
  // a dump were labelled by ImportFunctions, and the count test keeps those labels.
  for (const auto& f : m.bus0()) {
    if (!board.labels.count(f.get())) board.labels[f.get()] = {0, f->device(), f->function(), f->name};
  }
  unsigned nextBus = 1;
  // Numbering starts at 1 because bus 0 is the root. With a dump the list is empty, since
  // ReadBoard refuses pci beside lspci, and nothing is added.
  AddFunctions(board, nullptr, spec.pci, 0, nextBus);
  return board;
}

// Returns a string literal in each case, so the result is not null and needs no freeing. Series A
// is searched first and would win for an ID in both lists.
const char* ChipsetSeriesName(uint16_t id) {
  auto in = [id](const std::vector<uint16_t>& ids) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
  if (in(sim::ChipsetSeriesADeviceIds())) return "series A";
  if (in(sim::ChipsetSeriesBDeviceIds())) return "series B";
  return "unknown series";
}

}  // namespace replay

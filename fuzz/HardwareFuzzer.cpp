// Hostile hardware under a valid table: the input builds the board (the
// chipset series and root-port map, a random tree of bridges and endpoints
// with random bus numbers and capability lists that may be garbage or
// cyclic, devices that answer late or never, links that never finish
// training, a timer that stops or leaps, a sideband interface that fails or
// stays busy, an HD Audio controller that stays busy) and a table with one
// entry of each type is replayed on it, every invocation checked.
#include <bitset>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "fuzz/Draws.h"
#include "fuzz/Harness.h"
#include "hw/WaitScale.h"
#include "sim/Board.h"
#include "sim/Capabilities.h"
#include "sim/Gpio.h"
#include "sim/HdaController.h"
#include "sim/LinkBehaviour.h"
#include "sim/PmTimer.h"

namespace {

constexpr uint32_t kTable = 0x10000000u;
constexpr uint32_t kOptions = 0x10080000u;
constexpr uint32_t kAspmTable = 0x10080100u;
constexpr uint32_t kLtrTable = 0x10080200u;
constexpr uint32_t kHdaBase = 0xD0000000u;
constexpr uint32_t kBlock = 0xFED1C000u;
constexpr uint16_t kGpioBase = 0x0800;
constexpr uint16_t kVendor = 0x1AE0;
constexpr uint8_t kRootPortDevice = 28;
constexpr uint32_t kPortPmSideband = 0xE00000E0u;
constexpr uint32_t kRmwTarget = 0x00AB0010u;
// Enough for a tree five bridges deep with endpoints and multi-function
// devices beside it; each function more costs a board build and its walks.
constexpr int kMaxFunctions = 16;
// The module's designed wait bounds as this build shortens them
// (hw/WaitScale.h): devices and interfaces that give up just inside or just
// outside them.
constexpr uint32_t kAnswerPolls = static_cast<uint32_t>(WaitBound(100000));
constexpr uint32_t kTrainingReads = static_cast<uint32_t>(WaitBound(1000) + WaitBound(10000));
constexpr uint32_t kSidebandPolls = static_cast<uint32_t>(WaitBound(10000));
constexpr uint32_t kHdaReads = static_cast<uint32_t>(WaitBound(10));
constexpr int kMaxDepth = 5;

struct Builder {
  fuzz::Draws& in;
  sim::Machine& machine;
  int functions = 0;

  sim::PcieCapabilityConfig RandomPcie(sim::PortType type) {
    sim::PcieCapabilityConfig c;
    c.portType = type;
    c.maxPayloadSupported = in.ConsumeIntegralInRange<uint8_t>(0, 7);
    c.l0sAcceptableLatency = in.ConsumeIntegralInRange<uint8_t>(0, 7);
    c.l1AcceptableLatency = in.ConsumeIntegralInRange<uint8_t>(0, 7);
    c.roleBasedErrorReporting = in.ConsumeBool();
    c.aspmSupport = in.ConsumeIntegralInRange<uint8_t>(0, 3);
    c.l0sExitLatency = in.ConsumeIntegralInRange<uint8_t>(0, 7);
    c.l1ExitLatency = in.ConsumeIntegralInRange<uint8_t>(0, 7);
    c.clockPowerManagement = in.ConsumeBool();
    c.slotClockConfiguration = in.ConsumeBool();
    c.hotPlugCapable = in.ConsumeBool();
    c.presenceDetect = in.ConsumeIntegralInRange(0, 3) != 3;
    c.ltrSupported = in.ConsumeBool();
    c.obffSupported = in.ConsumeIntegralInRange<uint8_t>(0, 3);
    return c;
  }

  sim::PcieFunctionConfig RandomConfig(sim::PortType type) {
    sim::PcieFunctionConfig c;
    c.pcie = RandomPcie(type);
    c.virtualChannel = in.ConsumeBool();
    c.ltrCapability = in.ConsumeBool();
    c.ltr.maxSnoopLatency = in.ConsumeIntegral<uint16_t>();
    c.ltr.maxNoSnoopLatency = in.ConsumeIntegral<uint16_t>();
    c.l1PmSubstates = in.ConsumeBool();
    c.l1ss.supported = in.ConsumeIntegralInRange<uint32_t>(0, 0x3F);
    c.l1ss.commonModeRestoreTime = in.ConsumeIntegral<uint8_t>();
    c.l1ss.tPowerOnScale = in.ConsumeIntegralInRange<uint8_t>(0, 3);
    c.l1ss.tPowerOnValue = in.ConsumeIntegralInRange<uint8_t>(0, 31);
    return c;
  }

  // Capability lists as a broken or hostile device may present them.
  void Garble(sim::PciFunction& f) {
    switch (in.ConsumeIntegralInRange(0, 7)) {
      case 0:  // a pointer anywhere, low bits set or not
        sim::SetCapabilitiesPointer(f, in.ConsumeIntegral<uint8_t>());
        break;
      case 1: {  // a cycle through positions that hold no PCI Express capability
        const uint8_t a = static_cast<uint8_t>(in.ConsumeIntegralInRange<uint8_t>(1, 63) * 4);
        const uint8_t b = static_cast<uint8_t>(in.ConsumeIntegralInRange<uint8_t>(1, 63) * 4);
        sim::AddCapability(f, a, in.ConsumeIntegralInRange<uint8_t>(0x11, 0xFE));
        sim::AddCapability(f, b, in.ConsumeIntegralInRange<uint8_t>(0x11, 0xFE));
        sim::SetCapabilitiesPointer(f, a);
        sim::SetNextCapability(f, a, b);
        sim::SetNextCapability(f, b, a);
        break;
      }
      case 2: {  // an extended list that loops or runs to the last position
        const uint16_t at = static_cast<uint16_t>(in.ConsumeIntegralInRange<uint16_t>(0x40, 0x3FF) * 4);
        sim::SetExtendedCapabilityHeader(f, 0x100, in.ConsumeIntegral<uint16_t>(), 1, at);
        const uint16_t id = in.ConsumeIntegralInRange<uint16_t>(0, 0x30);
        sim::SetExtendedCapabilityHeader(f, at, id, 1, in.ConsumeBool() ? 0x100 : at);
        break;
      }
      case 3:  // an extended capability the module looks for at the very end of the space
        sim::SetExtendedCapabilityHeader(f, 0x100, 0x0001, 1, 0xFFC);
        sim::SetExtendedCapabilityHeader(f, 0xFFC, in.PickValueInArray<uint16_t>({0x0002, 0x0018, 0x001E}), 1, 0);
        break;
      case 4:  // random bytes in the next pointers
        for (int i = 0; i < 4; ++i) {
          sim::SetNextCapability(f, static_cast<uint8_t>(in.ConsumeIntegralInRange<uint8_t>(16, 63) * 4),
                                 in.ConsumeIntegral<uint8_t>());
        }
        break;
      case 5:  // extended space that reads all ones
        sim::SetExtendedCapabilityHeader(f, 0x100, 0xFFFF, 0xF, 0xFFC);
        break;
      default:
        break;
    }
  }

  void SetBusNumbers(sim::PciFunction& bridge, uint8_t primary) {
    if (in.ConsumeIntegralInRange(0, 3) != 3) return;  // mostly none, as after S3
    const uint8_t secondary = in.ConsumeIntegralInRange<uint8_t>(1, 12);
    const uint8_t subordinate = in.ConsumeBool() ? secondary : in.ConsumeIntegralInRange<uint8_t>(secondary, 14);
    bridge.Poke(
        sim::pci::PrimaryBus, 32,
        (bridge.Peek(sim::pci::PrimaryBus, 32) & 0xFF000000u) | (subordinate << 16) | (secondary << 8) | primary);
  }

  // Devices and functions on the secondary side of parent (null: bus 0).
  void Populate(sim::PciFunction* parent, int depth) {
    std::bitset<32> used;  // device numbers taken
    const int devices = 3 - in.ConsumeIntegralInRange(0, 3);
    for (int d = 0; d < devices && functions < kMaxFunctions; ++d) {
      // Device 0 is usually there: a bus without it makes a type-1 entry
      // wait its full second for an answer.
      uint8_t device = d == 0 && in.ConsumeIntegralInRange(0, 7) != 7 ? 0 : in.ConsumeIntegralInRange<uint8_t>(0, 31);
      if (used[device]) continue;
      used[device] = true;
      const int count = in.ConsumeIntegralInRange(1, 3);
      uint8_t function = 0;
      for (int i = 0; i < count && functions < kMaxFunctions; ++i) {
        AddFunction(parent, device, function, count > 1, depth);
        function = static_cast<uint8_t>(function + in.ConsumeIntegralInRange(1, 3));
        if (function > 7) break;
      }
    }
  }

  // How the function answers after resume and how its link trains.
  void Behave(sim::PcieDeviceModel& f) {
    // The long answer waits cost about a second of simulated time (2 million
    // accesses) each, so they are drawn rarely to keep the fuzzer fast.
    switch (in.ConsumeIntegralInRange(0, 31)) {
      case 28:
      case 29:
        f.AnswerAfterPolls(in.ConsumeIntegralInRange<uint32_t>(1, kAnswerPolls / 5));
        break;
      case 30:
        f.AnswerAfterPolls(in.ConsumeBool() ? kAnswerPolls - 1 : kAnswerPolls);
        break;  // the last poll, or one too late
      case 31:
        f.AnswerAfterPolls(std::nullopt);
        break;  // never
      default:
        break;
    }
    switch (in.ConsumeIntegralInRange(0, 7)) {
      case 5:
        f.set_training_reads(in.ConsumeIntegralInRange<uint32_t>(1, 2 * kTrainingReads));
        break;
      case 6:
        f.set_training_reads(in.ConsumeIntegralInRange<uint32_t>(kTrainingReads - 10, kTrainingReads + 10));
        break;  // around the bound
      case 7:
        f.set_training_reads(std::nullopt);
        break;  // never ends
      default:
        break;
    }
  }

  void AddFunction(sim::PciFunction* parent, uint8_t device, uint8_t function, bool multi, int depth) {
    ++functions;
    const int kind = in.ConsumeIntegralInRange(0, 5);
    std::unique_ptr<sim::PciFunction> f;
    const bool bridge = depth < kMaxDepth && (kind == 2 || kind == 3);
    if (kind == 4) {
      f = sim::MakeEndpoint(device, function, kVendor, 0x4000, 0x0C0300);  // conventional: no PCI Express capability
    } else {
      const sim::PortType type = !bridge     ? sim::PortType::Endpoint
                                 : kind == 2 ? sim::PortType::SwitchUpstream
                                             : sim::PortType::SwitchDownstream;
      const sim::PcieFunctionConfig config = RandomConfig(type);
      auto model =
          sim::MakePcieModel(type, device, function, config,
                             in.PickValueInArray<uint32_t>({0x020000, 0x028000, 0x080010, 0x080000, 0x0C0330}));
      Behave(*model);
      f = std::move(model);
    }
    f->name = "fuzzed";
    if (multi && function == 0) f->Poke(sim::pci::HeaderType, 8, f->Peek(sim::pci::HeaderType, 8) | 0x80);
    if (in.ConsumeIntegralInRange(0, 3) == 3) Garble(*f);
    auto& added = machine.AddFunction(parent, std::move(f));
    if (bridge) {
      SetBusNumbers(added, 0);
      Populate(&added, depth + 1);
    }
  }
};

std::vector<uint8_t> PortPmPayload(fuzz::Draws& in, uint8_t rootPortFunction) {
  std::vector<uint8_t> p(40, 0);
  p[0] = 0;
  p[1] = kRootPortDevice;
  p[2] = rootPortFunction;
  const uint32_t aspm = in.PickValueInArray<uint32_t>({4, 4, 0, 1, 2, 3});
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<uint8_t>(aspm >> (8 * i));
  p[0x08] = 2;  // AspmOverrideCount
  for (int i = 0; i < 4; ++i) p[0x0C + i] = static_cast<uint8_t>(kAspmTable >> (8 * i));
  p[0x10] = 1;                                          // TempSecondaryBus
  p[0x11] = in.ConsumeIntegralInRange<uint8_t>(1, 16);  // TempSubordinateBus
  p[0x12] = 1;                                          // LtrOverrideCount
  for (int i = 0; i < 4; ++i) p[0x14 + i] = static_cast<uint8_t>(kLtrTable >> (8 * i));
  for (int i = 0; i < 4; ++i) p[0x18 + i] = static_cast<uint8_t>(kOptions >> (8 * i));
  p[0x1C] = in.ConsumeIntegralInRange<uint8_t>(0, 3);  // L1SubstatesMode
  p[0x20] = in.PickValueInArray<uint8_t>({1, 2, 6, 7, 8});
  p[0x21] = in.ConsumeBool();
  p[0x22] = in.ConsumeBool();
  p[0x23] = in.ConsumeBool();
  return p;
}

void WriteRecords(sim::Machine& machine, fuzz::Draws& in) {
  // PortPmOptions: flags, latencies, modes.
  std::vector<uint8_t> options;
  options.reserve(14);
  options.push_back(in.ConsumeIntegralInRange<uint8_t>(0, 7));
  options.push_back(0);
  sim::PutLe16(options, 0x1003);
  sim::PutLe16(options, 0x1003);
  options.push_back(in.ConsumeIntegralInRange<uint8_t>(0, 2));
  options.push_back(2);
  sim::PutLe16(options, 0x46);
  options.push_back(in.ConsumeIntegralInRange<uint8_t>(0, 2));
  options.push_back(2);
  sim::PutLe16(options, 0x46);
  machine.PokeRam(kOptions, options.data(), options.size());
  // Two ASPM override entries: a wildcard ASPM entry and an L1 substates
  // entry naming the capability of the fuzzed functions' device ID.
  std::vector<uint8_t> aspm;
  aspm.reserve(2 * 24);
  for (int e = 0; e < 2; ++e) {
    sim::PutLe16(aspm, e == 0 ? 0xFFFF : kVendor);
    sim::PutLe16(aspm, e == 0 ? 0xFFFF : 0x2000);
    aspm.push_back(0xFF);
    aspm.push_back(0xFF);
    aspm.push_back(0xFF);
    aspm.push_back(0);
    sim::PutLe16(aspm, in.ConsumeIntegralInRange<uint16_t>(0, 3));
    sim::PutLe16(aspm, 0);
    aspm.push_back(e == 0 ? 1 : 2);
    aspm.push_back(0);
    aspm.push_back(0);
    aspm.push_back(0);
    sim::PutLe16(aspm, e == 0 ? 0 : 0x200);
    sim::PutLe16(aspm, 0);
    sim::PutLe32(aspm, 0x0F);
  }
  machine.PokeRam(kAspmTable, aspm.data(), aspm.size());
  std::vector<uint8_t> ltr;
  ltr.reserve(10);
  sim::PutLe16(ltr, kVendor);
  sim::PutLe16(ltr, 0xFFFF);
  ltr.push_back(0xFF);
  ltr.push_back(0);
  sim::PutLe16(ltr, 0x8846);
  sim::PutLe16(ltr, 0x9003);
  machine.PokeRam(kLtrTable, ltr.data(), ltr.size());
}

constexpr uint32_t kRootPortFunctionMapOffset = 0x404;
constexpr uint16_t kHostBridgePciExpressBar = 0x60;
constexpr uint32_t kWindow = 0xE0000000u;
constexpr uint32_t kBootstrapWindow = 0xF8000000u;
constexpr uint32_t kWindowEnable = 1u << 0;
constexpr uint32_t kWindowLength64MiB = 2u << 1;  // length field 2:1 = 10b

// The chipset part of the board (host and LPC bridges, RAM, timer, GPIO,
// register block) is built once per LPC Device ID and reset for each
// input; the input then adds the root ports, their trees and the HD Audio
// controller, which the reset removes again.
sim::Machine& ChipsetBoard(const sim::BoardConfig& config) {
  static std::map<uint16_t, std::unique_ptr<sim::Machine>> boards;
  auto& board = boards[config.lpcDeviceId];
  if (!board) {
    board = sim::MakeBoard(config);
    board->SaveResetPoint();
  }
  board->ResetToSavedPoint();
  board->PokeChipset32(kRootPortFunctionMapOffset, config.rootPortFunctionMap);
  return *board;
}

void RunInput(const uint8_t* data, size_t size) {
  fuzz::Draws in(data, size);
  sim::BoardConfig config;
  config.lpcDeviceId = in.PickValueInArray<uint16_t>({0x9C43, 0x9C43, 0x8C41, 0x1234});
  config.rootComplexBase = kBlock;
  config.gpioBase = kGpioBase;
  if (in.ConsumeIntegralInRange(0, 3) == 0) config.rootPortFunctionMap = in.ConsumeIntegral<uint32_t>();
  sim::Machine* machine = &ChipsetBoard(config);

  // Chipset devices and their faults.
  auto* timer = machine->FindDevice<sim::PmTimer>();
  // A stopped timer makes every stall cost 1025 reads: drawn rarely too.
  switch (in.ConsumeIntegralInRange(0, 15)) {
    case 15:
      timer->set_stuck(true);
      break;
    case 4:
      timer->SetCount(0xFFFFFFu - in.ConsumeIntegralInRange<uint32_t>(0, 400));
      break;
    case 3: {
      const uint32_t reads = in.ConsumeIntegralInRange<uint32_t>(0, 5000);
      timer->JumpAfterReads(reads, in.ConsumeIntegral<uint32_t>());
      break;
    }
    default:
      break;
  }
  auto* gpio = machine->FindDevice<sim::GpioBlock>();
  for (uint16_t i = 0; i < 8; ++i)
    gpio->Set(static_cast<uint16_t>(0x190 + 8 * i), in.ConsumeIntegralInRange<uint32_t>(0, 1));
  auto& sideband = machine->sideband();
  const uint8_t route = static_cast<uint8_t>(0xE0 + (config.rootPortFunctionMap & 7));
  sideband.SetTarget(route, kPortPmSideband, in.ConsumeIntegral<uint32_t>());
  sideband.SetTarget(0, kRmwTarget, in.ConsumeIntegral<uint32_t>());
  switch (in.ConsumeIntegralInRange(0, 4)) {
    case 4:
      sideband.set_busy_polls(sim::SidebandInterface::kNever);
      break;
    case 3:
      sideband.StartBusy(sim::SidebandInterface::kNever);
      break;
    case 2:
      sideband.set_busy_polls(in.ConsumeIntegralInRange<uint32_t>(0, kSidebandPolls + kSidebandPolls / 5));
      break;
    default:
      break;
  }
  std::vector<uint8_t> results;
  results.reserve(6);
  for (int i = in.ConsumeIntegralInRange(0, 6); i > 0; --i) {
    results.push_back(in.PickValueInArray<uint8_t>({0x00, 0x02, 0x04, 0x06}));
  }
  sideband.InjectResults(results);
  auto hda = std::make_unique<sim::HdaController>(kHdaBase);
  switch (in.ConsumeIntegralInRange(0, 4)) {
    case 4:
      hda->set_busy_reads(sim::HdaController::kNever);
      break;
    case 3:
      hda->StartBusy(sim::HdaController::kNever);
      break;
    case 2:
      hda->set_busy_reads(in.ConsumeIntegralInRange<uint32_t>(0, kHdaReads + 2));
      break;
    default:
      break;
  }
  machine->AddMmioDevice(std::move(hda));

  // The root port of the entries and the tree below it; perhaps a second one.
  const uint8_t rootPortFunction = static_cast<uint8_t>(config.rootPortFunctionMap & 7);
  Builder builder{in, *machine};
  const int ports = in.ConsumeIntegralInRange(1, 2);
  for (int p = 0; p < ports; ++p) {
    const uint8_t function = p == 0 ? rootPortFunction : static_cast<uint8_t>((rootPortFunction + 1) & 7);
    auto port = sim::MakePcieModel(sim::PortType::RootPort, kRootPortDevice, function,
                                   builder.RandomConfig(sim::PortType::RootPort));
    builder.Behave(*port);
    port->name = "root port";
    if (in.ConsumeIntegralInRange(0, 5) == 5) builder.Garble(*port);
    auto& added = machine->AddFunction(nullptr, std::move(port));
    builder.SetBusNumbers(added, 0);
    builder.Populate(&added, 1);
  }

  WriteRecords(*machine, in);
  const uint8_t subordinate = in.ConsumeIntegralInRange<uint8_t>(1, 16);
  sim::ScriptWriter script(*machine, kTable);
  // Draws in statements of their own, so that every compiler takes them in
  // the same order.
  script.HdaVerb(kHdaBase, in.ConsumeIntegral<uint32_t>())
      .DownstreamInit(0, kRootPortDevice, rootPortFunction, 1, subordinate)
      .PortPm(PortPmPayload(in, rootPortFunction));
  const uint32_t andMask = in.ConsumeIntegral<uint32_t>();
  script.SidebandRmw(kBlock, kRmwTarget, andMask, in.ConsumeIntegral<uint32_t>()).Write();
  // The configuration window where most machines have it, at the bootstrap
  // address with 64 MiB (buses 0 to 63), or apart from it with 256 MiB.
  const bool atBootstrap = in.ConsumeIntegralInRange(0, 3) == 0;
  machine->HostBridge()->Poke(kHostBridgePciExpressBar, 32,
                              (atBootstrap ? kBootstrapWindow | kWindowLength64MiB : kWindow) | kWindowEnable);
  fuzz::RunResume(*machine, kTable, 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::TimedInput(RunInput, data, size);
}

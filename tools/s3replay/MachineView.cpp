#include "tools/s3replay/MachineView.h"

#include <algorithm>

#include "hw/ConfigAddress.h"
#include "sim/Capabilities.h"
#include "sim/HdaController.h"
#include "sim/RegisterTable.h"
#include "tools/s3replay/Diagnostics.h"

namespace replay {

namespace {
// The registers the module reads to find its way, at their places in the
// bootstrap window and in the configuration window.
constexpr uint32_t kHostBridgeWindowRegister =
    sim::ecam::Offset(0, sim::hostbridge::Device, sim::hostbridge::Function, sim::hostbridge::PciExpressWindow);
constexpr uint32_t kLpcDeviceIdRegister =
    sim::ecam::Offset(0, sim::lpcbridge::Device, sim::lpcbridge::Function, sim::pci::DeviceId);
constexpr uint32_t kLpcAcpiBaseRegister =
    sim::ecam::Offset(0, sim::lpcbridge::Device, sim::lpcbridge::Function, sim::lpcbridge::AcpiBase);
constexpr uint32_t kLpcGpioBaseRegister =
    sim::ecam::Offset(0, sim::lpcbridge::Device, sim::lpcbridge::Function, sim::lpcbridge::GpioBase);
constexpr uint32_t kLpcBlockBaseRegister =
    sim::ecam::Offset(0, sim::lpcbridge::Device, sim::lpcbridge::Function, sim::lpcbridge::RootComplexBase);

std::string Bdf(uint8_t bus, uint8_t device, uint8_t function) {
  return FunctionLabel{bus, device, function, ""}.Text();
}

// The highest bus number the machine's bridges and functions use.
unsigned HighestBus(const Board& board) {
  unsigned highest = 0;
  for (const auto& [function, label] : board.labels) {
    highest = std::max<unsigned>(highest, label.bus);
    if (function->ForwardsConfiguration())
      highest = std::max<unsigned>(highest, function->Peek(sim::pci::SubordinateBus, 8));
  }
  for (const auto& [bus, functions] : board.machine->other_root_buses()) highest = std::max<unsigned>(highest, bus);
  return highest;
}

bool Overlaps(uint32_t base, uint32_t size, uint32_t otherBase, uint32_t otherSize) {
  return base < static_cast<uint64_t>(otherBase) + otherSize && otherBase < static_cast<uint64_t>(base) + size;
}
}  // namespace

bool MachineView::HasWarnings() const {
  return std::any_of(notes.begin(), notes.end(), [](const MachineNote& n) { return n.warning; });
}

MachineView InspectMachine(const Board& board) {
  MachineView v;
  const sim::Machine& m = *board.machine;
  const BoardSpec& spec = board.spec;
  auto note = [&](std::string text, bool warning = true) { v.notes.push_back({std::move(text), warning}); };
  const uint32_t boot = BootstrapPciExpressBase;

  // Through the bootstrap window: host bridge 0x60, LPC Device ID, ACPI base.
  const std::optional<uint32_t> host60 = m.PeekConfigAt(boot + kHostBridgeWindowRegister, 32);
  if (!host60) {
    note("no window decodes the bootstrap address " + Hex(boot, 8) +
         " the module was built with: it reads all ones for host bridge 0x60, the LPC Device ID and the ACPI base; "
         "set chipset: bootstrap-base and bootstrap-size");
  }
  const uint32_t window = host60.value_or(0xFFFFFFFFu);
  const std::optional<uint32_t> lpcId = m.PeekConfigAt(boot + kLpcDeviceIdRegister, 16);
  v.lpcDeviceId = static_cast<uint16_t>(lpcId.value_or(0xFFFF));
  v.lpcBridge = lpcId && *lpcId != 0xFFFF;
  v.series = ChipsetSeriesName(v.lpcDeviceId);
  if (!v.lpcBridge) {
    note(
        "no LPC bridge answers at 00:1f.0: the module reads Device ID 0xFFFF, so the chipset series is unknown and no "
        "series-specific step runs; set chipset: lpc-device-id to give the machine one");
  } else if (v.series == "unknown series") {
    note("LPC Device ID " + Hex(v.lpcDeviceId, 4) +
             " belongs to no series the module knows: no series-specific step runs",
         false);
  }
  const std::optional<uint32_t> acpi = m.PeekConfigAt(boot + kLpcAcpiBaseRegister, 16);
  if (v.lpcBridge && acpi && (*acpi & sim::lpcbridge::IoBaseDecoded.Mask()) == 0) {
    note("LPC 0x40 reads " + Hex(*acpi, 4) +
         ": the ACPI I/O base is 0, so the PM timer reads all ones and every stall "
         "ends at the stuck-timer limit; set chipset: acpi-base");
  }

  // The configuration window the module forms its addresses from.
  v.windowBase = window & sim::hostbridge::WindowBase.Mask();
  const std::optional<sim::Machine::ConfigTarget> at = m.DecodeConfig(v.windowBase);
  v.reachesConfigSpace = at && at->bus == 0 && at->device == 0 && at->function == 0 && at->offset == 0;
  if (!v.reachesConfigSpace) {
    std::string why;
    if (!m.HostBridge()) {
      why = "no host bridge answers at 00:00.0";
    } else if ((window & sim::hostbridge::WindowEnable.Mask()) == 0 && !spec.fixedWindow) {
      why = "host bridge 0x60 reads " + Hex(window, 8) + ", its enable bit clear";
    } else {
      why = "host bridge 0x60 reads " + Hex(window, 8) + " and no window decodes " + Hex(v.windowBase, 8);
    }
    note(why +
         ": the module reaches no configuration space, so every downstream-init and port power-management entry "
         "does nothing and the LPC registers it reads there read all ones; set chipset: pci-express-base" +
         (spec.fixedWindow ? std::string(" to the window the chipset decodes (pci-express-window)") : std::string()));
  } else {
    const sim::Machine::Window w = at->bootstrap ? m.BootstrapWindow() : m.PciExpressWindow();
    const unsigned buses = (w.size - (v.windowBase - w.base)) / sim::ecam::BytesPerBus;
    const unsigned highest = HighestBus(board);
    if (highest >= buses) {
      note("the configuration window at " + Hex(v.windowBase, 8) + " decodes " + std::to_string(buses) + " buses (00-" +
           Hex(buses - 1, 2).substr(2) + ") but the machine uses buses up to " + Hex(highest, 2).substr(2) +
           ": the module cannot reach the buses above");
    }
  }
  if (spec.fixedWindow && spec.chipsetGiven.pciExpressBase && v.reachesConfigSpace == false) {
    note("chipset: pci-express-base sets what host bridge 0x60 holds, but the chipset decodes its own window (" +
         (spec.fixedWindow->second ? Hex(spec.fixedWindow->first, 8) : std::string("none")) + ")");
  }

  // LPC registers the module reads through the configuration window.
  if (v.reachesConfigSpace && v.lpcBridge) {
    const uint32_t block = m.PeekConfigAt(v.windowBase + kLpcBlockBaseRegister, 32).value_or(0xFFFFFFFFu);
    if ((block & ~sim::lpcbridge::BlockEnable.Mask()) == 0) {
      note("LPC 0xF0 reads " + Hex(block, 8) +
           ": the module takes physical address 0 as the chipset register block "
           "(root-port map, sideband interface); set chipset: root-complex-base");
    } else if ((block & sim::lpcbridge::BlockEnable.Mask()) == 0) {
      note("LPC 0xF0 reads " + Hex(block, 8) + ", its enable bit clear: the module uses the block at " +
               Hex(block & ~sim::lpcbridge::BlockEnable.Mask(), 8) + " all the same",
           false);
    }
    const uint32_t gpio = m.PeekConfigAt(v.windowBase + kLpcGpioBaseRegister, 16).value_or(0xFFFF);
    if ((gpio & sim::lpcbridge::IoBaseDecoded.Mask()) == 0) {
      note("LPC 0x48 reads " + Hex(gpio, 4) +
           ": the GPIO base is 0, the GPIO block decodes nothing and every "
           "clock-request line reads busy (all ones) on series B; set chipset: gpio-base");
    }
  }

  // Root ports whose PCI Express capability is not at 0x40, on every root bus.
  auto placement = [&](uint8_t bus, const std::vector<std::unique_ptr<sim::PciFunction>>& functions) {
    for (const auto& f : functions) {
      if (sim::FindPortType(*f) != sim::PortType::RootPort) continue;
      const uint8_t cap = sim::FindPciExpressCapability(*f).value_or(0);
      if (cap == sim::rootport::PciExpressCapability) continue;
      note("root port " + Bdf(bus, f->device(), f->function()) + " has its PCI Express capability at " + Hex(cap, 2) +
           ", not 0x40: downstream-init entries read presence at the fixed " + Hex(sim::rootport::SlotStatus, 2) +
           ", which is not its Slot Status; port power-management entries read it in the capability (" +
           Hex(cap + sim::pcie::SlotStatus, 2) + ")");
    }
  };
  placement(0, m.bus0());
  for (const auto& [bus, functions] : m.other_root_buses()) placement(bus, functions);

  // Board values that something else on the machine hides.
  for (const auto& hda : spec.hda) {
    const uint32_t size = sim::HdaController::kRegisterBlockSize;
    std::string hidden;
    if (m.IsRam(hda.base, 1)) hidden = "RAM";
    if (auto block = m.RootComplexBase(); block && Overlaps(hda.base, size, *block, sim::Machine::ChipsetBlockSize)) {
      hidden = "the chipset register block";
    }
    if (!hidden.empty()) {
      note(spec.file + ":" + std::to_string(hda.line) + ": the HD Audio controller at " + Hex(hda.base, 8) +
           " lies in " + hidden + ", which answers there first: the controller is never reached");
    }
  }
  return v;
}

}  // namespace replay

// Builds QEMU arguments from a board's PCI tree (docs/qemu.md, "A machine
// of your own board's shape").
#include "tools/s3replay/QemuMachine.h"

#include <cstdio>
#include <set>

#include "sim/Capabilities.h"
#include "sim/CapabilityList.h"
#include "sim/PciFunction.h"

namespace replay {
namespace {

// Classes that have a closer QEMU model: base class, or base class and
// sub-class.
constexpr uint32_t kBaseClassNetwork = 0x02;
constexpr uint32_t kClassNvme = 0x0108;
constexpr uint32_t kClassHdAudio = 0x0403;
constexpr uint32_t kClassUsb = 0x0C03;
constexpr unsigned kClassCodeShift = 8;  // of Class Code and Revision ID: base, sub-class, programming interface
constexpr unsigned kBaseClassShift = 16;
constexpr unsigned kSubClassShift = 8;

uint32_t ClassCode(const sim::PciFunction& f) { return f.Peek(sim::pci::ClassRevision, 32) >> kClassCodeShift; }

// q35 has its own functions there: the host bridge, the LPC bridge, SATA
// and SMBus.
constexpr uint8_t kQ35HostBridgeDevice = 0x00;
constexpr uint8_t kQ35ChipsetDevice = 0x1F;
// Where the QEMU harness looks for an HD Audio controller on bus 0.
constexpr uint8_t kHarnessHdaDevice = 0x1B;

constexpr uint32_t kMiB = 1u << 20;
constexpr uint32_t kBaseRam = 128 * kMiB;  // the bench's base machine
constexpr uint32_t kRamStep = 128 * kMiB;
constexpr uint32_t kTableRoom = 32 * kMiB;

// The PCI Express capability of a function that reports a capability list.
uint8_t PciExpressCapability(const sim::PciFunction& f) {
  if ((f.Peek(sim::pci::Status, 16) & sim::pci::StatusCapabilitiesList) == 0) return 0;
  return sim::FindStandardCapability(f, sim::capid::PciExpress).value_or(0);
}

std::string Hex(unsigned value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*x", digits, value);
  return text;
}

std::string Address(const sim::PciFunction& f) { return "0x" + Hex(f.device(), 2) + "." + Hex(f.function(), 1); }

class Builder {
 public:
  explicit Builder(const Board& board) : board_(board) {}

  QemuMachine Build() {
    AddRam();
    for (const auto& f : board_.machine->bus0()) AddRootBusFunction(*f, "pcie.0", true);
    for (const auto& [bus, functions] : board_.machine->other_root_buses()) AddExpander(bus, functions);
    return out_;
  }

 private:
  std::string Label(const sim::PciFunction& f) const {
    const FunctionLabel label = board_.LabelOf(&f);
    return label.Text() + (label.name.empty() ? "" : " (" + label.name + ")");
  }

  void Note(const std::string& text) { out_.notes.push_back(text); }

  void Device(const std::string& text) {
    out_.arguments.push_back("-device");
    out_.arguments.push_back(text);
  }

  std::string Placement(const sim::PciFunction& f, const std::string& bus) const {
    std::string text = ",bus=" + bus + ",addr=" + Address(f);
    if (f.function() == 0 && (f.Peek(sim::pci::HeaderType, 8) & sim::pci::HeaderMultiFunction) != 0) {
      text += ",multifunction=on";
    }
    return text;
  }

  std::string NextId(const char* prefix) { return prefix + std::to_string(ids_++); }
  std::string Chassis() {
    const unsigned chassis = ++chassis_;
    return ",chassis=" + std::to_string(chassis) + ",slot=" + std::to_string(chassis);
  }

  // The script's table sits at the start of the board's RAM unless told
  // otherwise; the machine gets RAM enough to hold it.
  void AddRam() {
    const uint32_t table = board_.spec.ram.empty() ? 0x10000000u : board_.spec.ram.front().first;
    if (table + kTableRoom <= kBaseRam) return;
    const uint64_t need = (uint64_t)table + kTableRoom;
    const uint64_t ram = (need + kRamStep - 1) / kRamStep * kRamStep;
    out_.arguments.push_back("-m");
    out_.arguments.push_back(std::to_string(ram / kMiB) + "M");
  }

  void AddExpander(uint8_t bus, const std::vector<std::unique_ptr<sim::PciFunction>>& functions) {
    bool bridges = false;
    for (const auto& f : functions) bridges = bridges || f->ForwardsConfiguration();
    if (!bridges) {
      Note("root bus " + Hex(bus, 2) + " holds no bridge: left out (nothing there for a resume script)");
      return;
    }
    const std::string id = NextId("pxb");
    Device("pxb-pcie,id=" + id + ",bus_nr=0x" + Hex(bus, 2) + ",bus=pcie.0");
    for (const auto& f : functions) AddRootBusFunction(*f, id, false);
  }

  // On a root bus only bridges and an HD Audio controller matter to a
  // resume script; q35's own functions keep their places.
  void AddRootBusFunction(const sim::PciFunction& f, const std::string& bus, bool busZero) {
    if (busZero && (f.device() == kQ35HostBridgeDevice || f.device() == kQ35ChipsetDevice)) {
      if (f.ForwardsConfiguration()) Note(Label(f) + ": q35's own function sits at this address: left out");
      return;
    }
    if (!f.ForwardsConfiguration()) {
      if (busZero && ClassCode(f) >> kSubClassShift == kClassHdAudio && f.device() == kHarnessHdaDevice) {
        AddHdAudio(f, bus);
      }
      return;
    }
    AddFunction(f, bus, /*pcieBus=*/true, /*rootBus=*/true);
  }

  void AddHdAudio(const sim::PciFunction& f, const std::string& bus) {
    if (!audio_) {
      out_.arguments.push_back("-audiodev");
      out_.arguments.push_back("none,id=audio0");
      audio_ = true;
    }
    const std::string id = NextId("hda");
    Device("ich9-intel-hda,id=" + id + Placement(f, bus));
    Device("hda-duplex,bus=" + id + ".0,audiodev=audio0");
  }

  void AddChildren(const sim::PciFunction& bridge, const std::string& id, bool pcieBus) {
    std::set<uint8_t> withFunctionZero;
    for (const auto& child : bridge.children) {
      if (child->function() == 0) withFunctionZero.insert(child->device());
    }
    for (const auto& child : bridge.children) {
      if (!withFunctionZero.count(child->device())) {
        Note(Label(*child) + ": QEMU needs function 0 of a device: left out");
        continue;
      }
      AddFunction(*child, id, pcieBus, /*rootBus=*/false);
    }
  }

  // A bridge by its Device/Port Type (conventional: no PCI Express
  // capability), or an endpoint by its class.
  void AddFunction(const sim::PciFunction& f, const std::string& bus, bool pcieBus, bool rootBus) {
    const uint8_t cap = PciExpressCapability(f);
    using sim::PortType;
    const PortType type =
        cap ? static_cast<PortType>(sim::pcie::caps::PortType.Of(f.Peek(cap + sim::pcie::CapabilitiesRegister, 16)))
            : PortType::LegacyEndpoint;
    if (f.HeaderLayout() == sim::pci::HeaderLayoutCardBus) {
      // Kept as a function, so that the device's other functions stay.
      Note(Label(f) + ": a CardBus bridge, which QEMU does not model: given pci-testdev, nothing below it");
      Device("pci-testdev" + Placement(f, bus));
      return;
    }
    if (!f.IsBridge()) {
      AddEndpoint(f, bus, pcieBus && cap != 0);
      return;
    }
    std::string id;
    bool below = true;
    if (cap && rootBus && type != PortType::RootPort && type != PortType::PcieToPciBridge) {
      // A switch port whose upstream side the board does not show: on a
      // root bus QEMU takes only root ports.
      Note(Label(f) + ": a switch port on a root bus, given a root port");
    }
    if (cap && (type == PortType::RootPort || (rootBus && type != PortType::PcieToPciBridge))) {
      id = NextId("rp");
      Device("pcie-root-port,id=" + id + Placement(f, bus) + Chassis());
    } else if (cap && type == PortType::SwitchUpstream) {
      id = NextId("up");
      Device("x3130-upstream,id=" + id + Placement(f, bus));
    } else if (cap && type == PortType::SwitchDownstream) {
      id = NextId("dn");
      Device("xio3130-downstream,id=" + id + Placement(f, bus) + Chassis());
    } else if (pcieBus && (cap == 0 || type == PortType::PcieToPciBridge) && bus != "pcie.0") {
      id = NextId("pb");
      Device("pcie-pci-bridge,id=" + id + Placement(f, bus));
      below = false;
    } else {
      id = NextId("pb");
      Device("pci-bridge,id=" + id + Placement(f, bus) + ",chassis_nr=" + std::to_string(++chassis_));
      below = false;
    }
    AddChildren(f, id, below);
  }

  void AddEndpoint(const sim::PciFunction& f, const std::string& bus, bool pcie) {
    const uint32_t cls = ClassCode(f);
    const std::string where = Placement(f, bus);
    if (cls >> kBaseClassShift == kBaseClassNetwork) {
      const std::string net = "net" + std::to_string(nets_);
      Device(std::string(pcie ? "e1000e" : "e1000") + where + ",netdev=" + net);
      out_.arguments.push_back("-netdev");
      out_.arguments.push_back("hubport,id=" + net + ",hubid=" + std::to_string(nets_++));
      return;
    }
    if (pcie && cls >> kSubClassShift == kClassNvme) {
      const std::string disk = "nvm" + std::to_string(disks_);
      out_.arguments.push_back("-blockdev");
      out_.arguments.push_back("driver=null-co,node-name=" + disk);
      Device("nvme" + where + ",serial=s3r" + Hex(disks_++, 4) + ",drive=" + disk);
      return;
    }
    if (pcie && cls >> kSubClassShift == kClassUsb) {
      Device("qemu-xhci" + where);
      return;
    }
    const char* generic = pcie ? "virtio-rng-pci" : "pci-testdev";
    Note(Label(f) + " (class " + Hex(cls, 6) + "): no closer QEMU model, given " + generic);
    Device(generic + where);
  }

  const Board& board_;
  QemuMachine out_;
  unsigned ids_ = 0, chassis_ = 0, nets_ = 0, disks_ = 0;
  bool audio_ = false;
};

}  // namespace

std::string QemuMachine::CommandLine() const {
  std::string line;
  for (const std::string& word : arguments) line += (line.empty() ? "" : " ") + word;
  return line;
}

QemuMachine QemuMachineOf(const Board& board) { return Builder(board).Build(); }

}  // namespace replay

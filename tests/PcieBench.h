// Boards for the downstream operations: the default board with one root
// port at 0:28.0 (root-port index 0) and helpers to hang functions below it
// and to pick accesses out of the trace.
#ifndef TESTS_PCIE_BENCH_H_
#define TESTS_PCIE_BENCH_H_

#include <algorithm>
#include <memory>
#include <vector>

#include "sim/Capabilities.h"
#include "sim/LinkBehaviour.h"
#include "tests/TestBench.h"

namespace bench {

inline sim::PcieFunctionConfig Pcie(uint8_t maxPayload, bool slotClock = true, bool clockPm = false) {
  sim::PcieFunctionConfig c;
  c.pcie.maxPayloadSupported = maxPayload;
  c.pcie.slotClockConfiguration = slotClock;
  c.pcie.clockPowerManagement = clockPm;
  return c;
}

inline uint16_t PcieCapOf(const sim::PciFunction& f) {
  const auto type = sim::FindPortType(f);
  return type && sim::IsDownstreamPort(*type) ? kDownstreamPcieCap : kUpstreamPcieCap;
}

class PcieBench : public Bench {
 protected:
  explicit PcieBench(const sim::BoardConfig& config = {}) : Bench(config) { rootPort_ = &AddRootPort(Pcie(2)); }

  // A root port on bus 0 with the chipset-private register 0xD4.
  sim::PcieDeviceModel& AddRootPort(sim::PcieFunctionConfig config, uint8_t function = 0) {
    auto port = sim::MakePcieModel(sim::PortType::RootPort, kRootPortDevice, function, config);
    port->DefineRegister(kD4, 32, 0, 0xFFFFFFFFu);
    port->name = "root port";
    return Attach(nullptr, std::move(port));
  }

  // Places the root port's capabilities anew, as config describes them.
  void ReconfigureRootPort(sim::PcieFunctionConfig config) {
    config.pcie.portType = sim::PortType::RootPort;
    sim::AddTypicalCapabilities(rootPort(), config);
  }

  template <class F>
  F& Attach(sim::PciFunction* parent, std::unique_ptr<F> f) {
    F& ref = *f;
    machine().AddFunction(parent, std::move(f));
    return ref;
  }
  sim::PcieDeviceModel& Add(sim::PciFunction* parent, sim::PortType type, uint8_t device, uint8_t function,
                            sim::PcieFunctionConfig config = Pcie(1), uint32_t classCode = 0x020000) {
    return Attach(parent, sim::MakePcieModel(type, device, function, config, classCode));
  }
  sim::PcieDeviceModel& AddEndpoint(sim::PciFunction* parent, uint8_t device, uint8_t function,
                                    sim::PcieFunctionConfig config = Pcie(1), uint32_t classCode = 0x020000) {
    return Add(parent, sim::PortType::Endpoint, device, function, config, classCode);
  }
  static void MakeMultiFunction(sim::PciFunction& f) {
    f.Poke(sim::pci::HeaderType, 8, sim::pci::HeaderMultiFunction | f.HeaderLayout());
  }
  // Bus numbers as an enumerating firmware would have left them.
  static void Number(sim::PciFunction& bridge, uint8_t primary, uint8_t secondary, uint8_t subordinate) {
    const uint32_t keep = bridge.Peek(kBusNumbers, 32) & 0xFF000000u;
    bridge.Poke(kBusNumbers, 32, keep | (uint32_t{subordinate} << 16) | (uint32_t{secondary} << 8) | primary);
  }

  static uint16_t MaxPayloadOf(const sim::PciFunction& f) {
    return (f.Peek(PcieCapOf(f) + sim::pcie::DeviceControl, 16) >> 5) & 7;
  }
  static uint16_t LinkControlOf(const sim::PciFunction& f) {
    return static_cast<uint16_t>(f.Peek(PcieCapOf(f) + sim::pcie::LinkControl, 16));
  }

  std::vector<sim::Access> Writes() const { return bench::Writes(machine_->trace()); }
  // Accesses (reads and writes) within [begin, end).
  std::vector<sim::Access> AccessesIn(uint32_t begin, uint32_t end) const {
    return bench::AccessesIn(machine_->trace(), begin, end);
  }
  std::vector<sim::Access> AccessesOf(uint8_t bus, uint8_t device, uint8_t function) const {
    return AccessesIn(Cfg(bus, device, function), Cfg(bus, device, function, sim::pci::ExtendedConfigSize));
  }
  std::vector<sim::Access> WritesIn(uint32_t begin, uint32_t end) const {
    return bench::WritesIn(machine_->trace(), begin, end);
  }
  std::vector<sim::Access> WritesTo(uint32_t address) const { return bench::WritesTo(machine_->trace(), address); }
  uint64_t CountIoReads(uint16_t port) const {
    const auto& e = machine_->trace().events();
    return std::count_if(e.begin(), e.end(),
                         [&](const sim::Access& a) { return a.kind == sim::AccessKind::IoRead && a.address == port; });
  }
  uint64_t CountIoReads() const { return machine_->trace().Count(sim::AccessKind::IoRead); }

  // Each PmTimerStall reads the ACPI I/O base once through the bootstrap window.
  static constexpr uint32_t kStallStart = kLpcAcpiBaseRead;
  static bool IsStallStart(const sim::Access& a) {
    return a.kind == sim::AccessKind::MmioRead && a.address == kStallStart;
  }

  sim::PcieDeviceModel& rootPort() { return *rootPort_; }
  sim::PcieDeviceModel* rootPort_ = nullptr;
};

}  // namespace bench

#endif  // TESTS_PCIE_BENCH_H_

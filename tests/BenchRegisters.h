// Where the tests expect the module's accesses to land: the simulated
// board's windows and blocks, where the simulator's capability builders
// place each capability, and the address of each register the tests name.
// Every name comes from the simulator's register declarations (sim::pci,
// sim::pcie, sim::l1ss, ...), never from the module's own constants, so a
// wrong offset in the module shows up as a wrong address here.
#ifndef TESTS_BENCH_REGISTERS_H_
#define TESTS_BENCH_REGISTERS_H_

#include <cstdint>

#include "sim/Capabilities.h"
#include "sim/Gpio.h"
#include "sim/LaptopBoard.h"
#include "sim/Machine.h"
#include "sim/PciFunction.h"
#include "sim/PmTimer.h"
#include "sim/RegisterTable.h"
#include "sim/Sideband.h"

namespace bench {

// --- the board -------------------------------------------------------------

constexpr uint32_t kEcam = 0xE0000000u;             // BoardConfig::pciExpressBase
constexpr uint32_t kBootstrapWindow = 0xF8000000u;  // fixed window, decoded before 0x60 is read
constexpr uint32_t kBlock = 0xFED1C000u;            // BoardConfig::rootComplexBase
constexpr uint32_t kTable = 0x10000000u;            // the published script table, in RAM
constexpr uint16_t kGpioBase = 0x0800;              // BoardConfig::gpioBase, I/O space
constexpr uint8_t kRootPortDevice = 28;

// A function's configuration space (or one register in it) in the window.
// The fields are added, not or-ed: an offset of 0x1000 names the first byte
// after the function, the end of a range.
constexpr uint32_t Cfg(uint8_t bus, uint8_t device, uint8_t function, uint16_t offset = 0) {
  return kEcam + (uint32_t{bus} << sim::ecam::Bus.shift) + (uint32_t{device} << sim::ecam::Device.shift) +
         (uint32_t{function} << sim::ecam::Function.shift) + offset;
}
// The same through the bootstrap window.
constexpr uint32_t Bootstrap(uint8_t bus, uint8_t device, uint8_t function, uint16_t offset = 0) {
  return kBootstrapWindow + (uint32_t{bus} << sim::ecam::Bus.shift) + (uint32_t{device} << sim::ecam::Device.shift) +
         (uint32_t{function} << sim::ecam::Function.shift) + offset;
}

// --- where the capability builders place things ------------------------------

constexpr uint16_t kDownstreamPcieCap = 0x40;  // root and switch downstream ports
constexpr uint16_t kUpstreamPcieCap = 0x70;    // endpoints and switch upstream ports
constexpr uint16_t kAerCap = 0x100;
constexpr uint16_t kVcCap = 0x140;
constexpr uint16_t kLtrCap = 0x180;
constexpr uint16_t kL1ssCap = 0x200;

// Offsets of the PCI Express registers the tests poke and peek: "Port" in a
// downstream port, "Endpoint" on the upstream side (an endpoint or a switch
// upstream port).
constexpr uint16_t kPortDeviceControl = kDownstreamPcieCap + sim::pcie::DeviceControl;
constexpr uint16_t kPortLinkCapabilities = kDownstreamPcieCap + sim::pcie::LinkCapabilities;
constexpr uint16_t kPortLinkControl = kDownstreamPcieCap + sim::pcie::LinkControl;
constexpr uint16_t kPortLinkStatus = kDownstreamPcieCap + sim::pcie::LinkStatus;
constexpr uint16_t kPortSlotCapabilities = kDownstreamPcieCap + sim::pcie::SlotCapabilities;
constexpr uint16_t kPortSlotStatus = kDownstreamPcieCap + sim::pcie::SlotStatus;
constexpr uint16_t kPortDeviceControl2 = kDownstreamPcieCap + sim::pcie::DeviceControl2;
constexpr uint16_t kEndpointDeviceControl = kUpstreamPcieCap + sim::pcie::DeviceControl;
constexpr uint16_t kEndpointDeviceCapabilities = kUpstreamPcieCap + sim::pcie::DeviceCapabilities;
constexpr uint16_t kEndpointLinkCapabilities = kUpstreamPcieCap + sim::pcie::LinkCapabilities;
constexpr uint16_t kEndpointLinkControl = kUpstreamPcieCap + sim::pcie::LinkControl;
constexpr uint16_t kEndpointDeviceControl2 = kUpstreamPcieCap + sim::pcie::DeviceControl2;

// A bridge's bus numbers: primary, secondary, subordinate and the secondary
// latency timer, one 32-bit register.
constexpr uint16_t kBusNumbers = sim::pci::PrimaryBus;
// The chipset-private root-port register the downstream operations use.
constexpr uint16_t kD4 = sim::LaptopBoard::kErrorControl;

// --- expected addresses, by register -------------------------------------------
//
// `function` is the start of a function's configuration space, Cfg(b, d, f).
// PCI Express registers default to a downstream port's capability at 0x40;
// pass kUpstreamPcieCap for an endpoint or a switch upstream port.

constexpr uint32_t VendorId(uint32_t function) { return function + sim::pci::VendorId; }
constexpr uint32_t HeaderType(uint32_t function) { return function + sim::pci::HeaderType; }
constexpr uint32_t CapabilitiesPointer(uint32_t function) { return function + sim::pci::CapabilitiesPointer; }
constexpr uint32_t BusNumbers(uint32_t function) { return function + sim::pci::PrimaryBus; }

constexpr uint32_t PcieRegister(uint32_t function, uint16_t reg, uint16_t cap = kDownstreamPcieCap) {
  return function + cap + reg;
}
constexpr uint32_t DeviceCapabilities(uint32_t function, uint16_t cap = kDownstreamPcieCap) {
  return PcieRegister(function, sim::pcie::DeviceCapabilities, cap);
}
constexpr uint32_t DeviceControl(uint32_t function, uint16_t cap = kDownstreamPcieCap) {
  return PcieRegister(function, sim::pcie::DeviceControl, cap);
}
constexpr uint32_t LinkCapabilities(uint32_t function, uint16_t cap = kDownstreamPcieCap) {
  return PcieRegister(function, sim::pcie::LinkCapabilities, cap);
}
constexpr uint32_t LinkControl(uint32_t function, uint16_t cap = kDownstreamPcieCap) {
  return PcieRegister(function, sim::pcie::LinkControl, cap);
}
constexpr uint32_t LinkStatus(uint32_t function, uint16_t cap = kDownstreamPcieCap) {
  return PcieRegister(function, sim::pcie::LinkStatus, cap);
}
constexpr uint32_t SlotCapabilities(uint32_t function, uint16_t cap = kDownstreamPcieCap) {
  return PcieRegister(function, sim::pcie::SlotCapabilities, cap);
}
constexpr uint32_t SlotStatus(uint32_t function, uint16_t cap = kDownstreamPcieCap) {
  return PcieRegister(function, sim::pcie::SlotStatus, cap);
}
constexpr uint32_t DeviceControl2(uint32_t function, uint16_t cap = kDownstreamPcieCap) {
  return PcieRegister(function, sim::pcie::DeviceControl2, cap);
}

constexpr uint32_t VcResource0Control(uint32_t function) { return function + kVcCap + sim::vc::Resource0Control; }
constexpr uint32_t LtrMaxSnoopLatency(uint32_t function) { return function + kLtrCap + sim::ltr::MaxSnoopLatency; }
constexpr uint32_t LtrMaxNoSnoopLatency(uint32_t function) { return function + kLtrCap + sim::ltr::MaxNoSnoopLatency; }
constexpr uint32_t L1ssCapabilities(uint32_t function) { return function + kL1ssCap + sim::l1ss::Capabilities; }
constexpr uint32_t L1ssControl1(uint32_t function) { return function + kL1ssCap + sim::l1ss::Control1; }
constexpr uint32_t L1ssControl2(uint32_t function) { return function + kL1ssCap + sim::l1ss::Control2; }

// The root port's chipset-private registers.
constexpr uint32_t RootPortErrorControl(uint32_t rootPort) { return rootPort + sim::LaptopBoard::kErrorControl; }
constexpr uint32_t RootPortAspmControl(uint32_t rootPort) { return rootPort + sim::LaptopBoard::kAspmControl; }
constexpr uint32_t RootPortLtrValue(uint32_t rootPort) { return rootPort + sim::LaptopBoard::kLtrValue; }
constexpr uint32_t RootPortLtrControl(uint32_t rootPort) { return rootPort + sim::LaptopBoard::kLtrControl; }
constexpr uint32_t RootPortPmControl(uint32_t rootPort) { return rootPort + sim::LaptopBoard::kPmControl; }

// Host bridge 0:0.0's register holding the window's base (bits 31:26).
constexpr uint16_t kHostBridgeWindowBase = sim::hostbridge::PciExpressWindow;

// Read through the bootstrap window: the LPC bridge, the host bridge's
// window register (read to form every configuration address) and the LPC
// bridge's ACPI I/O base (read by every stall).
constexpr uint32_t kLpcAtBoot = Bootstrap(0, sim::lpcbridge::Device, sim::lpcbridge::Function);
constexpr uint32_t kHostBridgeWindowAtBoot =
    Bootstrap(0, sim::hostbridge::Device, sim::hostbridge::Function, kHostBridgeWindowBase);
constexpr uint32_t kLpcAcpiBaseRead = kLpcAtBoot + sim::lpcbridge::AcpiBase;

// Root port n's clock-request GPIO register: its offset in the GPIO block,
// and its I/O port.
constexpr uint16_t ClockRequestGpio(uint8_t port) {
  return sim::LaptopBoard::kGpioClockRequestBase + sim::LaptopBoard::kGpioClockRequestStride * port;
}
constexpr uint16_t ClockRequestGpioPort(uint8_t port) { return kGpioBase + ClockRequestGpio(port); }

// The chipset register block.
constexpr uint16_t kRootPortFunctionMap = 0x404;  // root port n's function in bits 4n+2..4n
constexpr uint32_t kSidebandAddress = kBlock + sim::SidebandInterface::AddressOffset;
constexpr uint32_t kSidebandData = kBlock + sim::SidebandInterface::DataOffset;
constexpr uint32_t kSidebandCommandStatus = kBlock + sim::SidebandInterface::CommandStatusOffset;
constexpr uint32_t kSidebandRouting = kBlock + sim::SidebandInterface::RoutingOffset;

}  // namespace bench

#endif  // TESTS_BENCH_REGISTERS_H_

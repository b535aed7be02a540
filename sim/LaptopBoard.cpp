#include "sim/LaptopBoard.h"

#include <string>

#include "sim/Capabilities.h"

namespace sim {

namespace {

constexpr uint16_t kChipsetVendor = 0x1C2D;  // neutral vendor IDs for the bench's functions
constexpr uint16_t kSeriesADeviceId = 0x8C4F;
constexpr uint16_t kSeriesBDeviceId = 0x9C43;
constexpr uint16_t kRootPortDeviceIdBase = 0x9C10;
constexpr uint16_t kCardVendor = 0x1C2E;

constexpr uint32_t kClassNetworkOther = 0x028000;
constexpr uint32_t kClassEthernet = 0x020000;
constexpr uint32_t kClassSdHost = 0x080501;
constexpr uint32_t kClassSystemOther = 0x088000;
constexpr uint32_t kClassUsbXhci = 0x0C0330;
constexpr uint32_t kClassSerial = 0x070002;

// The root port's chipset-private registers hold what software writes.
void AddRootPortPrivateRegisters(PciFunction& port) {
  port.DefineRegister(LaptopBoard::kErrorControl, 8, 0, 0xFF);
  port.DefineRegister(LaptopBoard::kAspmControl, 8, 0, 0xFF);
  port.DefineRegister(LaptopBoard::kLtrValue, 32, 0, 0xFFFFFFFFu);
  port.DefineRegister(LaptopBoard::kLtrControl, 32, 0, 0xFFFFFFFFu);
  port.DefineRegister(LaptopBoard::kPmControl, 32, 0, 0xFFFFFFFFu);
}

PcieFunctionConfig RootPortConfig(bool seriesB, bool slotOccupied) {
  PcieFunctionConfig c;
  c.pcie.aspmSupport = 3;
  c.pcie.l0sExitLatency = 1;
  c.pcie.l1ExitLatency = 2;
  c.pcie.clockPowerManagement = true;
  c.pcie.presenceDetect = slotOccupied;
  c.pcie.ltrSupported = true;
  c.pcie.obffSupported = 2;  // WAKE#
  // Series-A ports have no L1 PM Substates.
  c.l1PmSubstates = seriesB;
  c.l1ss.commonModeRestoreTime = 40;
  c.l1ss.tPowerOnScale = 0;
  c.l1ss.tPowerOnValue = 10;  // 20 us
  return c;
}

PcieFunctionConfig EndpointConfig() {
  PcieFunctionConfig c;
  c.pcie.aspmSupport = 3;
  c.pcie.l0sExitLatency = 2;
  c.pcie.l1ExitLatency = 3;
  c.pcie.l0sAcceptableLatency = 3;
  c.pcie.l1AcceptableLatency = 4;
  c.pcie.clockPowerManagement = true;
  return c;
}

}  // namespace

uint8_t LaptopBoard::RootPortFunction(uint8_t index) const {
  return static_cast<uint8_t>(
      chipset::RootPortFunctionField.Of(board.rootPortFunctionMap >> (chipset::RootPortFunctionStride * index)));
}

uint8_t LaptopBoard::SidebandRoute() const { return static_cast<uint8_t>(0xE0 + RootPortFunction(0)); }

void LaptopBoard::SetClockRequestGpio(uint8_t index, uint32_t value) {
  gpio->Set(static_cast<uint16_t>(kGpioClockRequestBase + kGpioClockRequestStride * index), value);
}

std::pair<uint8_t, uint8_t> LaptopTempBuses(uint8_t port) {
  switch (port) {
    case kWirelessPort:
      return {1, 1};
    case kCardReaderPort:
      return {2, 2};
    case kDockPort:
      return {3, 6};  // switch internal bus and the buses below its downstream ports
    case kLegacyPort:
      return {7, 7};
    default:
      return {8, 8};
  }
}

void SetBusNumbers(PciFunction& bridge, uint8_t primary, uint8_t secondary, uint8_t subordinate) {
  const uint32_t kept = bridge.Peek(pci::PrimaryBus, 32) & pci::busnumbers::SecondaryLatencyTimer.Mask();
  bridge.Poke(pci::PrimaryBus, 32,
              kept | pci::busnumbers::Subordinate.Place(subordinate) | pci::busnumbers::Secondary.Place(secondary) |
                  pci::busnumbers::Primary.Place(primary));
}

LaptopBoard MakeLaptopBoard(const LaptopBoardConfig& config) {
  LaptopBoard b;
  b.board.lpcDeviceId = config.lpcDeviceId.value_or(config.seriesB ? kSeriesBDeviceId : kSeriesADeviceId);
  b.board.rootPortFunctionMap = config.rootPortFunctionMap;
  b.machine = MakeBoard(b.board);
  Machine& m = *b.machine;
  b.gpio = m.FindDevice<GpioBlock>();

  for (uint8_t index = 0; index < LaptopBoard::kPopulatedPorts; ++index) {
    auto port = MakeRootPort(LaptopBoard::kRootPortDevice, b.RootPortFunction(index), kChipsetVendor,
                             static_cast<uint16_t>(kRootPortDeviceIdBase + 2 * index),
                             RootPortConfig(config.seriesB, index != kEmptyPort));
    port->name = "root port " + std::to_string(index);
    AddRootPortPrivateRegisters(*port);
    b.rootPorts[index] = &m.AddFunction(nullptr, std::move(port));
  }
  // The root ports share device 28; its function 0 announces the others.
  for (PciFunction* port : b.rootPorts) {
    if (port && port->function() == 0) {
      port->Poke(pci::HeaderType, 8, pci::HeaderMultiFunction | pci::HeaderLayoutBridge);
    }
  }

  // Port 0: wireless card.
  {
    PcieFunctionConfig c = EndpointConfig();
    c.ltrCapability = true;
    c.pcie.obffSupported = 2;
    c.l1PmSubstates = true;
    c.l1ss.commonModeRestoreTime = 60;
    c.l1ss.tPowerOnScale = 1;
    c.l1ss.tPowerOnValue = 6;  // 60 us
    auto f = MakePcieEndpoint(0, 0, kCardVendor, 0x0101, kClassNetworkOther, c);
    f->name = "wireless";
    b.wireless = &m.AddFunction(b.rootPorts[kWirelessPort], std::move(f));
  }

  // Port 1: card reader, two functions.
  for (uint8_t fn = 0; fn < 2; ++fn) {
    auto f = MakePcieEndpoint(0, fn, kCardVendor, static_cast<uint16_t>(0x0201 + fn),
                              fn == 0 ? kClassSdHost : kClassSystemOther, EndpointConfig());
    f->name = "card reader." + std::to_string(fn);
    if (fn == 0) f->Poke(pci::HeaderType, 8, pci::HeaderMultiFunction | pci::HeaderLayoutEndpoint);
    b.cardReader[fn] = &m.AddFunction(b.rootPorts[kCardReaderPort], std::move(f));
  }

  // Port 2: dock switch.
  {
    PcieFunctionConfig up;
    up.pcie.aspmSupport = 3;
    up.pcie.clockPowerManagement = true;
    auto f = MakeSwitchUpstreamPort(0, 0, kCardVendor, 0x0301, up);
    f->name = "switch upstream";
    b.switchUpstream = &m.AddFunction(b.rootPorts[kDockPort], std::move(f));
    for (uint8_t dev = 0; dev < 2; ++dev) {
      PcieFunctionConfig down;
      down.pcie.aspmSupport = 3;
      down.pcie.clockPowerManagement = true;
      down.pcie.slotImplemented = false;
      auto d = MakeSwitchDownstreamPort(dev, 0, kCardVendor, 0x0302, down);
      d->name = "switch downstream " + std::to_string(dev);
      b.switchDownstream[dev] = &m.AddFunction(b.switchUpstream, std::move(d));
    }
    PcieFunctionConfig ethernet = EndpointConfig();
    ethernet.ltrCapability = true;
    auto e = MakePcieEndpoint(0, 0, kCardVendor, 0x0401, kClassEthernet, ethernet);
    e->name = "dock ethernet";
    b.dockEndpoints[0] = &m.AddFunction(b.switchDownstream[0], std::move(e));
    PcieFunctionConfig usb = EndpointConfig();
    usb.pcie.roleBasedErrorReporting = false;
    auto u = MakePcieEndpoint(0, 0, kCardVendor, 0x0402, kClassUsbXhci, usb);
    u->name = "dock usb";
    b.dockEndpoints[1] = &m.AddFunction(b.switchDownstream[1], std::move(u));
  }

  // Port 3: conventional PCI function first, a PCI Express endpoint after it.
  {
    auto f = MakeEndpoint(0, 0, kCardVendor, 0x0501, kClassSerial);
    f->name = "legacy serial";
    f->set_extended_config(false);
    b.legacy = &m.AddFunction(b.rootPorts[kLegacyPort], std::move(f));
    auto n = MakePcieEndpoint(1, 0, kCardVendor, 0x0502, kClassSystemOther, EndpointConfig());
    n->name = "legacy neighbour";
    b.legacyNeighbour = &m.AddFunction(b.rootPorts[kLegacyPort], std::move(n));
  }

  m.sideband().SetTarget(b.SidebandRoute(), LaptopBoard::kSidebandPortPmTarget, config.sidebandPortPmValue);
  return b;
}

std::vector<uint8_t> EncodePortPmPayload(const PortPmPayloadFields& f) {
  std::vector<uint8_t> p{f.rootPortBus, f.rootPortDevice, f.rootPortFunction, 0};
  PutLe32(p, f.aspmSetting);
  p.insert(p.end(), {f.aspmOverrideCount, 0, 0, 0});
  PutLe32(p, f.aspmOverrideTable);
  p.insert(p.end(), {f.tempSecondaryBus, f.tempSubordinateBus, f.ltrOverrideCount, 0});
  PutLe32(p, f.ltrOverrideTable);
  PutLe32(p, f.options);
  PutLe32(p, f.l1SubstatesMode);
  p.insert(p.end(), {f.policyRevision, f.sidebandAdjustEnable, f.sidebandAdjustBits21To20, f.sidebandAdjustBit14});
  PutLe32(p, 0);
  return p;
}

std::vector<uint8_t> EncodePortPmOptions(const PortPmOptionsFields& f) {
  std::vector<uint8_t> p{f.flags, 0};
  PutLe16(p, f.maxSnoopLatency);
  PutLe16(p, f.maxNoSnoopLatency);
  p.insert(p.end(), {f.snoopLatencyMode, f.snoopLatencyScale});
  PutLe16(p, f.snoopLatencyValue);
  p.insert(p.end(), {f.noSnoopLatencyMode, f.noSnoopLatencyScale});
  PutLe16(p, f.noSnoopLatencyValue);
  return p;
}

std::vector<uint8_t> EncodeAspmOverrideTable(const std::vector<AspmOverrideFields>& entries) {
  std::vector<uint8_t> p;
  for (const auto& e : entries) {
    PutLe16(p, e.vendorId);
    PutLe16(p, e.deviceId);
    p.insert(p.end(), {e.revisionId, e.baseClass, e.subClass, 0});
    PutLe16(p, e.aspmOverride);
    PutLe16(p, 0);
    p.insert(p.end(), {e.entryFlags, 0, 0, 0});
    PutLe16(p, e.l1ssCapOffset);
    PutLe16(p, 0);
    PutLe32(p, e.l1ssCapMask);
  }
  return p;
}

std::vector<uint8_t> EncodeLtrOverrideTable(const std::vector<LtrOverrideFields>& entries) {
  std::vector<uint8_t> p;
  for (const auto& e : entries) {
    PutLe16(p, e.vendorId);
    PutLe16(p, e.deviceId);
    p.insert(p.end(), {e.revisionId, 0});
    PutLe16(p, e.snoopLatency);
    PutLe16(p, e.noSnoopLatency);
  }
  return p;
}

}  // namespace sim

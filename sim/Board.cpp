#include "sim/Board.h"

#include "include/ResumeScript.h"
#include "sim/Gpio.h"
#include "sim/PmTimer.h"
#include "sim/RegisterTable.h"

namespace sim {

namespace {
constexpr uint16_t kVendor = 0x1C2D;  // a neutral vendor ID for the bench's own chipset functions
constexpr uint32_t kClassHostBridge = 0x060000;
constexpr uint32_t kClassIsaBridge = 0x060100;
}  // namespace

void PutLe16(std::vector<uint8_t>& bytes, uint16_t value) {
  bytes.push_back(static_cast<uint8_t>(value));
  bytes.push_back(static_cast<uint8_t>(value >> 8));
}

void PutLe32(std::vector<uint8_t>& bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

std::unique_ptr<PciFunction> MakeEndpoint(uint8_t device, uint8_t function, uint16_t vendorId, uint16_t deviceId,
                                          uint32_t classCode) {
  return std::make_unique<PciFunction>(device, function, vendorId, deviceId, classCode, pci::HeaderLayoutEndpoint);
}

std::unique_ptr<PciFunction> MakeBridge(uint8_t device, uint8_t function, uint16_t vendorId, uint16_t deviceId) {
  return std::make_unique<PciFunction>(device, function, vendorId, deviceId, pci::ClassPciBridge,
                                       pci::HeaderLayoutBridge);
}

std::unique_ptr<Machine> MakeBareBoard(const BoardConfig& config) {
  auto machine = std::make_unique<Machine>();
  machine->set_bootstrap_window(config.bootstrapBase, 64u << 20);
  machine->AddRam(config.ramBase, config.ramSize);
  machine->PokeChipset32(chipset::RootPortFunctionMap, config.rootPortFunctionMap);
  // Every board has a running ACPI timer and a GPIO block, both decoded at
  // the bases the LPC bridge holds at the time of each access.
  machine->AddIoDevice(std::make_unique<PmTimer>(*machine));
  machine->AddIoDevice(std::make_unique<GpioBlock>(*machine));
  return machine;
}

std::unique_ptr<PciFunction> MakeHostBridge(const BoardConfig& config) {
  auto host = MakeEndpoint(hostbridge::Device, hostbridge::Function, kVendor, 0x0C04, kClassHostBridge);
  host->name = "host bridge";
  // The window register: base, length and enable are all software's.
  host->DefineRegister(
      hostbridge::PciExpressWindow, 32, config.pciExpressBase | hostbridge::WindowEnable.Mask(),
      hostbridge::WindowBase.Mask() | hostbridge::WindowLength.Mask() | hostbridge::WindowEnable.Mask());
  return host;
}

std::unique_ptr<PciFunction> MakeLpcBridge(const BoardConfig& config) {
  auto lpc = MakeEndpoint(lpcbridge::Device, lpcbridge::Function, kVendor, config.lpcDeviceId, kClassIsaBridge);
  lpc->name = "LPC bridge";
  lpc->Poke(pci::HeaderType, 8, pci::HeaderMultiFunction);
  const uint32_t ioSpace = lpcbridge::IoSpaceIndicator.Mask();
  lpc->DefineRegister(lpcbridge::AcpiBase, 32, config.acpiBase | ioSpace, lpcbridge::IoBaseWritable.Mask());
  lpc->DefineRegister(lpcbridge::GpioBase, 32, config.gpioBase | ioSpace, lpcbridge::IoBaseWritable.Mask());
  lpc->DefineRegister(lpcbridge::RootComplexBase, 32, config.rootComplexBase | lpcbridge::BlockEnable.Mask(),
                      lpcbridge::BlockBase.Mask() | lpcbridge::BlockEnable.Mask());
  return lpc;
}

std::unique_ptr<Machine> MakeBoard(const BoardConfig& config) {
  auto machine = MakeBareBoard(config);
  machine->AddFunction(nullptr, MakeHostBridge(config));
  machine->AddFunction(nullptr, MakeLpcBridge(config));
  return machine;
}

ScriptWriter& ScriptWriter::Raw(uint32_t entryType, const std::vector<uint8_t>& payload) {
  // Room for a usual table's few entries, so that adding them grows nothing.
  constexpr size_t kUsualTableBytes = 256, kUsualEntries = 8;
  if (body_.capacity() == 0) body_.reserve(kUsualTableBytes);
  if (offsets_.capacity() == 0) offsets_.reserve(kUsualEntries);
  offsets_.push_back(ResumeTableHeaderSize + static_cast<uint32_t>(body_.size()));
  PutLe32(body_, entryType);
  PutLe32(body_, 0);  // reserved
  body_.insert(body_.end(), payload.begin(), payload.end());
  return *this;
}

ScriptWriter& ScriptWriter::HdaVerb(uint32_t controllerBase, uint32_t verb) {
  std::vector<uint8_t> p;
  p.reserve(8);
  PutLe32(p, controllerBase);
  PutLe32(p, verb);
  return Raw(ResumeEntryHdaVerb, p);
}

ScriptWriter& ScriptWriter::DownstreamInit(uint8_t bus, uint8_t device, uint8_t function, uint8_t secondaryBus,
                                           uint8_t subordinateBus) {
  return Raw(ResumeEntryDownstreamInit, {bus, device, function, secondaryBus, subordinateBus, 0, 0, 0});
}

ScriptWriter& ScriptWriter::PortPm(const std::vector<uint8_t>& payload40) {
  std::vector<uint8_t> p = payload40;
  p.resize(PortPmPayloadSize, 0);
  return Raw(ResumeEntryPortPm, p);
}

ScriptWriter& ScriptWriter::SidebandRmw(uint32_t registerBlockBase, uint32_t targetAddress, uint32_t andMask,
                                        uint32_t orMask) {
  std::vector<uint8_t> p;
  p.reserve(16);
  PutLe32(p, registerBlockBase);
  PutLe32(p, targetAddress);
  PutLe32(p, andMask);
  PutLe32(p, orMask);
  return Raw(ResumeEntrySidebandRmw, p);
}

uint32_t ScriptWriter::Write(std::optional<uint32_t> nextOffset) {
  const uint32_t size = ResumeTableHeaderSize + static_cast<uint32_t>(body_.size());
  std::vector<uint8_t> image;
  image.reserve(size);
  PutLe32(image, size);
  PutLe32(image, nextOffset.value_or(ResumeTableHeaderSize));
  image.insert(image.end(), body_.begin(), body_.end());
  machine_.PokeRam(table_, image.data(), image.size());
  return size;
}

}  // namespace sim

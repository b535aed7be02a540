// One PCI function's configuration space, modelled as QEMU models it: the
// register contents plus, per byte, which bits software may write
// (read-write), which a write of 1 clears (write-1-to-clear) and which a
// write of 1 triggers without the bit sticking (self-clearing). Devices with
// behaviour (link training, late answers) derive from this and override the
// two access hooks.
#ifndef SIM_PCI_FUNCTION_H_
#define SIM_PCI_FUNCTION_H_

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sim {

// Standard header registers (PCI Local Bus Specification).
namespace pci {
constexpr uint16_t VendorId = 0x00;
constexpr uint16_t DeviceId = 0x02;
constexpr uint16_t Command = 0x04;
constexpr uint16_t Status = 0x06;
constexpr uint16_t ClassRevision = 0x08;
constexpr uint16_t CacheLineSize = 0x0C;
constexpr uint16_t HeaderType = 0x0E;
// The first Base Address register: the header layouts part from here.
constexpr uint16_t BaseAddress0 = 0x10;
constexpr uint16_t CapabilitiesPointer = 0x34;
constexpr uint16_t CardBusCapabilitiesPointer = 0x14;
constexpr uint16_t InterruptLine = 0x3C;
// Capabilities follow the 64-byte header; a pointer below this ends a list.
constexpr uint16_t FirstCapability = 0x40;
// Type 1 (PCI-to-PCI bridge) header.
constexpr uint16_t PrimaryBus = 0x18;
constexpr uint16_t SecondaryBus = 0x19;
constexpr uint16_t SubordinateBus = 0x1A;
constexpr uint16_t SecondaryLatencyTimer = 0x1B;
constexpr uint16_t BridgeControl = 0x3E;

constexpr uint8_t HeaderLayoutMask = 0x7F;
constexpr uint8_t HeaderMultiFunction = 0x80;
constexpr uint8_t HeaderLayoutEndpoint = 0;
constexpr uint8_t HeaderLayoutBridge = 1;
constexpr uint8_t HeaderLayoutCardBus = 2;

// Class code of a PCI-to-PCI bridge (base class 06, sub-class 04).
constexpr uint32_t ClassPciBridge = 0x060400;

constexpr uint16_t ConventionalConfigSize = 0x100;
constexpr uint16_t ExtendedConfigSize = 0x1000;
}  // namespace pci

class PciFunction {
 public:
  PciFunction(uint8_t device, uint8_t function, uint16_t vendorId, uint16_t deviceId, uint32_t classCode,
              uint8_t headerLayout);
  virtual ~PciFunction() = default;

  // Declares a register: its reset value and write behaviour per bit.
  void DefineRegister(uint16_t offset, unsigned widthBits, uint32_t reset, uint32_t readWrite,
                      uint32_t writeOneToClear = 0, uint32_t selfClearing = 0);

  // Host-side view with no side effects and no trace: for building boards
  // and for asserting on register state.
  uint32_t Peek(uint16_t offset, unsigned widthBits) const;
  void Poke(uint16_t offset, unsigned widthBits, uint32_t value);

  // Everything an access can change in the function, kept in the returned
  // call, which puts it back (Machine::SaveResetPoint). Models with state
  // of their own extend it.
  virtual std::function<void()> SaveState() const;

  // Configuration accesses as the module's requests reach the function.
  virtual uint32_t ConfigRead(uint16_t offset, unsigned widthBits);
  virtual void ConfigWrite(uint16_t offset, unsigned widthBits, uint32_t value);

  uint8_t device() const { return device_; }
  uint8_t function() const { return function_; }
  uint8_t HeaderLayout() const { return config_[pci::HeaderType] & pci::HeaderLayoutMask; }
  bool IsBridge() const { return HeaderLayout() == pci::HeaderLayoutBridge; }
  // PCI-to-PCI and CardBus bridges both forward configuration requests for
  // the buses from their secondary (CardBus) bus number to their
  // subordinate bus number, held at the same offsets.
  bool ForwardsConfiguration() const {
    return HeaderLayout() == pci::HeaderLayoutBridge || HeaderLayout() == pci::HeaderLayoutCardBus;
  }
  uint8_t SecondaryBusNumber() const { return config_[pci::SecondaryBus]; }
  uint8_t SubordinateBusNumber() const { return config_[pci::SubordinateBus]; }

  // A conventional PCI function has 256 bytes; its extended space reads all ones.
  void set_extended_config(bool on) { extendedConfig_ = on; }
  bool extended_config() const { return extendedConfig_; }

  std::string name;

  // Functions on this bridge's secondary bus.
  std::vector<std::unique_ptr<PciFunction>> children;
  PciFunction* FindChild(uint8_t device, uint8_t function) const;

 protected:
  // Called for each byte of a write with the self-clearing bits written 1.
  virtual void OnSelfClearingWrite(uint16_t offset, uint8_t bits) {
    (void)offset;
    (void)bits;
  }

  std::array<uint8_t, pci::ExtendedConfigSize> config_{};
  std::array<uint8_t, pci::ExtendedConfigSize> readWrite_{};
  std::array<uint8_t, pci::ExtendedConfigSize> writeOneToClear_{};
  std::array<uint8_t, pci::ExtendedConfigSize> selfClearing_{};

 private:
  uint8_t device_;
  uint8_t function_;
  bool extendedConfig_ = true;
};

}  // namespace sim

#endif  // SIM_PCI_FUNCTION_H_

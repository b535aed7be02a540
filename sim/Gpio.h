// The chipset's GPIO I/O registers: a block of ports at GpioBase, the LPC
// bridge's register 0x48 with bits 1:0 cleared, taken at each access. The
// test sets the 32-bit registers it needs; the others read 0 unless the
// board says what they read (all ones on hardware for unimplemented ports).
#ifndef SIM_GPIO_H_
#define SIM_GPIO_H_

#include <cstdint>
#include <utility>
#include <vector>

#include "sim/Machine.h"

namespace sim {

class GpioBlock : public IoDevice {
 public:
  static constexpr uint16_t kBlockSize = 0x400;

  explicit GpioBlock(const Machine& machine) : machine_(machine) {}

  bool Claims(uint16_t port, uint16_t* offset) const override;
  uint32_t Read(uint16_t offset, unsigned widthBits) override;
  std::function<void()> SaveState() const override {
    return [self = const_cast<GpioBlock*>(this), registers = registers_] { self->registers_ = registers; };
  }

  // The 32-bit register at GpioBase + offset (a multiple of 4).
  void Set(uint16_t offset, uint32_t value);
  uint32_t Get(uint16_t offset) const;
  void set_unlisted_value(uint32_t value) { unlisted_ = value; }

 private:
  const Machine& machine_;
  // (offset, value) in offset order: a reset puts back the saved ones
  // into the same storage, so that setting them again allocates nothing.
  std::vector<std::pair<uint16_t, uint32_t>> registers_;
  uint32_t unlisted_ = 0;
};

}  // namespace sim

#endif  // SIM_GPIO_H_

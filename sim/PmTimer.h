// The ACPI power-management timer: a 32-bit I/O register at ACPI I/O base +
// 8 whose low 24 bits count up at 3.579545 MHz and wrap from 0xFFFFFF to 0.
// The count is derived from the machine's simulated time, so a stall that
// polls it really waits; the ACPI I/O base is taken from the LPC bridge's
// register 0x40 at each access. Faults: a counter that stops, one that leaps
// forward at a chosen read, and (with SetCount) one that starts anywhere,
// near the top for example.
#ifndef SIM_PM_TIMER_H_
#define SIM_PM_TIMER_H_

#include <cstdint>
#include <optional>

#include "sim/Machine.h"

namespace sim {

class PmTimer : public IoDevice {
 public:
  static constexpr uint64_t kFrequencyHz = 3579545;
  static constexpr uint32_t kCounterMask = 0x00FFFFFFu;
  static constexpr uint16_t kTimerOffset = 0x08;

  explicit PmTimer(const Machine& machine) : machine_(machine) {}

  bool Claims(uint16_t port, uint16_t* offset) const override;
  uint32_t Read(uint16_t offset, unsigned widthBits) override;
  std::function<void()> SaveState() const override;

  // The 24-bit count the next read would show at the current time.
  uint32_t Count() const;
  // The counter shows value now and counts on from it.
  void SetCount(uint32_t value);
  // Bits 31:24 of the register, which carry no count.
  void set_upper_bits(uint8_t bits) { upperBits_ = bits; }
  // The counter stops at its present value (or starts again).
  void set_stuck(bool stuck);
  // After `reads` more reads, the counter leaps forward by `ticks` (an
  // access the timer saw late, or a glitch); the leap takes effect for the
  // read that follows those reads.
  void JumpAfterReads(uint32_t reads, uint32_t ticks) { jump_ = Jump{reads, ticks}; }

  uint64_t reads() const { return reads_; }

 private:
  struct Jump {
    uint32_t readsLeft;
    uint32_t ticks;
  };
  uint64_t TicksAt(uint64_t ns) const;

  const Machine& machine_;
  uint32_t offset_ = 0;  // added to the ticks elapsed since time 0
  uint8_t upperBits_ = 0;
  std::optional<uint32_t> stuckAt_;
  std::optional<Jump> jump_;
  uint64_t reads_ = 0;
};

}  // namespace sim

#endif  // SIM_PM_TIMER_H_

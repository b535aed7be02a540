#include "sim/PmTimer.h"

#include "sim/RegisterTable.h"

namespace sim {

uint64_t PmTimer::TicksAt(uint64_t ns) const {
  // The product fits in 64 bits for the first 85 minutes of simulated time;
  // only later does it need the (much slower) 128-bit division.
  constexpr uint64_t kExactIn64Bits = UINT64_MAX / kFrequencyHz;
  if (ns <= kExactIn64Bits) return ns * kFrequencyHz / 1000000000u;
  return static_cast<uint64_t>(static_cast<unsigned __int128>(ns) * kFrequencyHz / 1000000000u);
}

uint32_t PmTimer::Count() const {
  if (stuckAt_) return *stuckAt_;
  return static_cast<uint32_t>(TicksAt(machine_.now_ns()) + offset_) & kCounterMask;
}

void PmTimer::SetCount(uint32_t value) {
  offset_ = (value - static_cast<uint32_t>(TicksAt(machine_.now_ns()))) & kCounterMask;
  if (stuckAt_) stuckAt_ = value & kCounterMask;
}

void PmTimer::set_stuck(bool stuck) {
  if (stuck) {
    stuckAt_ = Count();
  } else if (stuckAt_) {
    const uint32_t value = *stuckAt_;
    stuckAt_.reset();
    SetCount(value);
  }
}

bool PmTimer::Claims(uint16_t port, uint16_t* offset) const {
  const PciFunction* lpc = machine_.LpcBridge();
  if (!lpc) return false;
  const uint16_t acpiBase = static_cast<uint16_t>(lpc->Peek(lpcbridge::AcpiBase, 16) & lpcbridge::IoBaseDecoded.Mask());
  // An ACPI I/O base that was never programmed decodes nothing.
  if (acpiBase == 0) return false;
  const uint16_t timerPort = static_cast<uint16_t>(acpiBase + kTimerOffset);
  if (port < timerPort || port - timerPort >= 4) return false;
  *offset = static_cast<uint16_t>(port - timerPort);
  return true;
}

uint32_t PmTimer::Read(uint16_t offset, unsigned widthBits) {
  ++reads_;
  if (jump_) {
    if (jump_->readsLeft == 0) {
      offset_ = (offset_ + jump_->ticks) & kCounterMask;
      jump_.reset();
    } else {
      --jump_->readsLeft;
    }
  }
  const uint32_t value = (static_cast<uint32_t>(upperBits_) << 24) | Count();
  const uint32_t shifted = value >> (8 * offset);
  return widthBits == 32 ? shifted : shifted & AllOnes(widthBits);
}

std::function<void()> PmTimer::SaveState() const {
  return [self = const_cast<PmTimer*>(this), offset = offset_, upper = upperBits_, stuck = stuckAt_, jump = jump_,
          reads = reads_] {
    self->offset_ = offset;
    self->upperBits_ = upper;
    self->stuckAt_ = stuck;
    self->jump_ = jump;
    self->reads_ = reads;
  };
}

}  // namespace sim

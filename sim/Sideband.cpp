#include "sim/Sideband.h"

namespace sim {

namespace {
constexpr uint16_t kStartBusy = chipset::SidebandStartBusy;
constexpr uint16_t kResultBits = chipset::SidebandResult;
}  // namespace

const SidebandInterface::Binding* SidebandInterface::BindingOf(uint32_t offset) {
  static const Binding kBindings[] = {
      {chipset::SidebandAddress, &SidebandInterface::AddressValue, &SidebandInterface::WriteAddress, nullptr},
      {chipset::SidebandData, &SidebandInterface::DataValue, &SidebandInterface::WriteData, nullptr},
      {chipset::SidebandCommandStatus, &SidebandInterface::CommandStatusValue, &SidebandInterface::WriteCommandStatus,
       &SidebandInterface::Poll},
      {chipset::SidebandRouting, &SidebandInterface::RoutingValue, &SidebandInterface::WriteRouting, nullptr},
  };
  for (const Binding& b : kBindings) {
    if (b.offset == offset) return &b;
  }
  return nullptr;
}

uint32_t SidebandInterface::CommandStatusValue() const {
  return static_cast<uint16_t>((commandStatus_ & ~(kStartBusy | kResultBits)) | (busy_ ? kStartBusy : 0) | result_);
}

// Each look at the busy bit is one poll of a message in progress.
void SidebandInterface::Poll() {
  if (!busy_) return;
  if (busyRemaining_ == 0) {
    Complete();
  } else if (busyRemaining_ != kNever) {
    --busyRemaining_;
  }
}

// Result bits are the interface's own; the start bit only starts.
void SidebandInterface::WriteCommandStatus(uint32_t written) {
  commandStatus_ = static_cast<uint16_t>(written & ~(kStartBusy | kResultBits));
  if ((written & kStartBusy) && !busy_) {
    busy_ = true;
    busyRemaining_ = busyPolls_;
    result_ = 0;
  }
}

uint32_t SidebandInterface::Read(uint32_t offset, unsigned widthBits) {
  const RegisterDesc* reg = RegisterHolding(ChipsetRegisters(), offset);
  const Binding* b = reg ? BindingOf(reg->offset) : nullptr;
  if (!b) return 0;
  if (b->beforeRead) (this->*b->beforeRead)();
  return ExtractBytes((this->*b->value)(), offset - reg->offset, widthBits);
}

void SidebandInterface::Write(uint32_t offset, unsigned widthBits, uint32_t value) {
  const RegisterDesc* reg = RegisterHolding(ChipsetRegisters(), offset);
  const Binding* b = reg ? BindingOf(reg->offset) : nullptr;
  if (!b) return;
  (this->*b->write)(MergeBytes((this->*b->value)(), offset - reg->offset, widthBits, value));
}

void SidebandInterface::SetRegisters(uint32_t address, uint32_t data, uint16_t commandStatus, uint16_t routing) {
  address_ = address;
  data_ = data;
  commandStatus_ = static_cast<uint16_t>(commandStatus & ~(kStartBusy | kResultBits));
  result_ = static_cast<uint8_t>(commandStatus & kResultBits);
  routing_ = routing;
}

void SidebandInterface::Complete() {
  busy_ = false;
  const uint8_t opcode = static_cast<uint8_t>(commandStatus_ >> chipset::SidebandOpcodeShift);
  const uint8_t route = static_cast<uint8_t>(routing_);
  uint8_t result = 0;
  if (!injected_.empty()) {
    result = injected_.front() & kResultBits;
    injected_.pop_front();
  }
  if (auto given = results_.find({route, address_, opcode}); result == 0 && given != results_.end()) {
    result = given->second & kResultBits;
  }
  const auto key = std::make_pair(route, address_);
  auto target = targets_.find(key);
  if (result == 0 && target == targets_.end()) result = unclaimedResult_ & kResultBits;
  if (result == 0 && opcode < 8) {
    const bool write = (opcode & 1) != 0;
    if (target == targets_.end()) {
      // Nothing answers the message: the write goes nowhere, and a read
      // finds no one driving the data lines.
      if (!write) data_ = 0xFFFFFFFFu;
    } else if (write) {
      target->second = data_;
    } else {
      data_ = target->second;
    }
  }
  result_ = result;
  messages_.push_back({opcode, route, address_, data_, result});
}

}  // namespace sim

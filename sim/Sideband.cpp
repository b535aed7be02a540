#include "sim/Sideband.h"

namespace sim {

namespace {
constexpr uint16_t kStartBusy = 0x0001;
constexpr uint16_t kResultBits = 0x0006;

uint32_t Extract(uint32_t registerValue, uint32_t byteOffset, unsigned widthBits) {
  const uint32_t shifted = registerValue >> (8 * byteOffset);
  return widthBits == 32 ? shifted : shifted & ((1u << widthBits) - 1);
}

uint32_t Merge(uint32_t registerValue, uint32_t byteOffset, unsigned widthBits, uint32_t value) {
  const uint32_t mask = (widthBits == 32 ? 0xFFFFFFFFu : (1u << widthBits) - 1) << (8 * byteOffset);
  return (registerValue & ~mask) | ((value << (8 * byteOffset)) & mask);
}
}  // namespace

uint16_t SidebandInterface::CommandStatusValue() const {
  return static_cast<uint16_t>((commandStatus_ & ~(kStartBusy | kResultBits)) | (busy_ ? kStartBusy : 0) |
                               result_);
}

uint32_t SidebandInterface::Read(uint32_t offset, unsigned widthBits) {
  if (offset >= CommandStatusOffset && offset < RoutingOffset) {
    // Each look at the busy bit is one poll of a message in progress.
    if (busy_) {
      if (busyRemaining_ == 0) {
        Complete();
      } else if (busyRemaining_ != kNever) {
        --busyRemaining_;
      }
    }
    return Extract(CommandStatusValue(), offset - CommandStatusOffset, widthBits);
  }
  if (offset >= RoutingOffset) return Extract(routing_, offset - RoutingOffset, widthBits);
  if (offset >= DataOffset) return Extract(data_, offset - DataOffset, widthBits);
  return Extract(address_, offset - AddressOffset, widthBits);
}

void SidebandInterface::Write(uint32_t offset, unsigned widthBits, uint32_t value) {
  if (offset >= CommandStatusOffset && offset < RoutingOffset) {
    const uint32_t written = Merge(CommandStatusValue(), offset - CommandStatusOffset, widthBits, value);
    // Result bits are the interface's own; the start bit only starts.
    commandStatus_ = static_cast<uint16_t>(written & ~(kStartBusy | kResultBits));
    if ((written & kStartBusy) && !busy_) {
      busy_ = true;
      busyRemaining_ = busyPolls_;
      result_ = 0;
    }
    return;
  }
  if (offset >= RoutingOffset) {
    routing_ = static_cast<uint16_t>(Merge(routing_, offset - RoutingOffset, widthBits, value));
  } else if (offset >= DataOffset) {
    data_ = Merge(data_, offset - DataOffset, widthBits, value);
  } else {
    address_ = Merge(address_, offset - AddressOffset, widthBits, value);
  }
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
  const uint8_t opcode = static_cast<uint8_t>(commandStatus_ >> 8);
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

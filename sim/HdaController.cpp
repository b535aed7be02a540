#include "sim/HdaController.h"

namespace sim {

namespace {
uint32_t Extract(uint32_t registerValue, uint32_t byteOffset, unsigned widthBits) {
  const uint32_t shifted = registerValue >> (8 * byteOffset);
  return widthBits == 32 ? shifted : shifted & AllOnes(widthBits);
}

uint32_t Merge(uint32_t registerValue, uint32_t byteOffset, unsigned widthBits, uint32_t value) {
  const uint32_t mask = AllOnes(widthBits) << (8 * byteOffset);
  return (registerValue & ~mask) | ((value << (8 * byteOffset)) & mask);
}

bool Overlaps(uint32_t offset, unsigned widthBits, uint32_t reg, uint32_t regBytes) {
  return offset < reg + regBytes && offset + widthBits / 8 > reg;
}
}  // namespace

void HdaController::StartBusy(uint32_t reads) {
  busy_ = reads != 0;
  busyRemaining_ = reads;
}

uint16_t HdaController::StatusValue() const {
  return static_cast<uint16_t>((busy_ ? ImmediateCommandBusy : 0) | (resultValid_ ? ImmediateResultValid : 0));
}

// Each read of the status register is one look at a command in progress.
void HdaController::PollStatus() {
  if (!busy_) return;
  if (busyRemaining_ == kNever) return;
  if (busyRemaining_ != 0) --busyRemaining_;
  if (busyRemaining_ == 0) {
    busy_ = false;
    resultValid_ = true;
    responseInput_ = response_;
  }
}

uint32_t HdaController::Read(uint32_t offset, unsigned widthBits) {
  if (offset >= ImmediateCommandOutput && offset < ImmediateResponseInput) {
    return Extract(commandOutput_, offset - ImmediateCommandOutput, widthBits);
  }
  if (offset >= ImmediateResponseInput && offset < ImmediateCommandStatus) {
    return Extract(responseInput_, offset - ImmediateResponseInput, widthBits);
  }
  if (offset >= ImmediateCommandStatus && offset < ImmediateCommandStatus + 2) {
    const uint32_t value = Extract(StatusValue(), offset - ImmediateCommandStatus, widthBits);
    if (Overlaps(offset, widthBits, ImmediateCommandStatus, 1)) PollStatus();
    return value;
  }
  return 0;
}

void HdaController::Write(uint32_t offset, unsigned widthBits, uint32_t value) {
  if (offset >= ImmediateCommandOutput && offset < ImmediateResponseInput) {
    commandOutput_ = Merge(commandOutput_, offset - ImmediateCommandOutput, widthBits, value);
    return;
  }
  if (offset >= ImmediateCommandStatus && offset < ImmediateCommandStatus + 2 &&
      Overlaps(offset, widthBits, ImmediateCommandStatus, 1)) {
    const uint16_t written = static_cast<uint16_t>(Merge(StatusValue(), offset - ImmediateCommandStatus, widthBits, value));
    if (written & ImmediateResultValid) resultValid_ = false;  // write 1 to clear
    if ((written & ImmediateCommandBusy) && !busy_) {
      const size_t command = verbs_.size();
      verbs_.push_back(commandOutput_);
      busy_ = true;
      busyRemaining_ = command < busyPerCommand_.size() ? busyPerCommand_[command] : busyReads_;
      if (busyRemaining_ == 0) PollStatus();
    } else if (!(written & ImmediateCommandBusy) && busy_) {
      busy_ = false;
      ++abandoned_;
    }
  }
}

}  // namespace sim

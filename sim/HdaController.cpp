#include "sim/HdaController.h"

namespace sim {

const HdaController::Binding* HdaController::BindingOf(uint32_t offset) {
  static const Binding kBindings[] = {
      {hda::ImmediateCommandOutput, &HdaController::CommandOutputValue, &HdaController::WriteCommandOutput, nullptr},
      {hda::ImmediateResponseInput, &HdaController::ResponseInputValue, nullptr, nullptr},
      {hda::ImmediateCommandStatus, &HdaController::StatusValue, &HdaController::WriteStatus,
       &HdaController::PollStatus},
  };
  for (const Binding& b : kBindings) {
    if (b.offset == offset) return &b;
  }
  return nullptr;
}

void HdaController::StartBusy(uint32_t reads) {
  busy_ = reads != 0;
  busyRemaining_ = reads;
}

uint32_t HdaController::StatusValue() const {
  return (busy_ ? ImmediateCommandBusy : 0u) | (resultValid_ ? ImmediateResultValid : 0u);
}

// Each read of the status register's first byte is one look at a command
// in progress.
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

void HdaController::WriteCommandOutput(uint32_t merged, uint32_t) { commandOutput_ = merged; }

// Only a write that covers Busy and Result Valid acts on them.
void HdaController::WriteStatus(uint32_t written, uint32_t accessMask) {
  if ((accessMask & (ImmediateCommandBusy | ImmediateResultValid)) == 0) return;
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

uint32_t HdaController::Read(uint32_t offset, unsigned widthBits) {
  const RegisterDesc* reg = RegisterHolding(HdaImmediateCommandRegisters(), offset);
  const Binding* b = reg ? BindingOf(reg->offset) : nullptr;
  if (!b) return 0;
  const uint32_t at = offset - reg->offset;
  const uint32_t value = ExtractBytes((this->*b->value)(), at, widthBits);
  if (b->readFirstByte && at == 0) (this->*b->readFirstByte)();
  return value;
}

void HdaController::Write(uint32_t offset, unsigned widthBits, uint32_t value) {
  const RegisterDesc* reg = RegisterHolding(HdaImmediateCommandRegisters(), offset);
  const Binding* b = reg ? BindingOf(reg->offset) : nullptr;
  if (!b || !b->write) return;
  const uint32_t at = offset - reg->offset;
  const uint32_t widthMask = reg->widthBits == 32 ? 0xFFFFFFFFu : (1u << reg->widthBits) - 1;
  (this->*b->write)(MergeBytes((this->*b->value)(), at, widthBits, value) & widthMask, AccessMask(at, widthBits));
}

}  // namespace sim

// The immediate command interface of an HD Audio controller's register
// block (High Definition Audio Specification): Immediate Command Output at
// 0x60, Immediate Response Input at 0x64, Immediate Command Status at 0x68.
// Writing 1 to Immediate Command Busy sends the verb held at 0x60; the
// controller clears Busy after a number of status reads the test chooses
// (or never) and then sets Immediate Result Valid, which a write of 1
// clears. Writing 0 to Busy takes a pending command back. Every verb sent is
// recorded. Other registers of the block read 0 and ignore writes.
#ifndef SIM_HDA_CONTROLLER_H_
#define SIM_HDA_CONTROLLER_H_

#include <cstdint>
#include <limits>
#include <vector>

#include "sim/Machine.h"
#include "sim/RegisterTable.h"

namespace sim {

class HdaController : public MmioDevice {
 public:
  static constexpr uint32_t kNever = std::numeric_limits<uint32_t>::max();
  static constexpr uint32_t kRegisterBlockSize = 0x4000;

  // Offsets and bits as the register table gives them.
  static constexpr uint32_t ImmediateCommandOutput = hda::ImmediateCommandOutput;
  static constexpr uint32_t ImmediateResponseInput = hda::ImmediateResponseInput;
  static constexpr uint32_t ImmediateCommandStatus = hda::ImmediateCommandStatus;
  static constexpr uint16_t ImmediateCommandBusy = hda::ImmediateCommandBusy;
  static constexpr uint16_t ImmediateResultValid = hda::ImmediateResultValid;

  explicit HdaController(uint32_t base) : base_(base) {}

  uint32_t base() const override { return base_; }
  uint32_t size() const override { return kRegisterBlockSize; }
  uint32_t Read(uint32_t offset, unsigned widthBits) override;
  void Write(uint32_t offset, unsigned widthBits, uint32_t value) override;
  std::function<void()> SaveState() const override {
    return [self = const_cast<HdaController*>(this), saved = *this] { *self = saved; };
  }

  // Status reads that still show Busy after each start; kNever: for ever.
  void set_busy_reads(uint32_t reads) { busyReads_ = reads; }
  // Busy reads of the first commands, one per command in the order sent
  // (kNever: that command never completes); later ones take busy_reads.
  void set_busy_reads_per_command(std::vector<uint32_t> reads) { busyPerCommand_ = std::move(reads); }
  // A command already in progress when the module first looks: Busy reads 1
  // for this many status reads (kNever: for ever).
  void StartBusy(uint32_t reads);
  // The codec's answer to every command that completes.
  void set_response(uint32_t response) { response_ = response; }
  // Result Valid left set by an earlier command.
  void set_result_valid(bool on) { resultValid_ = on; }

  bool busy() const { return busy_; }
  bool result_valid() const { return resultValid_; }
  uint32_t command_output() const { return commandOutput_; }
  // Verbs sent (Busy written 1 while idle), in order.
  const std::vector<uint32_t>& verbs() const { return verbs_; }
  // Commands that software took back by writing Busy 0.
  uint32_t abandoned() const { return abandoned_; }

 private:
  // The model's state behind each register of the table: its value, what
  // a write does, and what a read of its first byte does.
  struct Binding {
    uint32_t offset;
    uint32_t (HdaController::*value)() const;
    void (HdaController::*write)(uint32_t merged, uint32_t accessMask);
    void (HdaController::*readFirstByte)();
  };
  static const Binding* BindingOf(uint32_t offset);

  uint32_t CommandOutputValue() const { return commandOutput_; }
  uint32_t ResponseInputValue() const { return responseInput_; }
  uint32_t StatusValue() const;
  void WriteCommandOutput(uint32_t merged, uint32_t accessMask);
  void WriteStatus(uint32_t merged, uint32_t accessMask);
  void PollStatus();

  uint32_t base_;
  uint32_t commandOutput_ = 0;
  uint32_t responseInput_ = 0;
  uint32_t response_ = 0;
  bool busy_ = false;
  bool resultValid_ = false;
  uint32_t busyRemaining_ = 0;
  uint32_t busyReads_ = 0;
  uint32_t abandoned_ = 0;
  std::vector<uint32_t> verbs_;
  std::vector<uint32_t> busyPerCommand_;
};

}  // namespace sim

#endif  // SIM_HDA_CONTROLLER_H_

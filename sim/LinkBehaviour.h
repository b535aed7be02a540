// PCI Express functions with the behaviour a hierarchy bring-up meets after
// resume: a device that does not answer configuration requests for a while
// (or ever), and a downstream port whose Retrain Link starts a link training
// that lasts a chosen number of Link Status reads (or never ends). Registers
// are those of sim/Capabilities.h; only the behaviour is added here.
#ifndef SIM_LINK_BEHAVIOUR_H_
#define SIM_LINK_BEHAVIOUR_H_

#include <cstdint>
#include <memory>
#include <optional>

#include "sim/Capabilities.h"
#include "sim/PciFunction.h"

namespace sim {

class PcieDeviceModel : public PciFunction {
 public:
  using PciFunction::PciFunction;

  // The function reads all ones and drops writes until its Vendor ID has
  // been read `polls` times; the next read answers. Empty: it never answers.
  void AnswerAfterPolls(std::optional<uint32_t> polls);
  bool answering() const { return !neverAnswers_ && silentPollsLeft_ == 0; }
  // Reads of the Vendor ID so far, answered or not.
  uint64_t vendor_id_reads() const { return vendorIdReads_; }

  // A write of 1 to Retrain Link sets Link Training in Link Status; the
  // first `reads` reads of Link Status see it set, the next one sees it
  // clear. Empty: it stays set. The default, 0, trains at once.
  void set_training_reads(std::optional<uint32_t> reads) { trainingReads_ = reads; }
  uint32_t retrains() const { return retrains_; }
  bool training() const { return training_; }
  // Reads of Link Status so far.
  uint64_t link_status_reads() const { return linkStatusReads_; }

  std::function<void()> SaveState() const override;
  uint32_t ConfigRead(uint16_t offset, unsigned widthBits) override;
  void ConfigWrite(uint16_t offset, unsigned widthBits, uint32_t value) override;

 protected:
  void OnSelfClearingWrite(uint16_t offset, uint8_t bits) override;

 private:
  // Offset of the PCI Express capability, found on the host side; 0 if none.
  uint16_t PcieCapability() const;
  void SetLinkTraining(bool on);

  bool neverAnswers_ = false;
  uint32_t silentPollsLeft_ = 0;  // Vendor ID reads still to go unanswered
  uint64_t vendorIdReads_ = 0;
  std::optional<uint32_t> trainingReads_ = 0;
  std::optional<uint32_t> trainingReadsLeft_;
  bool training_ = false;
  uint32_t retrains_ = 0;
  uint64_t linkStatusReads_ = 0;
};

// A function of the given port type with the typical capability set
// (layout in sim/Capabilities.h) and the behaviour above. Ports (root,
// switch upstream and downstream) get a PCI-to-PCI bridge header and class
// 0x060400; other types a type 0 header and classCode.
std::unique_ptr<PcieDeviceModel> MakePcieModel(PortType type, uint8_t device, uint8_t function,
                                               PcieFunctionConfig config = {}, uint32_t classCode = 0x020000);

// Class codes of the interrupt controllers (base class 0x08, sub-class 0x00).
constexpr uint32_t kClassIoApic = 0x080010;
constexpr uint32_t kClassIoxApic = 0x080020;
constexpr uint32_t kClassLegacyInterruptController = 0x080000;

}  // namespace sim

#endif  // SIM_LINK_BEHAVIOUR_H_

#include "sim/LinkBehaviour.h"

#include "sim/CapabilityList.h"
#include "sim/Machine.h"

namespace sim {

namespace {
constexpr uint16_t kVendor = 0x1C2D;
}  // namespace

void PcieDeviceModel::AnswerAfterPolls(std::optional<uint32_t> polls) {
  neverAnswers_ = !polls.has_value();
  silentPollsLeft_ = polls.value_or(0);
}

uint16_t PcieDeviceModel::PcieCapability() const {
  // The first of the ID in the list the function keeps (FindStandardCapability
  // on the same walk), without a call on every access.
  for (const CapabilityEntry& e : capability_lists().standard) {
    if (e.id == capid::PciExpress) return e.offset;
  }
  return 0;
}

void PcieDeviceModel::SetLinkTraining(bool on) {
  training_ = on;
  const uint16_t cap = PcieCapability();
  if (cap == 0) return;
  const uint16_t status = static_cast<uint16_t>(Peek(cap + pcie::LinkStatus, 16));
  Poke(cap + pcie::LinkStatus, 16,
       on ? status | pcie::linksta::LinkTraining.Mask() : status & ~pcie::linksta::LinkTraining.Mask());
}

uint32_t PcieDeviceModel::ConfigRead(uint16_t offset, unsigned widthBits) {
  const bool vendorId = offset == pci::VendorId;
  if (vendorId) ++vendorIdReads_;
  if (!answering()) {
    if (vendorId && silentPollsLeft_ > 0) --silentPollsLeft_;
    return AllOnes(widthBits);
  }
  // A capability starts at 0x04 at the lowest (a pointer of 0 ends the
  // list), so reads below its Link Status there (Vendor ID polls, most of
  // all) need no search of the list.
  constexpr unsigned kLowestLinkStatus = 0x04 + pcie::LinkStatus;
  if (offset + widthBits / 8 <= kLowestLinkStatus) return PciFunction::ConfigRead(offset, widthBits);
  const unsigned cap = PcieCapability();
  const unsigned status = cap + pcie::LinkStatus;
  const bool linkStatus = cap != 0 && offset <= status && offset + widthBits / 8 > status;
  if (linkStatus) {
    ++linkStatusReads_;
    if (training_ && trainingReadsLeft_) {
      if (*trainingReadsLeft_ == 0) {
        SetLinkTraining(false);
      } else {
        --*trainingReadsLeft_;
      }
    }
  }
  return PciFunction::ConfigRead(offset, widthBits);
}

void PcieDeviceModel::ConfigWrite(uint16_t offset, unsigned widthBits, uint32_t value) {
  if (!answering()) return;
  PciFunction::ConfigWrite(offset, widthBits, value);
}

void PcieDeviceModel::OnSelfClearingWrite(uint16_t offset, uint8_t bits) {
  const uint16_t cap = PcieCapability();
  if (cap == 0 || offset != cap + pcie::LinkControl || (bits & pcie::linkctl::RetrainLink.Mask()) == 0) return;
  ++retrains_;
  trainingReadsLeft_ = trainingReads_;
  SetLinkTraining(true);
}

std::unique_ptr<PcieDeviceModel> MakePcieModel(PortType type, uint8_t device, uint8_t function,
                                               PcieFunctionConfig config, uint32_t classCode) {
  const bool port =
      type == PortType::RootPort || type == PortType::SwitchUpstream || type == PortType::SwitchDownstream;
  auto f = std::make_unique<PcieDeviceModel>(device, function, kVendor, static_cast<uint16_t>(0x1000 + device),
                                             port ? pci::ClassPciBridge : classCode,
                                             port ? pci::HeaderLayoutBridge : pci::HeaderLayoutEndpoint);
  config.pcie.portType = type;
  AddTypicalCapabilities(*f, config);
  return f;
}

std::function<void()> PcieDeviceModel::SaveState() const {
  struct Behaviour {
    bool neverAnswers;
    uint32_t silentPollsLeft;
    uint64_t vendorIdReads;
    std::optional<uint32_t> trainingReads, trainingReadsLeft;
    bool training;
    uint32_t retrains;
    uint64_t linkStatusReads;
  };
  const Behaviour saved{neverAnswers_,      silentPollsLeft_, vendorIdReads_, trainingReads_,
                        trainingReadsLeft_, training_,        retrains_,      linkStatusReads_};
  return [self = const_cast<PcieDeviceModel*>(this), config = PciFunction::SaveState(), saved] {
    config();
    self->neverAnswers_ = saved.neverAnswers;
    self->silentPollsLeft_ = saved.silentPollsLeft;
    self->vendorIdReads_ = saved.vendorIdReads;
    self->trainingReads_ = saved.trainingReads;
    self->trainingReadsLeft_ = saved.trainingReadsLeft;
    self->training_ = saved.training;
    self->retrains_ = saved.retrains;
    self->linkStatusReads_ = saved.linkStatusReads;
  };
}

}  // namespace sim

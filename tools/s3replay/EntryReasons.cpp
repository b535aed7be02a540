#include "tools/s3replay/EntryReasons.h"

#include "include/ResumeScript.h"
#include "sim/Capabilities.h"
#include "tools/s3replay/Diagnostics.h"
#include "tools/s3replay/Replay.h"

namespace replay {

namespace {
// Payload bytes: root port bus, device, function at 0..2 in both entry
// types; the downstream-init secondary bus at 3; the port power-management
// temporary secondary bus at 0x10.
constexpr size_t kRootPortBus = 0, kRootPortDevice = 1, kRootPortFunction = 2;
constexpr size_t kDownstreamSecondaryBus = 3;
constexpr size_t kPortPmTempSecondaryBus = 0x10;

std::string Text(uint8_t bus, uint8_t device, uint8_t function) {
  return FunctionLabel{bus, device, function, ""}.Text();
}

// The module's reads through the bootstrap window that find its way
// before any configuration window is known.
bool BootstrapLookup(const AccessTarget& t) {
  if (!t.bootstrapWindow || t.bus != 0) return false;
  if (t.device == sim::hostbridge::Device && t.function_number == sim::hostbridge::Function) {
    return t.offset == sim::hostbridge::PciExpressWindow;
  }
  return t.device == sim::lpcbridge::Device && t.function_number == sim::lpcbridge::Function &&
         (t.offset == sim::pci::DeviceId || t.offset == sim::lpcbridge::AcpiBase);
}

uint8_t CapabilityOf(const sim::PciFunction* f) { return f ? sim::FindPciExpressCapability(*f).value_or(0) : 0; }

// A device above `device` on the port's secondary bus; unknown (no port
// answered) counts as one, so the walk's early end is never played down.
bool DevicesAfter(const sim::PciFunction* port, uint8_t device) {
  if (!port) return true;
  for (const auto& c : port->children) {
    if (c->device() > device) return true;
  }
  return false;
}
}  // namespace

void EntryWatcher::Begin(uint32_t type, const std::vector<uint8_t>& payload) {
  *this = EntryWatcher();
  type_ = type;
  auto byte = [&](size_t at) -> uint8_t { return at < payload.size() ? payload[at] : 0; };
  root_ = {byte(kRootPortBus), byte(kRootPortDevice), byte(kRootPortFunction)};
  secondaryBus_ = type == ResumeEntryDownstreamInit ? byte(kDownstreamSecondaryBus) : byte(kPortPmTempSecondaryBus);
  // Codec verbs and sideband messages name their register block first.
  blockBase_ = static_cast<uint32_t>(byte(0) | byte(1) << 8 | byte(2) << 16 | static_cast<uint32_t>(byte(3)) << 24);
}

void EntryWatcher::Observe(const sim::Access& a, const AccessTarget& t) {
  if (a.kind != sim::AccessKind::MmioRead && a.kind != sim::AccessKind::MmioWrite) return;
  if (type_ == ResumeEntryHdaVerb || type_ == ResumeEntrySidebandRmw) {
    ++mmioAccesses_;
    const Space expected = type_ == ResumeEntryHdaVerb ? Space::Hda : Space::Chipset;
    if (t.space == expected) ++blockReached_;
    return;
  }
  if (type_ != ResumeEntryDownstreamInit && type_ != ResumeEntryPortPm) return;
  ++mmioAccesses_;
  if (t.space != Space::Config) {
    if (t.space == Space::Unmapped && !firstMiss_) firstMiss_ = a.address;
    return;
  }
  if (!BootstrapLookup(t)) {
    ++configDecoded_;
    if (t.function) ++configReached_;
  }
  if (a.kind != sim::AccessKind::MmioRead) return;
  const Bdf at{t.bus, t.device, t.function_number};
  const bool answered = t.function != nullptr;
  if (at == root_) {
    rootFunction_ = t.function;
    if (t.offset == sim::pci::VendorId && a.width == 16 && !rootVendorId_) rootVendorId_ = Read{a.value, answered};
    if (t.offset == sim::pci::PrimaryBus && a.width == 32 && !rootBusNumbers_) rootBusNumbers_ = a.value;
    const uint16_t slotStatus = type_ == ResumeEntryDownstreamInit
                                    ? sim::rootport::SlotStatus
                                    : static_cast<uint16_t>(CapabilityOf(t.function) + sim::pcie::SlotStatus);
    if (t.offset == slotStatus && a.width == 16 && !slotStatus_ &&
        (type_ == ResumeEntryDownstreamInit || CapabilityOf(t.function))) {
      slotStatus_ = Read{a.value, answered};
    }
    return;
  }
  if (type_ == ResumeEntryDownstreamInit) {
    if (at == Bdf{secondaryBus_, 0, 0} && t.offset == sim::pci::VendorId && a.width == 16) {
      ++childPolls_;
      if (a.value == 0xFFFF) {
        ++childAbsentPolls_;
      } else {
        childAnswered_ = true;
      }
    }
    return;
  }
  if (!walkedFunction_.count(at)) {
    walked_.push_back(at);
    walkedFunction_[at] = t.function;
  }
}

void EntryWatcher::NoteReason(EntryResult& e, std::string text, bool warning) const {
  e.reasons.push_back({std::move(text), warning});
}

// The hardened module refused the entry before its handler ran (or left a
// table over device registers alone): the reasons below, read from the
// handler's accesses, do not apply.
static std::string RefusalReason(uint32_t type, uint32_t blockBase, const std::string& port) {
  switch (type) {
    case ResumeEntryHdaVerb:
      return "refused by the hardened module: " + Hex(blockBase, 8) +
             " is not the BAR of an HD Audio function on bus 0 that decodes it (memory space enabled, on its "
             "16 KiB boundary, clear of the configuration windows and the chipset block), or the table overlaps "
             "device registers";
    case ResumeEntrySidebandRmw:
      return "refused by the hardened module: " + Hex(blockBase, 8) +
             " is not the chipset register block LPC register 0xF0 holds, or the table overlaps device registers";
    default:
      return "refused by the hardened module: " + port +
             " is not a bridge on bus 0, a bus the entry numbers lies outside the window or is routed by "
             "another bridge of bus 0, or the table or a record it reads overlaps device registers";
  }
}

void EntryWatcher::Finish(EntryResult& e) {
  if (e.status == EFI_SECURITY_VIOLATION) {
    const auto [rootBus, rootDevice, rootFn] = root_;
    NoteReason(e, RefusalReason(type_, blockBase_, Text(rootBus, rootDevice, rootFn)), true);
    return;
  }
  if ((type_ == ResumeEntryHdaVerb || type_ == ResumeEntrySidebandRmw) && mmioAccesses_ != 0 && blockReached_ == 0) {
    NoteReason(e,
               type_ == ResumeEntryHdaVerb
                   ? "no HD Audio controller decodes " + Hex(blockBase_, 8) + ": its registers read all ones"
                   : "the register block " + Hex(blockBase_, 8) +
                         " the payload names is not the chipset's (LPC 0xF0): no sideband interface answers there",
               true);
    return;
  }
  if (type_ != ResumeEntryDownstreamInit && type_ != ResumeEntryPortPm) return;
  const auto [rootBus, rootDevice, rootFn] = root_;
  const std::string port = Text(rootBus, rootDevice, rootFn);
  bool notFound = false;

  // The module's configuration addresses decode no window at all: every
  // read returns all ones, so a port power-management handler finds no
  // root port (EFI_NOT_FOUND) and a downstream-init handler none with a
  // PCI Express capability.
  const bool blind = mmioAccesses_ != 0 && configDecoded_ == 0;
  if (blind) {
    notFound = type_ == ResumeEntryPortPm;
    NoteReason(e,
               "no configuration space reached: none of its configuration accesses decodes a window" +
                   (firstMiss_ ? " (the first at " + Hex(*firstMiss_, 8) + ")" : std::string()),
               true);
  }
  if (type_ == ResumeEntryDownstreamInit) {
    if (slotStatus_ && !slotStatus_->answered) {
      NoteReason(e, "empty slot: no function answers at " + port, true);
    } else if (slotStatus_ && (slotStatus_->value & sim::pcie::slotsta::PresenceDetectState.Mask()) == 0) {
      notFound = true;
      std::string text = "presence bit clear: " + Hex(sim::rootport::SlotStatus, 2) + " of " + port + " reads " +
                         Hex(slotStatus_->value, 4);
      const uint8_t cap = CapabilityOf(rootFunction_);
      if (cap != sim::rootport::PciExpressCapability) {
        text += cap ? ", which is not its Slot Status (its PCI Express capability is at " + Hex(cap, 2) + ")"
                    : ", and the function has no PCI Express capability";
      }
      NoteReason(e, text, true);
    }
    if (childPolls_ != 0 && !childAnswered_) {
      notFound = true;
      NoteReason(e,
                 "the device on bus " + Hex(secondaryBus_, 2) + " never answered after " + std::to_string(childPolls_) +
                     " polls (its Vendor ID read all ones each time)",
                 true);
    } else if (childAnswered_ && childAbsentPolls_ != 0) {
      NoteReason(e,
                 "the device on bus " + Hex(secondaryBus_, 2) + " answered after " + std::to_string(childAbsentPolls_) +
                     " polls",
                 false);
    }
  } else {
    if (rootVendorId_ && rootVendorId_->value == 0xFFFF) {
      notFound = true;
      NoteReason(e, "empty slot: no function answers at " + port, true);
    }
    if (slotStatus_ && slotStatus_->answered &&
        (slotStatus_->value & sim::pcie::slotsta::PresenceDetectState.Mask()) == 0) {
      NoteReason(e,
                 "presence bit clear: Slot Status of " + port + " reads " + Hex(slotStatus_->value, 4) +
                     ", so nothing below the port was walked",
                 true);
    }
    // The walk of the port's own secondary bus ends at the first present
    // device whose highest function has no PCI Express capability.
    uint8_t bus = rootBusNumbers_ ? static_cast<uint8_t>(sim::pci::busnumbers::Secondary.Of(*rootBusNumbers_)) : 0;
    if (bus == 0) bus = secondaryBus_;
    for (const Bdf& f : walked_) {
      const auto [b, d, fn] = f;
      const auto* function0 = walkedFunction_.at(f);
      if (b != bus || fn != 0 || !function0) continue;
      const uint8_t highest = (function0->Peek(sim::pci::HeaderType, 8) & sim::pci::HeaderMultiFunction)
                                  ? static_cast<uint8_t>(sim::ecam::Function.Max())
                                  : 0;
      const auto last = walkedFunction_.find(Bdf{b, d, highest});
      if (last == walkedFunction_.end()) continue;
      const auto* function = last->second;
      if (CapabilityOf(function) != 0) continue;
      notFound = true;
      const std::string where =
          "walk ended at " + Text(b, d, highest) + ", " +
          (function ? "a function without a PCI Express capability"
                    : "an absent function of a multi-function device (no PCI Express capability)");
      // Only devices that follow on the bus are left out; after the last
      // one the early end costs nothing but the handler's status.
      if (DevicesAfter(rootFunction_, d)) {
        NoteReason(e, where + ": the devices after it on bus " + Hex(b, 2) + " were left as they were", true);
      } else {
        NoteReason(e, where + ", after the last device on bus " + Hex(b, 2) + ": nothing was left out", false);
      }
      break;
    }
  }
  if (notFound && e.status == EFI_SUCCESS) e.handlerStatus = EFI_NOT_FOUND;
}

}  // namespace replay

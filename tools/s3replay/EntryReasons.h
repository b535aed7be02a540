// Why an entry did what it did, told from what the machine saw: the
// dispatcher reports EFI_SUCCESS for a downstream-init or port
// power-management entry whose handler found nothing to do (EFI_NOT_FOUND),
// so the reason is read back from the accesses the entry made and the
// functions that answered them: an empty slot, a presence bit that reads
// clear, a device that never answered its polls, a walk that ended at a
// function without a PCI Express capability, or no configuration space
// reached at all; a codec verb or sideband message whose register block
// nothing decodes. The watcher sees each access as it happens, so nothing
// has to be kept beyond the entry.
#ifndef TOOLS_S3REPLAY_ENTRY_REASONS_H_
#define TOOLS_S3REPLAY_ENTRY_REASONS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "include/EfiTypes.h"
#include "sim/Trace.h"

namespace sim {
class PciFunction;
}

namespace replay {

struct AccessTarget;
struct EntryResult;

class EntryWatcher {
 public:
  // The entry about to run: its type and its payload as recorded.
  void Begin(uint32_t type, const std::vector<uint8_t>& payload);
  void Observe(const sim::Access& access, const AccessTarget& target);
  // Sets the entry's handler status (when the dispatcher mapped it) and its reasons.
  void Finish(EntryResult& entry);

 private:
  using Bdf = std::tuple<uint8_t, uint8_t, uint8_t>;
  struct Read {
    uint32_t value;
    bool answered;
  };

  void NoteReason(EntryResult& entry, std::string text, bool warning) const;

  uint32_t type_ = 0;
  Bdf root_{};
  uint8_t secondaryBus_ = 0;  // downstream-init: the bus its device is polled on; port-pm: the temporary bus
  uint32_t mmioAccesses_ = 0;
  uint32_t blockBase_ = 0;      // codec verb, sideband message: the block the payload names
  uint32_t blockReached_ = 0;   // ... accesses that reached it
  uint32_t configDecoded_ = 0;  // configuration accesses a window decoded
  uint32_t configReached_ = 0;  // ... and a function answered
  std::optional<uint32_t> firstMiss_;
  const sim::PciFunction* rootFunction_ = nullptr;
  std::optional<Read> rootVendorId_;
  std::optional<Read> slotStatus_;
  std::optional<uint32_t> rootBusNumbers_;
  uint32_t childPolls_ = 0;
  uint32_t childAbsentPolls_ = 0;
  bool childAnswered_ = false;
  // Port power management: functions read during the walk, first read first.
  std::vector<Bdf> walked_;
  std::map<Bdf, const sim::PciFunction*> walkedFunction_;
};

}  // namespace replay

#endif  // TOOLS_S3REPLAY_ENTRY_REASONS_H_

// One simulated S3 resume: the image goes into the board's RAM, the fake PEI
// core publishes "VekInit", and the entry point runs once per entry until
// the cursor is back at the first entry. Each access, with the function it
// reached, goes to a sink as it is made (the tool's reports), or is kept in
// the result (tests); the result always has the counts, per-entry figures
// and the machine's state before and after.
#ifndef TOOLS_S3REPLAY_REPLAY_H_
#define TOOLS_S3REPLAY_REPLAY_H_

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "include/EfiTypes.h"
#include "sim/Snapshot.h"
#include "tools/s3replay/BoardFile.h"
#include "tools/s3replay/MachineView.h"
#include "tools/s3replay/MemoryImage.h"
#include "tools/s3replay/RegisterNames.h"

namespace replay {

enum class Space { Config, Chipset, Sideband, Hda, Io, Recorded, Unmapped };
const char* SpaceName(Space space);

// What an access reached, resolved while the run's bus numbers were in place.
struct AccessTarget {
  Space space = Space::Unmapped;
  const sim::PciFunction* function = nullptr;  // config: the function that answered, if any
  uint8_t bus = 0, device = 0, function_number = 0;
  bool bootstrapWindow = false;
  uint32_t offset = 0;  // config offset, block offset, port, or offset from the table
  std::string region;   // config: register name; chipset/hda/io: register name; recorded: table or record
};

// Why an entry did what it did, in words; a warning when it did not do
// what the script asks (the handler found nothing, or could not look).
struct EntryReason {
  std::string text;
  bool warning = true;
};

struct EntryResult {
  uint32_t index = 0;
  uint32_t offset = 0;  // NextOffset when the entry ran
  uint32_t type = 0;
  std::vector<uint8_t> payload;  // as recorded, before the run
  EFI_STATUS status = EFI_SUCCESS;
  // The handler's own status where the dispatcher reported another one
  // (EFI_NOT_FOUND of a downstream-init or port power-management handler
  // is reported as EFI_SUCCESS).
  std::optional<EFI_STATUS> handlerStatus;
  std::vector<EntryReason> reasons;
  bool Warned() const;
  size_t firstAccess = 0;
  size_t accessCount = 0;
  uint64_t timeNs = 0;
  uint64_t stallNs = 0;
};

struct RegisterChange {
  Space space = Space::Config;
  std::string where;  // "00:1c.0", "chipset", "sideband route 0x00"
  std::string whereName;
  uint32_t offset = 0;  // config/chipset offset or sideband address
  unsigned width = 32;
  std::string name;
  uint32_t before = 0;
  uint32_t after = 0;
  std::vector<FieldChange> fields;
};

// Receives the run as it happens (the tool's text and JSON Lines writers):
// each access with what it reached, and each entry before and after it
// runs. Nothing is kept, so memory does not grow with the accesses.
class ReplaySink {
 public:
  virtual ~ReplaySink() = default;
  // False: the sink needs no accesses (counting only); the run resolves
  // only the register and configuration accesses the entries' reasons are
  // told from.
  virtual bool WantsAccesses() const { return true; }
  // The image is in place and the table header read; nothing has run yet.
  virtual void RunStarted(const struct ReplayResult& result) { (void)result; }
  virtual void EntryStarted(const EntryResult& entry) { (void)entry; }
  // seq: the access's number in the whole run.
  virtual void Accessed(const EntryResult& entry, uint64_t seq, const sim::Access& access, const AccessTarget& target) {
    (void)entry, (void)seq, (void)access, (void)target;
  }
  // The entry has run: its status, counts, handler status and reasons are set.
  virtual void EntryEnded(const EntryResult& entry) { (void)entry; }
};

// A sink that takes nothing: the run keeps its counts and time only.
class CountingSink : public ReplaySink {
 public:
  bool WantsAccesses() const override { return false; }
};

struct ReplayOptions {
  uint32_t maxInvocations = 100000;  // a table that never wraps stops here
  // With a sink: keep the configuration-space writes in the result anyway
  // (the link check follows them), numbered by accessSeqs.
  bool keepConfigWrites = false;
};

struct ReplayResult {
  uint32_t table = 0;
  uint32_t tableSize = 0;
  std::vector<EntryResult> entries;  // kept only when RunReplay has no sink
  uint64_t entriesRun = 0;
  bool wrapped = false;
  std::string stopReason;  // why the run ended when the cursor did not wrap
  uint32_t finalCursor = 0;
  // Every access and its target, kept only when RunReplay has no sink;
  // with a sink and keepConfigWrites, the configuration writes alone, and
  // accessSeqs holds each one's number in the run.
  std::vector<sim::Access> accesses;
  std::vector<AccessTarget> targets;  // one per access
  std::vector<uint64_t> accessSeqs;
  // The number in the run of accesses[k].
  uint64_t SeqOf(size_t k) const { return accessSeqs.empty() ? k : accessSeqs[k]; }
  std::array<uint64_t, sim::AccessKindCount> counts{};
  uint64_t timeNs = 0;
  uint64_t stallNs = 0;
  unsigned errors = 0;
  unsigned warnings = 0;  // entries with a warning reason
  MachineView machine;    // what the module sees, read before the run
  sim::MachineSnapshot before, after;
  std::vector<RegisterChange> changes;
};

// Places the image in RAM (an InputError naming `imageSource` when a byte
// falls outside it) and runs the resume. Without a sink every access is
// kept in the result (tests, small scripts); with one, accesses go to the
// sink as they happen and the result keeps counts only.
ReplayResult RunReplay(Board& board, const MemoryImage& image, uint32_t table, const std::string& imageSource,
                       const ReplayOptions& options = {}, ReplaySink* sink = nullptr);

// A short summary of an entry's payload fields.
std::string SummarisePayload(uint32_t type, const std::vector<uint8_t>& payload);

}  // namespace replay

#endif  // TOOLS_S3REPLAY_REPLAY_H_

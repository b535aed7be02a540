// One simulated S3 resume: the image goes into the board's RAM, the fake PEI
// core publishes "VekInit", and the entry point runs once per entry until
// the cursor is back at the first entry. Everything the run did is kept for
// the reports: per-entry figures, every access with the function it reached,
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

struct ReplayOptions {
  uint32_t maxInvocations = 100000;  // a table that never wraps stops here
};

struct ReplayResult {
  uint32_t table = 0;
  uint32_t tableSize = 0;
  std::vector<EntryResult> entries;
  bool wrapped = false;
  std::string stopReason;  // why the run ended when the cursor did not wrap
  uint32_t finalCursor = 0;
  std::vector<sim::Access> accesses;
  std::vector<AccessTarget> targets;  // one per access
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
// falls outside it) and runs the resume.
ReplayResult RunReplay(Board& board, const MemoryImage& image, uint32_t table, const std::string& imageSource,
                       const ReplayOptions& options = {});

// A short summary of an entry's payload fields.
std::string SummarisePayload(uint32_t type, const std::vector<uint8_t>& payload);

}  // namespace replay

#endif  // TOOLS_S3REPLAY_REPLAY_H_

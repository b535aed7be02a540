#include "tools/s3replay/Replay.h"

#include <cstdio>
#include <optional>
#include <utility>

#include "dispatch/ResumeDispatch.h"
#include "include/ResumeScript.h"
#include "sim/AddressDecoder.h"
#include "sim/FakePei.h"
#include "sim/Gpio.h"
#include "sim/PmTimer.h"
#include "sim/RegisterTable.h"
#include "tools/s3replay/Diagnostics.h"
#include "tools/s3replay/EntryReasons.h"
#include "tools/s3replay/RecordLayout.h"

namespace replay {

namespace {
class Resolver {
 public:
  Resolver(const Board& board, const sim::MachineSnapshot& before, uint32_t table, uint32_t tableSize)
      : board_(board), before_(before), table_(table), tableSize_(tableSize) {}

  AccessTarget Resolve(const sim::Access& a) {
    AccessTarget t;
    const sim::Machine& m = *board_.machine;
    switch (a.kind) {
      case sim::AccessKind::IoRead: {
        t.space = Space::Io;
        t.offset = a.address;
        // The bases the LPC bridge holds now, as the devices decode them:
        // read again after any memory-mapped write (which may have been a
        // configuration write to the bridge), else as last read, since a
        // stall reads the timer thousands of times between two writes.
        if (!ioBases_) {
          const sim::PciFunction* lpc = m.LpcBridge();
          const uint32_t ioBase = sim::lpcbridge::IoBaseDecoded.Mask();
          ioBases_ = {lpc ? lpc->Peek(sim::lpcbridge::AcpiBase, 16) & ioBase : 0,
                      lpc ? lpc->Peek(sim::lpcbridge::GpioBase, 16) & ioBase : 0};
        }
        const auto [acpiBase, gpioBase] = *ioBases_;
        if (acpiBase != 0 && a.address == acpiBase + sim::PmTimer::kTimerOffset) {
          t.region = "ACPI PM timer";
        } else if (gpioBase != 0 && a.address >= gpioBase && a.address < gpioBase + sim::GpioBlock::kBlockSize) {
          char buf[32];
          std::snprintf(buf, sizeof buf, "GPIO+0x%03X", a.address - gpioBase);
          t.region = buf;
        } else {
          t.region = "port";
        }
        return t;
      }
      case sim::AccessKind::MemRead:
      case sim::AccessKind::MemWrite:
        t.space = Space::Recorded;
        if (a.address >= table_ && a.address - table_ < std::max<uint32_t>(tableSize_, ResumeTableHeaderSize)) {
          t.offset = a.address - table_;
          t.region = t.offset == ResumeTableNextOffsetOffset  ? "table NextOffset"
                     : t.offset == ResumeTableTableSizeOffset ? "table TableSize"
                                                              : "table";
        } else {
          t.offset = a.address;
          t.region = "record";
        }
        return t;
      case sim::AccessKind::MmioWrite:
        ioBases_.reset();
        break;
      case sim::AccessKind::MmioRead:
        break;
    }
    // What the access reached, in the order the machine routes it.
    const sim::DecodedAddress d = sim::DecodeAddress(m, a.address, a.width);
    t.offset = d.offset;
    switch (d.space) {
      case sim::AddressSpace::Ram:
        t.space = Space::Recorded;
        t.region = "RAM";
        break;
      case sim::AddressSpace::Chipset:
        t.space = Space::Chipset;
        t.region = ChipsetRegisterName(t.offset);
        break;
      case sim::AddressSpace::Device:
        // The memory-mapped devices of a board are its HD Audio controllers.
        t.space = Space::Hda;
        t.region = HdaRegisterName(t.offset);
        break;
      case sim::AddressSpace::Config:
        t.space = Space::Config;
        t.bootstrapWindow = d.config->bootstrap;
        t.bus = d.config->bus;
        t.device = d.config->device;
        t.function_number = d.config->function;
        t.function = d.function;
        t.region = t.function ? MapOf(t.function).NameAt(static_cast<uint16_t>(t.offset)) : "(no function answers)";
        break;
      case sim::AddressSpace::Unmapped:
        t.space = Space::Unmapped;
        t.region = "unmapped";
        break;
    }
    return t;
  }

  const RegisterMap& MapOf(const sim::PciFunction* f) {
    auto it = maps_.find(f);
    if (it != maps_.end()) return *it->second;
    const sim::FunctionSnapshot* s = before_.Find(f);
    sim::FunctionSnapshot empty;
    auto map = std::make_unique<RegisterMap>(s ? *s : empty);
    return *maps_.emplace(f, std::move(map)).first->second;
  }

 private:
  const Board& board_;
  const sim::MachineSnapshot& before_;
  // The ACPI and GPIO I/O bases of the LPC bridge, until the next
  // memory-mapped write (every one is resolved).
  std::optional<std::pair<uint32_t, uint32_t>> ioBases_;
  uint32_t table_;
  uint32_t tableSize_;
  std::map<const sim::PciFunction*, std::unique_ptr<RegisterMap>> maps_;
};

std::vector<RegisterChange> CompareSnapshots(const Board& board, Resolver& resolver, const sim::MachineSnapshot& before,
                                             const sim::MachineSnapshot& after) {
  std::vector<RegisterChange> changes;
  for (size_t i = 0; i < before.functions.size() && i < after.functions.size(); ++i) {
    const auto& b = before.functions[i];
    const auto& a = after.functions[i];
    const RegisterMap& map = resolver.MapOf(b.function);
    const FunctionLabel label = board.LabelOf(b.function);
    uint32_t offset = 0;
    while (offset < b.config.size()) {
      if (b.config[offset] == a.config[offset]) {
        ++offset;
        continue;
      }
      RegisterChange c;
      c.space = Space::Config;
      c.where = label.Text();
      c.whereName = label.name;
      const ConfigRegisterAt reg = LocateConfigRegister(map, offset, label.bus);
      c.offset = reg.offset;
      c.width = reg.width;
      c.name = reg.name;
      c.before = ReadConfigImage(b.config, c.offset, c.width);
      c.after = ReadConfigImage(a.config, c.offset, c.width);
      if (reg.info) c.fields = DecodeFieldChanges(*reg.info, c.before, c.after);
      changes.push_back(c);
      offset = c.offset + c.width / 8;
    }
  }
  for (uint32_t offset = 0; offset + 4 <= before.chipset.size(); offset += 4) {
    const uint32_t b = before.Chipset32(offset), a = after.Chipset32(offset);
    if (a == b) continue;
    RegisterChange c;
    c.space = Space::Chipset;
    c.where = "chipset";
    c.offset = offset;
    c.name = ChipsetRegisterName(offset);
    c.before = b;
    c.after = a;
    changes.push_back(c);
  }
  for (const auto& [key, a] : after.sideband) {
    auto it = before.sideband.find(key);
    const uint32_t b = it == before.sideband.end() ? 0 : it->second;
    if (a == b) continue;
    RegisterChange c;
    c.space = Space::Sideband;
    char buf[40];
    std::snprintf(buf, sizeof buf, "sideband route 0x%02X", key.first);
    c.where = buf;
    c.offset = key.second;
    std::snprintf(buf, sizeof buf, "0x%08X", key.second);
    c.name = buf;
    c.before = b;
    c.after = a;
    changes.push_back(c);
  }
  return changes;
}

std::string Bdf(uint32_t bus, uint32_t device, uint32_t function) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02x:%02x.%x", bus, device, function);
  return buf;
}
}  // namespace

bool EntryResult::Warned() const {
  for (const auto& reason : reasons) {
    if (reason.warning) return true;
  }
  return false;
}

const char* SpaceName(Space space) {
  switch (space) {
    case Space::Config:
      return "config";
    case Space::Chipset:
      return "chipset";
    case Space::Sideband:
      return "sideband";
    case Space::Hda:
      return "hda";
    case Space::Io:
      return "io";
    case Space::Recorded:
      return "recorded";
    case Space::Unmapped:
      return "unmapped";
  }
  return "?";
}

std::string SummarisePayload(uint32_t type, const std::vector<uint8_t>& p) {
  const RecordLayout* layout = PayloadLayout(type);
  if (!layout || p.size() < layout->size) return "no payload";
  auto field = [&](const char* name) { return static_cast<uint32_t>(ReadField(p, *layout->Find(name))); };
  char buf[160];
  switch (type) {
    case ResumeEntryHdaVerb: {
      const uint32_t verb = field("Verb");
      std::snprintf(buf, sizeof buf, "controller 0x%08X verb 0x%08X (codec %u node 0x%02X verb 0x%03X data 0x%02X)",
                    field("ControllerBase"), verb, sim::hda::verb::CodecAddress.Of(verb),
                    sim::hda::verb::NodeId.Of(verb), sim::hda::verb::Verb.Of(verb), sim::hda::verb::Payload.Of(verb));
      break;
    }
    case ResumeEntryDownstreamInit:
      std::snprintf(buf, sizeof buf, "root port %s, buses %u..%u",
                    Bdf(field("RootPortBus"), field("RootPortDevice"), field("RootPortFunction")).c_str(),
                    field("SecondaryBus"), field("SubordinateBus"));
      break;
    case ResumeEntryPortPm: {
      const uint32_t aspm = field("AspmSetting");
      std::snprintf(buf, sizeof buf, "root port %s, ASPM %s, revision %u, L1SS mode %u, options 0x%08X",
                    Bdf(field("RootPortBus"), field("RootPortDevice"), field("RootPortFunction")).c_str(),
                    aspm == 4 ? "automatic" : ("mask " + std::to_string(aspm)).c_str(), field("PolicyRevision"),
                    field("L1SubstatesMode"), field("Options"));
      break;
    }
    case ResumeEntrySidebandRmw:
      std::snprintf(buf, sizeof buf, "target 0x%08X = (value & 0x%08X) | 0x%08X via block 0x%08X",
                    field("TargetAddress"), field("AndMask"), field("OrMask"), field("RegisterBlockBase"));
      break;
    default:
      return "no payload";
  }
  return buf;
}

ReplayResult RunReplay(Board& board, const MemoryImage& image, uint32_t table, const std::string& imageSource,
                       const ReplayOptions& options, ReplaySink* sink) {
  sim::Machine& m = *board.machine;
  for (const auto& segment : image.Segments()) {
    for (size_t i = 0; i < segment.bytes.size(); ++i) {
      const uint32_t address = segment.address + static_cast<uint32_t>(i);
      if (!m.IsRam(address, 1)) {
        throw InputError(imageSource, 0,
                         "byte at " + Hex(address, 8) + " lies outside the RAM of board " +
                             (board.spec.name.empty() ? board.spec.file : board.spec.name));
      }
    }
    m.PokeRam(segment.address, segment.bytes.data(), segment.bytes.size());
  }
  if (!m.IsRam(table, ResumeTableHeaderSize)) {
    throw InputError(imageSource, 0, "the table address " + Hex(table, 8) + " is not in the board's RAM");
  }

  ReplayResult r;
  r.table = table;
  r.tableSize = m.PeekRam32(table + ResumeTableTableSizeOffset);
  r.machine = InspectMachine(board);
  r.before = sim::TakeSnapshot(m);
  Resolver resolver(board, r.before, table, r.tableSize);
  if (sink) sink->RunStarted(r);

  // Each access as it happens: the stall time of its entry (the time up to
  // each ACPI timer read), and its target for the sink or the result.
  const uint32_t timerPort = static_cast<uint32_t>(board.spec.acpiBase + sim::PmTimer::kTimerOffset);
  const bool keep = sink == nullptr;
  const bool toSink = sink && sink->WantsAccesses();
  const bool keepWrites = !keep && options.keepConfigWrites;
  EntryResult* current = nullptr;
  uint64_t previousNs = 0, seq = 0;
  m.trace().Clear();
  m.trace().set_record_events(keep);
  // The reasons of each entry are told from its configuration and register
  // accesses as they happen, so a streamed run keeps none of them.
  EntryWatcher watcher;
  m.trace().set_observer([&](const sim::Access& a) {
    const bool mmio = a.kind == sim::AccessKind::MmioRead || a.kind == sim::AccessKind::MmioWrite;
    if (current) {
      if (a.kind == sim::AccessKind::IoRead && a.address == timerPort) current->stallNs += a.timeNs - previousNs;
      previousNs = a.timeNs;
      ++current->accessCount;
    }
    const bool write = keepWrites && a.kind == sim::AccessKind::MmioWrite;
    // Every memory-mapped write is resolved: the resolver keeps the LPC
    // bridge's I/O bases until one.
    if (keep || toSink || write || (current && mmio) || a.kind == sim::AccessKind::MmioWrite) {
      AccessTarget t = resolver.Resolve(a);
      if (current) watcher.Observe(a, t);
      if (toSink && current) sink->Accessed(*current, seq, a, t);
      if (keep) {
        r.targets.push_back(std::move(t));
      } else if (write && t.space == Space::Config) {
        r.accesses.push_back(a);
        r.targets.push_back(std::move(t));
        r.accessSeqs.push_back(seq);
      }
    }
    ++seq;
  });

  sim::BindMachine(&m);
  sim::FakePei pei;
  pei.bootMode = BOOT_ON_S3_RESUME;
  pei.resumeTableAddress = table;
  CachedResumeTable = 0;  // a freshly loaded module image

  const uint64_t start = m.now_ns();
  for (uint32_t i = 0; i < options.maxInvocations; ++i) {
    EntryResult e;
    e.index = i;
    e.offset = m.PeekRam32(table + ResumeTableNextOffsetOffset);
    const uint32_t entry = table + e.offset;
    e.type = m.PeekRam32(entry + ResumeEntryTypeOffset);
    if (const RecordLayout* layout = PayloadLayout(e.type)) {
      for (uint32_t k = 0; k < layout->size; ++k) e.payload.push_back(m.PeekRam8(entry + ResumeEntryHeaderSize + k));
    }
    e.firstAccess = seq;
    const uint64_t t0 = m.now_ns();
    previousNs = t0;
    current = &e;
    if (sink) sink->EntryStarted(e);
    watcher.Begin(e.type, e.payload);
    e.status = ResumeDispatchEntryPoint(nullptr, pei.services());
    watcher.Finish(e);
    current = nullptr;
    r.warnings += e.Warned();
    e.timeNs = m.now_ns() - t0;
    if (sink) sink->EntryEnded(e);
    r.errors += EfiError(e.status);
    r.stallNs += e.stallNs;
    const uint32_t cursor = m.PeekRam32(table + ResumeTableNextOffsetOffset);
    ++r.entriesRun;
    const uint32_t ranAt = e.offset;
    if (keep) r.entries.push_back(std::move(e));
    if (cursor == ResumeTableHeaderSize) {
      r.wrapped = true;
      break;
    }
    if (cursor == ranAt) {
      r.stopReason = "the cursor did not move (table lookup failed)";
      break;
    }
  }
  if (!r.wrapped && r.stopReason.empty()) {
    r.stopReason = "the cursor did not return to the first entry within " + std::to_string(options.maxInvocations) +
                   " invocations";
  }
  m.trace().set_observer(nullptr);
  sim::BindMachine(nullptr);

  r.finalCursor = m.PeekRam32(table + ResumeTableNextOffsetOffset);
  r.timeNs = m.now_ns() - start;
  if (keep) r.accesses = m.trace().events();
  for (size_t k = 0; k < sim::AccessKindCount; ++k) r.counts[k] = m.trace().Count(static_cast<sim::AccessKind>(k));
  r.after = sim::TakeSnapshot(m);
  r.changes = CompareSnapshots(board, resolver, r.before, r.after);
  return r;
}

}  // namespace replay

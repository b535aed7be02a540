// What a replay shows: the text report for people and JSON Lines for
// scripts and golden files (schema in docs/replay-json.md). Both are
// written as the run happens (ReplaySink), so a run of any length costs
// the same memory; the functions taking a finished ReplayResult write a
// run whose accesses were kept.
#ifndef TOOLS_S3REPLAY_REPORT_H_
#define TOOLS_S3REPLAY_REPORT_H_

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/s3replay/BoardFile.h"
#include "tools/s3replay/Replay.h"

namespace replay {

struct RunContext {
  const Board* board = nullptr;
  std::string scriptSource;
};

// Which accesses the trace shows: by entry index, by function (the
// bus:device.function an access used, or the board's own label of the
// function that answered), by access kind. An empty list accepts all.
struct TraceFilter {
  struct EntryRange {
    uint32_t first, last;
  };
  struct Function {
    uint8_t bus, device, function;
  };
  std::vector<EntryRange> entries;
  std::vector<Function> functions;
  std::vector<sim::AccessKind> kinds;

  bool Empty() const { return entries.empty() && functions.empty() && kinds.empty(); }
  bool AcceptsEntry(uint32_t index) const;
  bool Accepts(const Board& board, const EntryResult& entry, const sim::Access& access,
               const AccessTarget& target) const;
};
// From the command line: entries "3" or "2-5", functions "bb:dd.f" (hex),
// kinds by name (mmio-read, ..., or "read" and "write" for all of either).
// An InputError names the option and the value it cannot read.
TraceFilter ParseTraceFilter(const std::vector<std::string>& entries, const std::vector<std::string>& functions,
                             const std::vector<std::string>& kinds);

struct TextOptions {
  bool trace = false;
  bool collapse = true;  // consecutive reads of one register as one line with a count
  TraceFilter filter;
};

class TextReportWriter : public ReplaySink {
 public:
  TextReportWriter(std::ostream& out, const RunContext& context, TextOptions options);
  bool WantsAccesses() const override { return options_.trace; }
  void RunStarted(const ReplayResult& result) override;
  void EntryStarted(const EntryResult& entry) override;
  void Accessed(const EntryResult& entry, uint64_t seq, const sim::Access& access, const AccessTarget& target) override;
  void EntryEnded(const EntryResult& entry) override;
  // The summary and what changed.
  void Finish(const ReplayResult& result);

 private:
  struct Run {
    sim::Access first;
    AccessTarget target;
    uint64_t count = 0;
    uint32_t lastValue = 0;
    uint64_t lastNs = 0;
    bool shown = false;
  };
  void Flush();

  std::ostream& out_;
  RunContext context_;
  TextOptions options_;
  std::optional<Run> run_;
};

// Access records, the bulk of a run (millions of lines), are written
// straight into a buffer of their own; the other records, a few per entry,
// as JSON documents. Both give the bytes of one compact ordered document.
class JsonLinesWriter : public ReplaySink {
 public:
  JsonLinesWriter(std::ostream& out, const RunContext& context, TraceFilter filter = {});
  ~JsonLinesWriter() override;
  void RunStarted(const ReplayResult& result) override;
  void Accessed(const EntryResult& entry, uint64_t seq, const sim::Access& access, const AccessTarget& target) override;
  void EntryEnded(const EntryResult& entry) override;
  // The changes and the summary.
  void Finish(const ReplayResult& result);

 private:
  void Flush();

  std::ostream& out_;
  RunContext context_;
  TraceFilter filter_;
  // Access records not yet written to out_: buffer_[0, used_).
  std::unique_ptr<char[]> buffer_;
  size_t capacity_ = 0, used_ = 0;
  // The last access's target and its JSON: a poll reads one register
  // again and again, and its records differ in their numbers only.
  std::optional<AccessTarget> lastTarget_;
  std::string lastTargetJson_;
  // A number as the last record wrote it, for the fields that seldom change
  // from one record to the next or count up by small steps (the sequence
  // number; simulated time and values are cheaper written out anew).
  struct Decimal {
    uint64_t value = 0;
    bool valid = false;
    uint8_t length = 0;
    char digits[20];
  };
  Decimal seq_, entry_;
  // The kind, width and address of the last access as JSON, up to its value.
  std::optional<sim::Access> lastAccess_;
  std::string lastAccessJson_;
};

// Passes everything to several sinks (the text report and a JSON file).
class SinkGroup : public ReplaySink {
 public:
  // Which sinks want accesses is asked once: each says so for its whole run.
  explicit SinkGroup(std::vector<ReplaySink*> sinks) : sinks_(std::move(sinks)) {
    for (ReplaySink* s : sinks_) {
      if (s->WantsAccesses()) wanting_.push_back(s);
    }
  }
  bool WantsAccesses() const override;
  void RunStarted(const ReplayResult& result) override;
  void EntryStarted(const EntryResult& entry) override;
  void Accessed(const EntryResult& entry, uint64_t seq, const sim::Access& access, const AccessTarget& target) override;
  void EntryEnded(const EntryResult& entry) override;

 private:
  std::vector<ReplaySink*> sinks_;
  std::vector<ReplaySink*> wanting_;  // of sinks_, those that want accesses
};

// A finished run whose accesses were kept (RunReplay without a sink),
// written as the writers above would have written it.
void ReplayInto(ReplaySink& sink, const ReplayResult& result);
void PrintTextReport(std::ostream& out, const RunContext& context, const ReplayResult& result, bool trace);
void WriteJsonLines(std::ostream& out, const RunContext& context, const ReplayResult& result);

// "12.345 us" from nanoseconds, exact and the same everywhere.
std::string FormatMicroseconds(uint64_t ns);
std::string DescribeTarget(const AccessTarget& target);
// "LPC Device ID 0x3A16, unknown series", as the module reads it.
std::string DescribeChipset(const MachineView& view);

}  // namespace replay

#endif  // TOOLS_S3REPLAY_REPORT_H_

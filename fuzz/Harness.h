// Shared by the fuzz targets: one resume (a run of invocations of the entry
// point on a freshly loaded image, each checked by the invariant checker),
// the addresses a hostile table may carry, and the report of the worst
// invocation seen per entry type.
#ifndef FUZZ_HARNESS_H_
#define FUZZ_HARNESS_H_

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "dispatch/ResumeDispatch.h"
#include "fuzz/Draws.h"
#include "fuzz/Invariants.h"
#include "sim/FakePei.h"
#include "sim/Machine.h"

// AddressSanitizer watches the module, which has no heap: its allocator's
// quarantine (the global one and each thread's), allocation stacks, fill
// of new blocks and leak checks would only slow down the simulator's own
// allocations (a board's functions for each input).
extern "C" const char* __asan_default_options() {
  return "detect_leaks=0:malloc_context_size=0:quarantine_size_mb=0:thread_local_quarantine_size_kb=0:"
         "max_malloc_fill_size=0:abort_on_error=1";
}

namespace fuzz {

// Any 32-bit address except the low area that only a zero base reaches:
// either 0 itself or at least kZeroPageEnd.
inline uint32_t WildAddress(Draws& in) {
  uint32_t a = in.ConsumeIntegral<uint32_t>();
  if (a != 0 && a < kZeroPageEnd) a |= kZeroPageEnd;
  return a;
}

// Worst invocation per entry type over the whole run; printed at exit when
// FUZZ_WORST is set in the environment (docs/robustness.md quotes it).
inline std::map<int, InvariantChecker::Worst>& RunWorst() {
  // Never destroyed: the report runs from an exit handler.
  static auto* worst = new std::map<int, InvariantChecker::Worst>;
  return *worst;
}

inline void PrintRunWorst() {
  for (const auto& [type, w] : RunWorst()) {
    std::fprintf(stderr,
                 "worst type %2d: %llu invocations, %llu accesses, %llu stalls, %llu I/O reads, %.3f ms simulated\n",
                 type, static_cast<unsigned long long>(w.invocations), static_cast<unsigned long long>(w.accesses),
                 static_cast<unsigned long long>(w.stalls), static_cast<unsigned long long>(w.ioReads),
                 static_cast<double>(w.timeNs) / 1e6);
  }
}

inline void RegisterWorstReport() {
  static bool registered = false;
  if (registered || !std::getenv("FUZZ_WORST")) return;
  registered = true;
  std::atexit(PrintRunWorst);
}

// Wall time of every input run, as a histogram (0.1 us steps up to 1 ms,
// 10 us steps up to 1 s, then one bucket), printed at exit as one line that
// `make fuzz` (scripts/fuzz-run.sh) reads: the executions, their median
// time and the rate that median gives, and the mean rate.
class ExecutionStats {
 public:
  static ExecutionStats& Get() {
    static auto* stats = new ExecutionStats;  // never destroyed: read from an exit handler
    return *stats;
  }
  void Add(uint64_t ns) {
    ++count_;
    totalNs_ += ns;
    if (ns < kFineEnd) {
      ++fine_[ns / kFineStep];
    } else if (ns < kCoarseEnd) {
      ++coarse_[(ns - kFineEnd) / kCoarseStep];
    } else {
      ++beyond_;
    }
  }
  uint64_t MedianNs() const {
    uint64_t seen = 0;
    const uint64_t half = (count_ + 1) / 2;
    for (size_t i = 0; i < fine_.size(); ++i) {
      if ((seen += fine_[i]) >= half) return (i + 1) * kFineStep;
    }
    for (size_t i = 0; i < coarse_.size(); ++i) {
      if ((seen += coarse_[i]) >= half) return kFineEnd + (i + 1) * kCoarseStep;
    }
    return kCoarseEnd;
  }
  void Print() const {
    if (count_ == 0) return;
    const uint64_t median = MedianNs();
    std::fprintf(
        stderr,
        "fuzz-stats: %llu executions, %.3f s in the target, median input %.1f us (%.0f execs/s), mean %.0f execs/s\n",
        static_cast<unsigned long long>(count_), static_cast<double>(totalNs_) / 1e9, static_cast<double>(median) / 1e3,
        1e9 / static_cast<double>(median),
        static_cast<double>(count_) * 1e9 / static_cast<double>(std::max<uint64_t>(totalNs_, 1)));
  }

 private:
  static constexpr uint64_t kFineStep = 100, kFineEnd = 1000000;
  static constexpr uint64_t kCoarseStep = 10000, kCoarseEnd = 1000000000;
  ExecutionStats() : fine_(kFineEnd / kFineStep), coarse_((kCoarseEnd - kFineEnd) / kCoarseStep) {
    std::atexit([] { Get().Print(); });
  }
  std::vector<uint64_t> fine_, coarse_;
  uint64_t beyond_ = 0, count_ = 0, totalNs_ = 0;
};

// Runs one input through `run` and adds its wall time to the statistics.
template <class Run>
int TimedInput(Run run, const uint8_t* data, size_t size) {
  const auto start = std::chrono::steady_clock::now();
  run(data, size);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  ExecutionStats::Get().Add(static_cast<uint64_t>(ns.count()));
  return 0;
}

// Runs `invocations` invocations of the entry point on a freshly loaded
// image whose variable publishes `published`, checking each.
inline void RunResume(sim::Machine& machine, uint32_t published, int invocations) {
  RegisterWorstReport();
  sim::BindMachine(&machine);
  CachedResumeTable = 0;
  sim::FakePei pei;
  pei.resumeTableAddress = published;
  InvariantChecker checker(machine, published);
  for (int i = 0; i < invocations; ++i) {
    checker.Begin();
    (void)ResumeDispatchEntryPoint(nullptr, pei.services());
    checker.End();
  }
  for (const auto& [type, w] : checker.worst()) {
    auto& run = RunWorst()[type];
    run.invocations += w.invocations;
    run.accesses = std::max(run.accesses, w.accesses);
    run.stalls = std::max(run.stalls, w.stalls);
    run.ioReads = std::max(run.ioReads, w.ioReads);
    run.timeNs = std::max(run.timeNs, w.timeNs);
  }
  sim::BindMachine(nullptr);
}

}  // namespace fuzz

#endif  // FUZZ_HARNESS_H_

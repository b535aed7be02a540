// Shared by the fuzz targets: one resume (a run of invocations of the entry
// point on a freshly loaded image, each checked by the invariant checker),
// the addresses a hostile table may carry, and the report of the worst
// invocation seen per entry type.
#ifndef FUZZ_HARNESS_H_
#define FUZZ_HARNESS_H_

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "dispatch/ResumeDispatch.h"
#include "fuzz/Invariants.h"
#include "sim/FakePei.h"
#include "sim/Machine.h"

namespace fuzz {

// Any 32-bit address except the low area that only a zero base reaches:
// either 0 itself or at least kZeroPageEnd.
inline uint32_t WildAddress(FuzzedDataProvider& in) {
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

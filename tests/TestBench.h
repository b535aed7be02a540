// A freshly loaded module image on a simulated board: the board, the fake
// PEI core that publishes the table, and helpers to read back what the
// module did.
#ifndef TESTS_TEST_BENCH_H_
#define TESTS_TEST_BENCH_H_

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "dispatch/ResumeDispatch.h"
#include "include/Hardening.h"
#include "sim/Board.h"
#include "sim/FakePei.h"

// A test that pins the default module's exact accesses through the entry
// point, or what it does with an entry the hardened module refuses, does
// not apply when the suite is built against the hardened module
// (make test HARDENED=1); tests/hardened/ covers that module.
#define SKIP_IN_HARDENED_MODULE() \
  if (HardenedBuild) GTEST_SKIP() << "pins the default module's replay through the entry point"

namespace bench {

constexpr uint32_t kTable = 0x10000000u;

inline sim::Access Read(unsigned width, uint32_t address, uint32_t value) {
  return {sim::AccessKind::MmioRead, static_cast<uint8_t>(width), address, value, 0};
}
inline sim::Access Write(unsigned width, uint32_t address, uint32_t value) {
  return {sim::AccessKind::MmioWrite, static_cast<uint8_t>(width), address, value, 0};
}
inline sim::Access MemRead(uint32_t address, uint32_t value) {
  return {sim::AccessKind::MemRead, 32, address, value, 0};
}

// Accesses of one kind group only (MMIO and I/O), in order.
std::vector<sim::Access> HardwareAccesses(const sim::Trace& trace);

class Bench : public ::testing::Test {
 protected:
  explicit Bench(const sim::BoardConfig& config = {}) : config_(config), machine_(sim::MakeBoard(config)) {
    sim::BindMachine(machine_.get());
    CachedResumeTable = 0;  // a freshly loaded image
    pei_.resumeTableAddress = kTable;
  }
  ~Bench() override { sim::BindMachine(nullptr); }

  EFI_STATUS Invoke() { return ResumeDispatchEntryPoint(nullptr, pei_.services()); }
  uint32_t NextOffset() const { return machine_->PeekRam32(kTable + 4); }
  sim::Machine& machine() { return *machine_; }

  sim::BoardConfig config_;
  std::unique_ptr<sim::Machine> machine_;
  sim::FakePei pei_;
};

}  // namespace bench

#endif  // TESTS_TEST_BENCH_H_

#include "tests/TestBench.h"

namespace bench {

std::vector<sim::Access> HardwareAccesses(const sim::Trace& trace) {
  std::vector<sim::Access> out;
  for (const auto& a : trace.events()) {
    if (a.kind == sim::AccessKind::MmioRead || a.kind == sim::AccessKind::MmioWrite ||
        a.kind == sim::AccessKind::IoRead) {
      out.push_back(a);
    }
  }
  return out;
}

}  // namespace bench

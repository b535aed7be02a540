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

std::vector<sim::Access> Writes(const sim::Trace& trace) {
  std::vector<sim::Access> out;
  for (const auto& a : trace.events()) {
    if (a.kind == sim::AccessKind::MmioWrite) out.push_back(a);
  }
  return out;
}

std::vector<sim::Access> AccessesIn(const sim::Trace& trace, uint32_t begin, uint32_t end) {
  std::vector<sim::Access> out;
  for (const auto& a : trace.events()) {
    if ((a.kind == sim::AccessKind::MmioRead || a.kind == sim::AccessKind::MmioWrite) && a.address >= begin &&
        a.address < end) {
      out.push_back(a);
    }
  }
  return out;
}

std::vector<sim::Access> WritesIn(const sim::Trace& trace, uint32_t begin, uint32_t end) {
  std::vector<sim::Access> out;
  for (const auto& a : Writes(trace)) {
    if (a.address >= begin && a.address < end) out.push_back(a);
  }
  return out;
}

std::vector<sim::Access> WritesTo(const sim::Trace& trace, uint32_t address) {
  std::vector<sim::Access> out;
  for (const auto& a : Writes(trace)) {
    if (a.address == address) out.push_back(a);
  }
  return out;
}

std::vector<sim::Access> WritesToFunction(const sim::Trace& trace, uint32_t function) {
  return WritesIn(trace, function, function + sim::pci::ExtendedConfigSize);
}

bool Touched(const sim::Trace& trace, uint32_t begin, uint32_t end) {
  for (const auto& a : HardwareAccesses(trace)) {
    if (a.address >= begin && a.address < end) return true;
  }
  return false;
}

}  // namespace bench

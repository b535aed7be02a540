#include "sim/Trace.h"

#include <cstdio>

namespace sim {

const char* AccessKindName(AccessKind kind) {
  switch (kind) {
    case AccessKind::MmioRead:
      return "mmio-read";
    case AccessKind::MmioWrite:
      return "mmio-write";
    case AccessKind::IoRead:
      return "io-read";
    case AccessKind::MemRead:
      return "mem-read";
    case AccessKind::MemWrite:
      return "mem-write";
  }
  return "?";
}

void Trace::Clear() {
  events_.clear();
  counts_.fill(0);
}

uint64_t Trace::Total() const {
  uint64_t total = 0;
  for (uint64_t c : counts_) total += c;
  return total;
}

std::string FormatAccess(const Access& access) {
  char buf[96];
  const int digits = access.width / 4;
  std::snprintf(buf, sizeof buf, "%-10s %2u 0x%08X = 0x%0*X", AccessKindName(access.kind), access.width, access.address,
                digits, access.value);
  return buf;
}

}  // namespace sim

#include "tools/s3replay/Diagnostics.h"

#include <cstdio>

namespace replay {

std::string Hex(uint64_t value, int digits) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%0*llX", digits, static_cast<unsigned long long>(value));
  return buf;
}

}  // namespace replay

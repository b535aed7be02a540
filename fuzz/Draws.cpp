// Compiled with the simulator and the checker, without coverage.
#include "fuzz/Draws.h"

namespace fuzz {

template <class T>
T Draws::ConsumeIntegralInRange(T min, T max) {
  return provider_.ConsumeIntegralInRange<T>(min, max);
}

template int Draws::ConsumeIntegralInRange<int>(int, int);
template uint8_t Draws::ConsumeIntegralInRange<uint8_t>(uint8_t, uint8_t);
template uint16_t Draws::ConsumeIntegralInRange<uint16_t>(uint16_t, uint16_t);
template uint32_t Draws::ConsumeIntegralInRange<uint32_t>(uint32_t, uint32_t);
template size_t Draws::ConsumeIntegralInRange<size_t>(size_t, size_t);

std::vector<uint8_t> Draws::ConsumeBytes(size_t count) { return provider_.ConsumeBytes<uint8_t>(count); }

}  // namespace fuzz

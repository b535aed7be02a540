// A harness's reading of its input: the draws of libFuzzer's
// FuzzedDataProvider, the same bytes giving the same values, made by code
// compiled apart from the harness and without coverage. The harness's own
// decisions on the values drawn carry coverage as before; the provider's
// inner loops (how many bytes a draw takes, the bytes left) would add
// traced comparisons to every value drawn, none of them about the module.
#ifndef FUZZ_DRAWS_H_
#define FUZZ_DRAWS_H_

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <vector>

namespace fuzz {

class Draws {
 public:
  Draws(const uint8_t* data, size_t size) : provider_(data, size) {}

  // As FuzzedDataProvider's members of the same names (for int, uint8_t,
  // uint16_t, uint32_t and size_t).
  template <class T>
  T ConsumeIntegralInRange(T min, T max);
  template <class T>
  T ConsumeIntegral() {
    return ConsumeIntegralInRange(std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
  }
  bool ConsumeBool() { return 1 & ConsumeIntegral<uint8_t>(); }
  template <class T>
  T PickValueInArray(std::initializer_list<const T> list) {
    if (list.size() == 0) std::abort();
    return *(list.begin() + ConsumeIntegralInRange<size_t>(0, list.size() - 1));
  }
  std::vector<uint8_t> ConsumeBytes(size_t count);

 private:
  FuzzedDataProvider provider_;
};

}  // namespace fuzz

#endif  // FUZZ_DRAWS_H_

// The simulated machine's record of every access the module makes, in order.
#ifndef SIM_TRACE_H_
#define SIM_TRACE_H_

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim {

enum class AccessKind : uint8_t {
  MmioRead,   // memory-mapped register read (configuration window, chipset block, devices)
  MmioWrite,  // memory-mapped register write
  IoRead,     // I/O port input
  MemRead,    // read of recorded memory (script table and its records)
  MemWrite,   // write of recorded memory (the table's cursor)
};
constexpr size_t AccessKindCount = 5;

const char* AccessKindName(AccessKind kind);

struct Access {
  AccessKind kind;
  uint8_t width;  // bits: 8, 16 or 32
  uint32_t address;
  uint32_t value;
  uint64_t timeNs;  // simulated time when the access was made

  bool operator==(const Access& other) const {
    return kind == other.kind && width == other.width && address == other.address && value == other.value;
  }
};

class Trace {
 public:
  // Inline: every access of the module passes here.
  void Record(const Access& access) {
    counts_[static_cast<size_t>(access.kind)]++;
    if (recordEvents_ && (!filter_ || filter_(access))) events_.push_back(access);
    if (observer_) observer_(access);
  }
  void Clear();

  const std::vector<Access>& events() const { return events_; }
  uint64_t Count(AccessKind kind) const { return counts_[static_cast<size_t>(kind)]; }
  uint64_t Total() const;

  // Long waits (a device that never answers) make millions of accesses;
  // tests that only need the counts switch the event list off.
  void set_record_events(bool on) { recordEvents_ = on; }
  // Keeps only the events the filter accepts (the counts still see every
  // access), so a long wait can be followed at the few addresses that matter.
  void set_event_filter(std::function<bool(const Access&)> filter) { filter_ = std::move(filter); }

  // Called with every access as it is made, before a write reaches its
  // target: the replay tool uses it to see which function an access routed
  // to while temporary bus numbers were in place.
  void set_observer(std::function<void(const Access&)> observer) { observer_ = std::move(observer); }

 private:
  std::vector<Access> events_;
  std::array<uint64_t, AccessKindCount> counts_{};
  bool recordEvents_ = true;
  std::function<bool(const Access&)> filter_;
  std::function<void(const Access&)> observer_;
};

std::string FormatAccess(const Access& access);

}  // namespace sim

#endif  // SIM_TRACE_H_

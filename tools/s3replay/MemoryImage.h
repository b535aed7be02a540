// A sparse picture of physical memory: the bytes of the script table and of
// the records it points to, at their physical addresses.
#ifndef TOOLS_S3REPLAY_MEMORY_IMAGE_H_
#define TOOLS_S3REPLAY_MEMORY_IMAGE_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace replay {

class MemoryImage {
 public:
  struct Segment {
    uint32_t address;
    std::vector<uint8_t> bytes;
  };

  // Stores bytes; false (and nothing stored) when they would change a byte
  // already stored with another value or run past the 4 GiB address space.
  bool Store(uint32_t address, const std::vector<uint8_t>& bytes);
  void Set(uint32_t address, uint8_t value) { bytes_[address] = value; }

  bool Has(uint32_t address, uint32_t size) const;
  uint8_t Read8(uint32_t address) const;  // 0 where nothing is stored
  uint16_t Read16(uint32_t address) const;
  uint32_t Read32(uint32_t address) const;

  // Runs of consecutive addresses, lowest first.
  std::vector<Segment> Segments() const;
  size_t size() const { return bytes_.size(); }
  bool operator==(const MemoryImage& other) const { return bytes_ == other.bytes_; }

  // Where a replay starts: the table's address, when the image carries it.
  std::optional<uint32_t> table;

 private:
  std::map<uint32_t, uint8_t> bytes_;
};

}  // namespace replay

#endif  // TOOLS_S3REPLAY_MEMORY_IMAGE_H_

#include "tools/s3replay/MemoryImage.h"

namespace replay {

bool MemoryImage::Store(uint32_t address, const std::vector<uint8_t>& bytes) {
  if (static_cast<uint64_t>(address) + bytes.size() > 0x100000000ull) return false;
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto it = bytes_.find(address + static_cast<uint32_t>(i));
    if (it != bytes_.end() && it->second != bytes[i]) return false;
  }
  for (size_t i = 0; i < bytes.size(); ++i) bytes_[address + static_cast<uint32_t>(i)] = bytes[i];
  return true;
}

bool MemoryImage::Has(uint32_t address, uint32_t size) const {
  if (static_cast<uint64_t>(address) + size > 0x100000000ull) return false;
  for (uint32_t i = 0; i < size; ++i) {
    if (!bytes_.count(address + i)) return false;
  }
  return true;
}

uint8_t MemoryImage::Read8(uint32_t address) const {
  auto it = bytes_.find(address);
  return it == bytes_.end() ? 0 : it->second;
}

uint16_t MemoryImage::Read16(uint32_t address) const {
  return static_cast<uint16_t>(Read8(address) | Read8(address + 1) << 8);
}

uint32_t MemoryImage::Read32(uint32_t address) const {
  return static_cast<uint32_t>(Read16(address)) | static_cast<uint32_t>(Read16(address + 2)) << 16;
}

std::vector<MemoryImage::Segment> MemoryImage::Segments() const {
  std::vector<Segment> out;
  for (const auto& [address, value] : bytes_) {
    if (out.empty() || static_cast<uint64_t>(out.back().address) + out.back().bytes.size() != address) {
      out.push_back({address, {}});
    }
    out.back().bytes.push_back(value);
  }
  return out;
}

}  // namespace replay

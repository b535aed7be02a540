// The real machines' configuration-space dumps in tests/data/pcidumps, and
// a reading of their bytes that shares no code with the import: what the
// tests compare the imported board against.
#ifndef TESTS_DUMP_FILES_H_
#define TESTS_DUMP_FILES_H_

#include <cstdint>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace dumps {

inline const std::vector<std::string>& AllDumps() {
  static const std::vector<std::string> kFiles = {
      "laptop-2007-cardbus.txt", "laptop-2008.txt",  "laptop-2012-dgpu.txt",
      "desktop-2009-switch.txt", "desktop-2011.txt", "partial-laptop-2017-l1ss.txt",
      "partial-wifi-l1ss.txt",
  };
  return kFiles;
}

inline std::string Load(const std::string& name) {
  std::ifstream in(std::string(RESUME_TEST_DATA_DIR) + "/pcidumps/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct RawFunction {
  uint8_t bus = 0, device = 0, function = 0;
  std::vector<uint8_t> bytes;

  uint8_t U8(unsigned at) const { return at < bytes.size() ? bytes[at] : 0xFF; }
  uint16_t U16(unsigned at) const { return static_cast<uint16_t>(U8(at) | U8(at + 1) << 8); }
  uint32_t U32(unsigned at) const { return U16(at) | static_cast<uint32_t>(U16(at + 2)) << 16; }
};

// Header lines and hex rows only; domain 0000 assumed.
inline std::vector<RawFunction> ReadRaw(const std::string& text) {
  static const std::regex kHeader(R"(^(?:[0-9a-fA-F]{4}:)?([0-9a-fA-F]{2}):([0-9a-fA-F]{2})\.([0-7])\s.*)");
  static const std::regex kRow(R"(^[0-9a-fA-F]{2,3}:((?: [0-9a-fA-F]{2}){16})\s*$)");
  std::vector<RawFunction> out;
  std::istringstream lines(text);
  std::string line;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (std::regex_match(line, m, kHeader)) {
      out.push_back({static_cast<uint8_t>(std::stoul(m[1], nullptr, 16)),
                     static_cast<uint8_t>(std::stoul(m[2], nullptr, 16)),
                     static_cast<uint8_t>(std::stoul(m[3], nullptr, 16)),
                     {}});
    } else if (std::regex_match(line, m, kRow)) {
      std::istringstream hex(m[1].str());
      std::string byte;
      while (hex >> byte) out.back().bytes.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
    }
  }
  return out;
}

inline const RawFunction* FindRaw(const std::vector<RawFunction>& all, uint8_t bus, uint8_t device, uint8_t function) {
  for (const auto& f : all) {
    if (f.bus == bus && f.device == device && f.function == function) return &f;
  }
  return nullptr;
}

// Offset of the first standard capability with `id`, walked as the PCI
// Local Bus Specification lays the list out, ending at 0, at an ID 0xFF
// followed by a non-zero pointer, and after 63 entries.
inline uint8_t WalkStandard(const RawFunction& f, uint8_t id) {
  const bool cardBus = (f.U8(0x0E) & 0x7F) == 2;
  uint8_t pointer = f.U8(cardBus ? 0x14 : 0x34) & 0xFC;
  uint8_t last = 0;
  for (int n = 0; n < 63 && pointer != 0 && last != 0xFF; ++n) {
    last = f.U8(pointer);
    if (last == id) return pointer;
    pointer = f.U8(pointer + 1) & 0xFC;
  }
  return 0;
}

// Whether the function carries a PCI Express capability: only such a
// function has an extended configuration space; any other reads all ones
// there.
inline bool IsPciExpress(const RawFunction& f) { return WalkStandard(f, 0x10) != 0; }

inline uint16_t WalkExtended(const RawFunction& f, uint16_t id) {
  if (!IsPciExpress(f)) return id == 0xFFFF ? 0x100 : 0;
  uint16_t offset = 0x100;
  uint16_t last = 0;
  for (int n = 0; n < 1023 && last != 0xFFFF; ++n) {
    last = offset < f.bytes.size() ? f.U16(offset) : 0;
    if (last == id) return offset;
    const uint16_t next = static_cast<uint16_t>(((offset < f.bytes.size() ? f.U16(offset + 2) : 0) >> 4) & 0xFFC);
    if (next == 0) return 0;
    offset = next;
  }
  return 0;
}

// Every ID in each list, in list order.
inline std::vector<uint8_t> StandardIds(const RawFunction& f) {
  std::vector<uint8_t> ids;
  const bool cardBus = (f.U8(0x0E) & 0x7F) == 2;
  uint8_t pointer = f.U8(cardBus ? 0x14 : 0x34) & 0xFC;
  for (int n = 0; n < 63 && pointer != 0; ++n) {
    ids.push_back(f.U8(pointer));
    pointer = f.U8(pointer + 1) & 0xFC;
  }
  return ids;
}

inline std::vector<uint16_t> ExtendedIds(const RawFunction& f) {
  std::vector<uint16_t> ids;
  if (!IsPciExpress(f) || f.bytes.size() <= 0x100) return ids;
  uint16_t offset = 0x100;
  for (int n = 0; n < 1023 && offset != 0; ++n) {
    ids.push_back(f.U16(offset));
    offset = static_cast<uint16_t>((f.U16(offset + 2) >> 4) & 0xFFC);
  }
  return ids;
}

}  // namespace dumps

#endif  // TESTS_DUMP_FILES_H_

#include "tools/s3replay/HexImage.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "tools/s3replay/Diagnostics.h"

namespace replay {

namespace {
constexpr uint8_t kData = 0x00;
constexpr uint8_t kEndOfFile = 0x01;
constexpr uint8_t kExtendedSegmentAddress = 0x02;
constexpr uint8_t kStartSegmentAddress = 0x03;
constexpr uint8_t kExtendedLinearAddress = 0x04;
constexpr uint8_t kStartLinearAddress = 0x05;
constexpr size_t kBytesPerRecord = 16;

std::string Record(uint8_t type, uint16_t address, const uint8_t* data, size_t size) {
  std::string line = ":";
  char buf[4];
  uint8_t sum = static_cast<uint8_t>(size + (address >> 8) + (address & 0xFF) + type);
  std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned>(size));
  line += buf;
  std::snprintf(buf, sizeof buf, "%02X", address >> 8);
  line += buf;
  std::snprintf(buf, sizeof buf, "%02X", address & 0xFF);
  line += buf;
  std::snprintf(buf, sizeof buf, "%02X", type);
  line += buf;
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(buf, sizeof buf, "%02X", data[i]);
    line += buf;
    sum = static_cast<uint8_t>(sum + data[i]);
  }
  std::snprintf(buf, sizeof buf, "%02X", static_cast<uint8_t>(-sum) & 0xFF);
  return line + buf + "\n";
}

std::string Upper16(uint32_t address) {
  const uint8_t high[2] = {static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16)};
  return Record(kExtendedLinearAddress, 0, high, 2);
}
}  // namespace

std::string WriteHexImage(const MemoryImage& image) {
  std::string out;
  uint32_t upper = 0xFFFFFFFFu;  // no extended linear address given yet
  for (const auto& segment : image.Segments()) {
    size_t i = 0;
    while (i < segment.bytes.size()) {
      const uint32_t address = segment.address + static_cast<uint32_t>(i);
      if ((address >> 16) != upper) {
        upper = address >> 16;
        out += Upper16(address);
      }
      // A record never crosses a 64 KiB boundary.
      const size_t toBoundary = 0x10000u - (address & 0xFFFFu);
      const size_t n = std::min({kBytesPerRecord, segment.bytes.size() - i, toBoundary});
      out += Record(kData, static_cast<uint16_t>(address), &segment.bytes[i], n);
      i += n;
    }
  }
  if (image.table) {
    const uint32_t t = *image.table;
    const uint8_t start[4] = {static_cast<uint8_t>(t >> 24), static_cast<uint8_t>(t >> 16),
                              static_cast<uint8_t>(t >> 8), static_cast<uint8_t>(t)};
    out += Record(kStartLinearAddress, 0, start, 4);
  }
  out += Record(kEndOfFile, 0, nullptr, 0);
  return out;
}

MemoryImage ParseHexImage(const std::string& text, const std::string& file) {
  MemoryImage image;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  uint32_t base = 0;
  bool ended = false;
  auto fail = [&](const std::string& problem) { throw InputError(file, number, problem); };
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (ended) fail("data after the end-of-file record");
    if (line[0] != ':') fail("a HEX record starts with ':'");
    if (line.size() % 2 == 0 || line.size() < 11) fail("record too short or odd number of hex digits");
    std::vector<uint8_t> raw;
    for (size_t i = 1; i < line.size(); i += 2) {
      const std::string pair = line.substr(i, 2);
      if (pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) fail("'" + pair + "' is not hex");
      raw.push_back(static_cast<uint8_t>(std::stoul(pair, nullptr, 16)));
    }
    const size_t count = raw[0];
    if (raw.size() != count + 5) fail("byte count " + std::to_string(count) + " does not match the record length");
    uint8_t sum = 0;
    for (uint8_t b : raw) sum = static_cast<uint8_t>(sum + b);
    if (sum != 0) fail("checksum mismatch");
    const uint16_t offset = static_cast<uint16_t>(raw[1] << 8 | raw[2]);
    const uint8_t type = raw[3];
    const std::vector<uint8_t> data(raw.begin() + 4, raw.end() - 1);
    switch (type) {
      case kData: {
        // Within one record the offset wraps inside its 64 KiB window, as
        // the format defines.
        for (size_t i = 0; i < data.size(); ++i) {
          const uint32_t address = base + static_cast<uint16_t>(offset + i);
          std::vector<uint8_t> one{data[i]};
          if (!image.Store(address, one)) fail("byte at " + Hex(address, 8) + " given twice with different values");
        }
        break;
      }
      case kEndOfFile:
        if (count != 0) fail("end-of-file record with data");
        ended = true;
        break;
      case kExtendedSegmentAddress:
        if (count != 2) fail("extended segment address record needs 2 bytes");
        base = static_cast<uint32_t>(data[0] << 8 | data[1]) << 4;
        break;
      case kStartSegmentAddress:
        if (count != 4) fail("start segment address record needs 4 bytes");
        break;
      case kExtendedLinearAddress:
        if (count != 2) fail("extended linear address record needs 2 bytes");
        base = static_cast<uint32_t>(data[0] << 8 | data[1]) << 16;
        break;
      case kStartLinearAddress:
        if (count != 4) fail("start linear address record needs 4 bytes");
        image.table = static_cast<uint32_t>(data[0]) << 24 | static_cast<uint32_t>(data[1]) << 16 |
                      static_cast<uint32_t>(data[2]) << 8 | data[3];
        break;
      default:
        fail("unknown record type " + Hex(type, 2));
    }
  }
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) throw InputError(file, 0, "the file is empty");
  if (!ended) throw InputError(file, number, "no end-of-file record (:00000001FF): the image is cut short");
  return image;
}

MemoryImage ReadHexImageFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw InputError(path, 0, "cannot open the file");
  std::stringstream text;
  text << in.rdbuf();
  return ParseHexImage(text.str(), path);
}

MemoryImage ReadBinaryFile(const std::string& path, uint32_t loadAddress) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw InputError(path, 0, "cannot open the file");
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) throw InputError(path, 0, "the file is empty");
  MemoryImage image;
  if (!image.Store(loadAddress, bytes)) throw InputError(path, 0, "the file runs past the 4 GiB address space");
  image.table = loadAddress;
  return image;
}

}  // namespace replay

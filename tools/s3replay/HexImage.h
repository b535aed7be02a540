// The hex-record format (.hex), the usual text format of addressed firmware images: data
// records (00) under extended linear address records (04), end of file (01).
// The start linear address record (05) carries the script table's address,
// the value the "VekInit" variable publishes, so an image is self-contained.
#ifndef TOOLS_S3REPLAY_HEX_IMAGE_H_
#define TOOLS_S3REPLAY_HEX_IMAGE_H_

#include <string>

#include "tools/s3replay/MemoryImage.h"

namespace replay {

std::string WriteHexImage(const MemoryImage& image);
// Reads records 00, 01, 02, 04 and 05 (03 is accepted and ignored); any
// malformed line, bad checksum or missing end record is an InputError.
MemoryImage ParseHexImage(const std::string& text, const std::string& file);
MemoryImage ReadHexImageFile(const std::string& path);

// A raw binary file loaded at a given address.
MemoryImage ReadBinaryFile(const std::string& path, uint32_t loadAddress);

}  // namespace replay

#endif  // TOOLS_S3REPLAY_HEX_IMAGE_H_

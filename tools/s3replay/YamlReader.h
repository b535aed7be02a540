// Strict reading of the tool's YAML files: every mapping is read through a
// FieldReader that knows which keys it accepts, checks each value's type and
// range, and names the line of anything it rejects. Unknown keys are errors,
// not silently ignored settings.
#ifndef TOOLS_S3REPLAY_YAML_READER_H_
#define TOOLS_S3REPLAY_YAML_READER_H_

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/s3replay/Diagnostics.h"

namespace replay {

// Parses a whole file; syntax errors become InputErrors with their line.
YAML::Node LoadYamlFile(const std::string& path);
// Parses the text of `file`: a mapping at the top, no key given twice in
// any mapping (the reader would keep one of them silently), and a file
// with no keys at all said to be empty.
YAML::Node ParseYamlDocument(const std::string& text, const std::string& file);

int LineOf(const YAML::Node& node);
// The problem a YAML parse error reports, in words: the library's message,
// or for a document nested deeper than it reads, a message that says so.
std::string YamlSyntaxProblem(const YAML::Exception& e);

class FieldReader {
 public:
  // `what` names the mapping in messages ("board", "entry 3", ...).
  FieldReader(const YAML::Node& node, std::string file, std::string what);

  bool Has(const std::string& key) const;
  YAML::Node Get(const std::string& key);  // marks the key as read; null node when absent
  YAML::Node Require(const std::string& key);

  uint64_t Number(const std::string& key, uint64_t max);  // required
  uint64_t Number(const std::string& key, uint64_t max, uint64_t fallback);
  std::optional<uint64_t> OptionalNumber(const std::string& key, uint64_t max);
  std::string String(const std::string& key);
  std::optional<std::string> OptionalString(const std::string& key);
  bool Bool(const std::string& key, bool fallback);

  // Rejects keys that were never asked for; call after the last field.
  void Finish() const;

  [[noreturn]] void Fail(const YAML::Node& at, const std::string& problem) const;
  const std::string& file() const { return file_; }
  const std::string& what() const { return what_; }
  int line() const { return LineOf(node_); }

 private:
  YAML::Node node_;
  std::string file_;
  std::string what_;
  std::set<std::string> read_;
};

// An unsigned integer scalar: decimal, 0x hex or 0b binary, at most `max`.
uint64_t ParseNumber(const YAML::Node& node, uint64_t max, const std::string& file, const std::string& what);
// Bytes written as hex pairs, spaces allowed between them: "10 42 01 00".
std::vector<uint8_t> ParseHexBytes(const YAML::Node& node, const std::string& file, const std::string& what);
std::vector<YAML::Node> Sequence(const YAML::Node& node, const std::string& file, const std::string& what);

}  // namespace replay

#endif  // TOOLS_S3REPLAY_YAML_READER_H_

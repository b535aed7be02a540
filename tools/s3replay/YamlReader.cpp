#include "tools/s3replay/YamlReader.h"

#include <yaml-cpp/depthguard.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <map>
#include <sstream>

namespace replay {

namespace {
std::string Quote(const std::string& s) { return "'" + s + "'"; }

// Edits (insert, delete, replace a character, ignoring case) between two keys.
size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      const bool same =
          std::tolower(static_cast<unsigned char>(a[i - 1])) == std::tolower(static_cast<unsigned char>(b[j - 1]));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}
}  // namespace

int LineOf(const YAML::Node& node) {
  if (!node.IsDefined()) return 0;
  const YAML::Mark mark = node.Mark();
  return mark.line >= 0 ? mark.line + 1 : 0;
}

YAML::Node LoadYamlFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw InputError(path, 0, "cannot open the file");
  std::stringstream text;
  text << in.rdbuf();
  return ParseYamlDocument(text.str(), path);
}

namespace {
// yaml-cpp keeps both entries of a key given twice, and a lookup finds the
// first; the second would be a setting that silently does nothing.
void RefuseDuplicateKeys(const YAML::Node& node, const std::string& file) {
  if (node.IsSequence()) {
    for (const auto& item : node) RefuseDuplicateKeys(item, file);
    return;
  }
  if (!node.IsMap()) return;
  std::map<std::string, int> seen;
  for (const auto& kv : node) {
    if (kv.first.IsScalar()) {
      const auto [at, inserted] = seen.emplace(kv.first.Scalar(), LineOf(kv.first));
      if (!inserted) {
        throw InputError(file, LineOf(kv.first),
                         "key '" + kv.first.Scalar() + "' is given twice in one mapping (first at line " +
                             std::to_string(at->second) + ")");
      }
    }
    RefuseDuplicateKeys(kv.second, file);
  }
}
}  // namespace

YAML::Node ParseYamlDocument(const std::string& text, const std::string& file) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    throw InputError(file, e.mark.line >= 0 ? e.mark.line + 1 : 0, YamlSyntaxProblem(e));
  }
  if (!root.IsDefined() || root.IsNull()) throw InputError(file, 0, "the file is empty: no keys at all");
  if (!root.IsMap()) throw InputError(file, LineOf(root), "expected a mapping of keys at the top of the file");
  RefuseDuplicateKeys(root, file);
  return root;
}

std::string YamlSyntaxProblem(const YAML::Exception& e) {
  // The YAML library stops at 2000 nested collections (about 240 levels of
  // `below:` in a board) and reports it only as "bad file".
  if (dynamic_cast<const YAML::DeepRecursion*>(&e)) {
    return "the file nests deeper than the YAML reader allows (2000 nested mappings and lists, about 240 levels "
           "of 'below:')";
  }
  return "YAML syntax: " + e.msg;
}

uint64_t ParseNumber(const YAML::Node& node, uint64_t max, const std::string& file, const std::string& what) {
  if (!node.IsScalar()) throw InputError(file, LineOf(node), what + ": expected a number");
  const std::string text = node.Scalar();
  int base = 10;
  size_t start = 0;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    start = 2;
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'b' || text[1] == 'B')) {
    base = 2;
    start = 2;
  }
  uint64_t value = 0;
  const char* first = text.data() + start;
  const char* last = text.data() + text.size();
  const auto [end, ec] = std::from_chars(first, last, value, base);
  if (text.empty() || first == last || ec == std::errc::invalid_argument || end != last) {
    throw InputError(file, LineOf(node), what + ": expected an unsigned number, got " + Quote(text));
  }
  if (ec == std::errc::result_out_of_range || value > max) {
    throw InputError(file, LineOf(node), what + ": " + text + " is out of range (at most " + Hex(max) + ")");
  }
  return value;
}

std::vector<uint8_t> ParseHexBytes(const YAML::Node& node, const std::string& file, const std::string& what) {
  if (!node.IsScalar()) throw InputError(file, LineOf(node), what + ": expected hex bytes such as \"10 42 01 00\"");
  const std::string& text = node.Scalar();
  std::vector<uint8_t> bytes;
  std::string digits;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (digits.size() % 2) throw InputError(file, LineOf(node), what + ": odd number of hex digits in a byte");
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      throw InputError(file, LineOf(node), what + ": " + Quote(std::string(1, c)) + " is not a hex digit");
    }
    digits.push_back(c);
    if (digits.size() == 2) {
      bytes.push_back(static_cast<uint8_t>(std::stoul(digits, nullptr, 16)));
      digits.clear();
    }
  }
  if (!digits.empty()) throw InputError(file, LineOf(node), what + ": odd number of hex digits");
  return bytes;
}

std::vector<YAML::Node> Sequence(const YAML::Node& node, const std::string& file, const std::string& what) {
  std::vector<YAML::Node> items;
  if (!node.IsDefined() || node.IsNull()) return items;
  if (!node.IsSequence()) throw InputError(file, LineOf(node), what + ": expected a list");
  for (const auto& item : node) items.push_back(item);
  return items;
}

FieldReader::FieldReader(const YAML::Node& node, std::string file, std::string what)
    : node_(node), file_(std::move(file)), what_(std::move(what)) {
  if (!node_.IsMap()) throw InputError(file_, LineOf(node_), what_ + ": expected a mapping of keys");
}

void FieldReader::Fail(const YAML::Node& at, const std::string& problem) const {
  const int line = LineOf(at);
  throw InputError(file_, line ? line : LineOf(node_), what_ + ": " + problem);
}

// Lookups go through a const node: yaml-cpp adds a missing key to a
// mutable mapping on lookup, which would then read as an unknown field.
bool FieldReader::Has(const std::string& key) const {
  const YAML::Node& map = node_;
  return map[key].IsDefined();
}

YAML::Node FieldReader::Get(const std::string& key) {
  read_.insert(key);
  const YAML::Node& map = node_;
  return map[key];
}

YAML::Node FieldReader::Require(const std::string& key) {
  YAML::Node n = Get(key);
  if (n.IsDefined() && !n.IsNull()) return n;
  // A key of this mapping that nothing has asked for and that is a slip of
  // the pen away from the missing one is where the user meant to give it.
  for (const auto& kv : node_) {
    if (!kv.first.IsScalar() || read_.count(kv.first.Scalar())) continue;
    const std::string& given = kv.first.Scalar();
    if (EditDistance(given, key) <= std::max<size_t>(1, key.size() / 4)) {
      Fail(kv.first, "missing field " + Quote(key) + ": " + Quote(given) +
                         " looks like a misspelling of it (did you "
                         "mean " +
                         Quote(key) + "?)");
    }
  }
  Fail(node_, "missing field " + Quote(key));
}

uint64_t FieldReader::Number(const std::string& key, uint64_t max) {
  return ParseNumber(Require(key), max, file_, what_ + ": field " + Quote(key));
}

uint64_t FieldReader::Number(const std::string& key, uint64_t max, uint64_t fallback) {
  return OptionalNumber(key, max).value_or(fallback);
}

std::optional<uint64_t> FieldReader::OptionalNumber(const std::string& key, uint64_t max) {
  YAML::Node n = Get(key);
  if (!n.IsDefined() || n.IsNull()) return std::nullopt;
  return ParseNumber(n, max, file_, what_ + ": field " + Quote(key));
}

std::string FieldReader::String(const std::string& key) {
  YAML::Node n = Require(key);
  if (!n.IsScalar()) Fail(n, "field " + Quote(key) + ": expected a word");
  return n.Scalar();
}

std::optional<std::string> FieldReader::OptionalString(const std::string& key) {
  if (!Has(key)) {
    read_.insert(key);
    return std::nullopt;
  }
  return String(key);
}

bool FieldReader::Bool(const std::string& key, bool fallback) {
  YAML::Node n = Get(key);
  if (!n.IsDefined() || n.IsNull()) return fallback;
  const std::string s = n.IsScalar() ? n.Scalar() : "";
  if (s == "true" || s == "yes" || s == "on") return true;
  if (s == "false" || s == "no" || s == "off") return false;
  Fail(n, "field " + Quote(key) + ": expected true or false");
}

void FieldReader::Finish() const {
  for (const auto& kv : node_) {
    const std::string key = kv.first.IsScalar() ? kv.first.Scalar() : "?";
    if (read_.count(key)) continue;
    // The keys asked for are the ones this mapping takes; one a slip of the
    // pen away is what the user meant.
    for (const auto& known : read_) {
      if (Has(known) || EditDistance(key, known) > std::max<size_t>(1, known.size() / 4)) continue;
      Fail(kv.first, "unknown field " + Quote(key) + ": did you mean " + Quote(known) + "?");
    }
    Fail(kv.first, "unknown field " + Quote(key));
  }
}

}  // namespace replay

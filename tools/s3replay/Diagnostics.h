// Errors in the files the tool reads. Every problem names the file, the
// line (when the format has lines) and what is wrong; the tool reports the
// first one and stops before anything has run.
#ifndef TOOLS_S3REPLAY_DIAGNOSTICS_H_
#define TOOLS_S3REPLAY_DIAGNOSTICS_H_

#include <cstdint>
#include <stdexcept>
#include <string>

namespace replay {

class InputError : public std::runtime_error {
 public:
  InputError(std::string file, int line, const std::string& problem)
      : std::runtime_error(Compose(file, line, problem)), file_(std::move(file)), line_(line), problem_(problem) {}

  const std::string& file() const { return file_; }
  int line() const { return line_; }  // 1-based; 0 when no line applies
  const std::string& problem() const { return problem_; }

 private:
  static std::string Compose(const std::string& file, int line, const std::string& problem) {
    return line > 0 ? file + ":" + std::to_string(line) + ": " + problem : file + ": " + problem;
  }
  std::string file_;
  int line_;
  std::string problem_;
};

std::string Hex(uint64_t value, int digits = 0);

}  // namespace replay

#endif  // TOOLS_S3REPLAY_DIAGNOSTICS_H_

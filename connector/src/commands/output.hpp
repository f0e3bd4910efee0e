// What the operator commands print: whole texts written to standard output or error. A write that
// fails (a full disk, a closed pipe) is the command's error, never a silent success.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace pellox_connect::commands {

// Written at once; "write stdout: {}" / "write stderr: {}" with the system's error.
std::expected<void, std::string> write_stdout(std::string_view text);
std::expected<void, std::string> write_stderr(std::string_view text);

// Collects a long printout for standard output and writes it in large pieces; the first failure is kept and every
// later write is skipped.
class BufferedOut {
 public:
  BufferedOut() = default;
  ~BufferedOut() = default;
  BufferedOut(const BufferedOut&) = delete;
  BufferedOut& operator=(const BufferedOut&) = delete;

  void append(std::string_view text);
  // Writes what is left; the first failure, if any.
  std::expected<void, std::string> finish();

 private:
  void flush();
  std::string buffer_;
  std::expected<void, std::string> status_;
};

}  // namespace pellox_connect::commands

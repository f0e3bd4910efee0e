#include "commands/output.hpp"

#include <cerrno>

#include <fmt/core.h>
#include <unistd.h>

#include "platform/platform.hpp"

namespace pellox_connect::commands {

namespace {

constexpr std::size_t kFlushAt = 64 * 1024;

std::string_view stream_name(int fd) { return fd == STDERR_FILENO ? "stderr" : "stdout"; }

std::expected<void, std::string> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("write {}: {}", stream_name(fd), platform::os_error_text(errno)));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> write_stdout(std::string_view text) { return write_all(STDOUT_FILENO, text); }
std::expected<void, std::string> write_stderr(std::string_view text) { return write_all(STDERR_FILENO, text); }

BufferedOut::BufferedOut(int fd) : fd_(fd) {}

void BufferedOut::append(std::string_view text) {
  if (!status_) return;
  buffer_.append(text);
  if (buffer_.size() >= kFlushAt) flush();
}

void BufferedOut::flush() {
  if (status_ && !buffer_.empty()) status_ = write_all(fd_, buffer_);
  buffer_.clear();
}

std::expected<void, std::string> BufferedOut::finish() {
  flush();
  return status_;
}

}  // namespace pellox_connect::commands

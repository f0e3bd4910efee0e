/*
 * Writes text to the process's standard streams and turns a failed write into an error that names
 * the stream. The buffered writer gathers appended text and passes it on in pieces; it needs a
 * closing finish() call, since its destructor writes nothing.
 */
#include "commands/output.hpp"

#include <fmt/core.h>

#include "platform/files.hpp"

namespace pellox_connect::commands {

namespace {

constexpr std::size_t kFlushAt = 64 * 1024;

std::expected<void, std::string> write_all(platform::StdStream stream, std::string_view text) {
  if (auto r = platform::write_std(stream, text); !r) {
    return std::unexpected(
        fmt::format("write {}: {}", stream == platform::StdStream::Err ? "stderr" : "stdout", r.error().message));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> write_stdout(std::string_view text) {
  return write_all(platform::StdStream::Out, text);
}
std::expected<void, std::string> write_stderr(std::string_view text) {
  return write_all(platform::StdStream::Err, text);
}

void BufferedOut::append(std::string_view text) {
  if (!status_) return;
  buffer_.append(text);
  if (buffer_.size() >= kFlushAt) flush();
}

void BufferedOut::flush() {
  // After a failure the text is dropped, not retried, so status_ keeps the first error.
  if (status_ && !buffer_.empty()) status_ = write_stdout(buffer_);
  buffer_.clear();
}

std::expected<void, std::string> BufferedOut::finish() {
  flush();
  return status_;
}

}  // namespace pellox_connect::commands

// A regular expression applied line by line: a line matches when the pattern matches anywhere
// in it, and a match never spans lines. Lines end at "\n" (a "\r" before it is dropped); text
// after the last "\n" is a line when it is not empty.
//
// Most lines of most files do not match. Where it gives the same answer, the text is taken in
// blocks of whole lines: one multi-line search tells whether anything in a block can match, and
// only the lines of a block that can are tried alone. Every byte is searched at most twice (its
// block, its line), so a file costs one linear pass whatever the pattern; texts with "\r\n"
// and patterns that use text anchors or change the multi-line flag are tried line by line.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "fs/fs.hpp"

namespace pellox_connect::fs::detail {

class LineSearch {
 public:
  // Error: "bad pattern: {}" with the engine's description (a compiled form over 1 MiB too).
  static Result<LineSearch> compile(std::string_view pattern, bool skip_ahead = true);

  // Calls on_line(line_number, line) for every matching line in order, the first line being 1,
  // until on_line returns false.
  template <class OnLine>
  void each_match(std::string_view text, OnLine&& on_line) const;

 private:
  bool line_matches(std::string_view line) const {
    return line_->Match(line, 0, line.size(), re2::RE2::UNANCHORED, nullptr, 0);
  }
  std::unique_ptr<re2::RE2> line_;
  std::unique_ptr<re2::RE2> whole_;  // "(?m)" + pattern; null when it could miss a line
  static constexpr std::size_t kBlockBytes = 4096;
};

template <class OnLine>
void LineSearch::each_match(std::string_view text, OnLine&& on_line) const {
  const char* const base = text.data();
  const std::size_t size = text.size();
  // The line starting at `pos`: its text and where the next one starts.
  const auto line_at = [&](std::size_t pos, std::size_t& next) {
    const void* nl = std::memchr(base + pos, '\n', size - pos);
    if (nl == nullptr) {
      next = size;
      return text.substr(pos);
    }
    const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
    next = end + 1;
    auto line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  const bool skip_ahead = whole_ && text.find("\r\n") == std::string_view::npos;
  std::size_t pos = 0;
  uint64_t number = 0;  // of the line before `pos`
  while (pos < size) {
    // The lines to try alone: up to the end of the block, or just the next one.
    std::size_t block_end = size;
    if (skip_ahead) {
      block_end = std::min(size, pos + kBlockBytes);
      if (block_end < size) {
        const void* nl = std::memchr(base + block_end, '\n', size - block_end);
        block_end = nl == nullptr ? size : static_cast<std::size_t>(static_cast<const char*>(nl) - base) + 1;
      }
      // A line that matches alone matches inside its block, which ends with a whole line; the
      // search asks only whether, so it ends at the first match found and never leaves the block.
      if (!whole_->Match(text, pos, block_end, re2::RE2::UNANCHORED, nullptr, 0)) {
        number += static_cast<uint64_t>(std::count(base + pos, base + block_end, '\n'));
        if (block_end == size && size > 0 && base[size - 1] != '\n') ++number;
        pos = block_end;
        continue;
      }
    }
    do {
      std::size_t next = 0;
      const auto line = line_at(pos, next);
      ++number;
      if (line_matches(line) && !on_line(number, line)) return;
      pos = next;
    } while (pos < block_end);
  }
}

}  // namespace pellox_connect::fs::detail

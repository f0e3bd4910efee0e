// What reading an open file takes on every OS: the read loop over read_some.
#include <algorithm>

#include "platform/tree.hpp"

namespace pellox_connect::platform {

FileResult<void> read_up_to(const Handle& h, std::size_t cap, std::string& out) {
  std::size_t filled = 0;
  std::size_t room = std::min<std::size_t>(cap, 64 * 1024);
  if (auto meta = stat_handle(h); meta && meta->size > 0) {
    // One byte past the size sees a file that grew, and the end, in the same read.
    room = std::min<std::size_t>(cap, static_cast<std::size_t>(std::min<uint64_t>(meta->size, cap)) + 1);
  }
  out.resize(room);
  while (filled < cap) {
    if (filled == out.size()) out.resize(std::min(cap, out.size() * 2));
    auto got = read_some(h, out.data() + filled, out.size() - filled);
    if (!got) {
      out.clear();
      return std::unexpected(got.error());
    }
    if (*got == 0) break;
    filled += *got;
  }
  out.resize(filled);
  return {};
}

}  // namespace pellox_connect::platform

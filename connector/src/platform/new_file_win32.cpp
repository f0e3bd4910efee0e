#include <windows.h>

#include <algorithm>

#include "platform/new_file.hpp"
#include "platform/platform.hpp"

namespace pellox_connect::platform {

namespace {

std::unexpected<OsError> fail_last() {
  const int code = static_cast<int>(::GetLastError());
  return std::unexpected(OsError{code, os_error_text(code)});
}

HANDLE handle_of(std::intptr_t fd) { return reinterpret_cast<HANDLE>(fd); }

}  // namespace

// Windows has no execute bit to set: whether a file runs is its name's business.
FileResult<NewFile> NewFile::create(const std::filesystem::path& path, bool /*executable*/) {
  // CREATE_NEW refuses anything already there, a link included.
  HANDLE h = ::CreateFileW(path.native().c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail_last();
  return NewFile(reinterpret_cast<std::intptr_t>(h));
}

FileResult<void> NewFile::write(std::span<const char> bytes) {
  while (!bytes.empty()) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(handle_of(fd_), bytes.data(), want, &n, nullptr)) return fail_last();
    if (n == 0) return std::unexpected(OsError{0, "failed to write whole buffer"});
    bytes = bytes.subspan(n);
  }
  return {};
}

FileResult<void> NewFile::sync() {
  if (!::FlushFileBuffers(handle_of(fd_))) return fail_last();
  return {};
}

void NewFile::close() {
  if (fd_ >= 0) ::CloseHandle(handle_of(fd_));
  fd_ = -1;
}

// A folder's entries are made durable by the write-through rename that changed them.
FileResult<void> sync_folder(const std::filesystem::path&) { return {}; }

}  // namespace pellox_connect::platform

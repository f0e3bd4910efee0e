// A file written in pieces that must be new: created exclusively, never through a link, with an
// exact mode, flushed to disk before it is used. For files whose bytes come from outside (a
// downloaded executable).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "platform/files.hpp"

namespace pellox_connect::platform {

class NewFile {
 public:
  // Fails when anything (a link included) is already at the path. `executable`: rwxr-xr-x,
  // else rw-r--r--, whatever the umask.
  static FileResult<NewFile> create(const std::filesystem::path& path, bool executable);

  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&& other) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  FileResult<void> write(std::span<const char> bytes);
  FileResult<void> sync();  // the contents on disk
  void close();

 private:
  // A descriptor, or on Windows a HANDLE's value.
  explicit NewFile(std::intptr_t fd) : fd_(fd) {}
  std::intptr_t fd_ = -1;
};

// Makes the folder's entries (a new or renamed file in it) durable. A file system that cannot
// sync folders counts as success.
FileResult<void> sync_folder(const std::filesystem::path& folder);

}  // namespace pellox_connect::platform

/*
 * Moves the descriptor between objects and leaves -1 behind, so that a single owner closes it in
 * the end.
 */
#include "platform/new_file.hpp"

namespace pellox_connect::platform {

NewFile::NewFile(NewFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

NewFile::~NewFile() { close(); }

}  // namespace pellox_connect::platform

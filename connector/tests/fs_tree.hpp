// A seeded tree for the filesystem tests: a root folder configured as root "r", and beside it
// an "outside" folder whose names and bytes must never appear in an answer.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include "env_dir.hpp"
#include "fs/fs.hpp"

namespace fs_test {

namespace stdfs = std::filesystem;

inline constexpr const char* kSecretName = "OUTSIDE-SECRET-NAME";
inline constexpr const char* kSecretBytes = "OUTSIDE-SECRET-BYTES";

class Tree {
 public:
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  ~Tree() {
    for (int s : sockets_) ::close(s);
  }
  Tree() : root_(tmp_ / "root"), outside_(tmp_ / "outside") {
    stdfs::create_directories(root_);
    pellox_testing::write_file(outside_ / kSecretName, kSecretBytes);
    pellox_testing::write_file(outside_ / "sub" / kSecretName, kSecretBytes);
    roots_["r"] = pellox_connect::config::FilesystemRoot{root_};
  }

  const stdfs::path& root() const { return root_; }
  const stdfs::path& outside() const { return outside_; }
  const stdfs::path& tmp() const { return tmp_.path(); }
  const pellox_connect::fs::Roots& roots() const { return roots_; }
  void add_root(const std::string& name, const stdfs::path& p) { roots_[name] = pellox_connect::config::FilesystemRoot{p}; }

  stdfs::path file(const std::string& rel, const std::string& content = "") const {
    pellox_testing::write_file(root_ / rel, content);
    return root_ / rel;
  }
  // A file of `size` bytes that takes no room (a hole).
  stdfs::path sparse(const std::string& rel, uint64_t size) const {
    const auto p = file(rel);
    stdfs::resize_file(p, size);
    return p;
  }
  stdfs::path dir(const std::string& rel) const {
    stdfs::create_directories(root_ / rel);
    return root_ / rel;
  }
  stdfs::path link(const std::string& rel, const std::string& target) const {
    stdfs::create_directories((root_ / rel).parent_path());
    EXPECT_EQ(::symlink(target.c_str(), (root_ / rel).c_str()), 0) << rel;
    return root_ / rel;
  }
  stdfs::path fifo(const std::string& rel) const {
    EXPECT_EQ(::mkfifo((root_ / rel).c_str(), 0644), 0) << rel;
    return root_ / rel;
  }
  // A listening Unix socket; closed with the tree.
  stdfs::path socket(const std::string& rel) {
    const auto p = root_ / rel;
    sockets_.push_back(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.c_str());
    EXPECT_EQ(::bind(sockets_.back(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << rel;
    EXPECT_EQ(::listen(sockets_.back(), 1), 0) << rel;
    return p;
  }
  // Last-write time, of a link itself when it is one.
  void mtime(const std::string& rel, int64_t secs, long nsecs = 0) const {
    timespec times[2] = {{secs, nsecs}, {secs, nsecs}};
    EXPECT_EQ(::utimensat(AT_FDCWD, (root_ / rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << rel;
  }

 private:
  pellox_testing::TempDir tmp_;
  stdfs::path root_;
  stdfs::path outside_;
  pellox_connect::fs::Roots roots_;
  std::vector<int> sockets_;
};

// Reproducible file content.
inline std::string random_bytes(std::size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

// File data as a file_chunk carries it (standard base64, '=' padding) back to bytes.
inline std::string decode_base64(std::string_view in) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    acc = (acc << 6) | static_cast<uint32_t>(alphabet.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// Whether any text of an answer mentions the outside folder's names or bytes.
inline bool leaks(const std::string& text) {
  return text.find(kSecretName) != std::string::npos || text.find(kSecretBytes) != std::string::npos ||
         text.find("outside") != std::string::npos;
}

}  // namespace fs_test

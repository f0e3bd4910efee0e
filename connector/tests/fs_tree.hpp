// A seeded tree for the filesystem tests: a root folder configured as root "r", and beside it
// an "outside" folder whose names and bytes must never appear in an answer. FIFOs and sockets
// exist on POSIX only.
#pragma once

#ifdef _WIN32
#include <windows.h>

#include "wine_host.hpp"
#else
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <vector>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include "env_dir.hpp"
#include "fs/fs.hpp"
#include "platform/platform.hpp"
#include "platform/tree.hpp"

namespace fs_test {

namespace stdfs = std::filesystem;

// Wine runs the Windows build on Linux, where some things are Unix's (links are followed).
inline bool under_wine() {
#ifdef _WIN32
  return wine_host::under_wine();
#else
  return false;
#endif
}

inline constexpr const char* kSecretName = "OUTSIDE-SECRET-NAME";
inline constexpr const char* kSecretBytes = "OUTSIDE-SECRET-BYTES";

class Tree {
 public:
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  ~Tree() {
#ifdef _WIN32
    // Wine's Win32 calls cannot remove a Unix link to a folder, nor see one that leads nowhere.
    for (const auto& l : links_) wine_host::unix_unlink(l);
#else
    for (int s : sockets_) ::close(s);
#endif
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
  // The root as the tree itself names it (on Windows the \\?\ form).
  stdfs::path canonical_root() const {
    auto c = pellox_connect::platform::canonical_path(root_);
    EXPECT_TRUE(c);
    return c ? *c : root_;
  }

  // `rel`: UTF-8, names joined by '/'.
  stdfs::path at(const std::string& rel) const { return root_ / pellox_connect::platform::utf8_path(rel); }

  stdfs::path file(const std::string& rel, const std::string& content = "") const {
    pellox_testing::write_file(at(rel), content);
    return at(rel);
  }
  // A file of `size` bytes that takes no room (a hole).
  stdfs::path sparse(const std::string& rel, uint64_t size) const {
    const auto p = file(rel);
    stdfs::resize_file(p, size);
    return p;
  }
  stdfs::path dir(const std::string& rel) const {
    stdfs::create_directories(at(rel));
    return at(rel);
  }
  // A symbolic link to `target`: an absolute path, or '/'-separated names from the link's folder.
  stdfs::path link(const std::string& rel, const std::string& target) {
    const auto p = at(rel);
    stdfs::create_directories(p.parent_path());
#ifdef _WIN32
    const stdfs::path tp = pellox_connect::platform::utf8_path(target).make_preferred();
    if (wine_host::under_wine()) {
      const std::string unix_at = wine_host::unix_path(p);
      links_.push_back(unix_at);
      EXPECT_EQ(wine_host::unix_symlink(tp.is_absolute() ? wine_host::unix_path(tp) : target, unix_at), 0) << rel;
    } else {
      std::error_code ec;
      const bool dir = stdfs::is_directory(tp.is_absolute() ? tp : p.parent_path() / tp, ec);
      const DWORD flags = (dir ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | 0x2;  // unprivileged
      EXPECT_TRUE(::CreateSymbolicLinkW(p.c_str(), tp.c_str(), flags)) << rel << ": " << ::GetLastError();
    }
#else
    EXPECT_EQ(::symlink(target.c_str(), p.c_str()), 0) << rel;
#endif
    return p;
  }
  // Last-write time, of a link itself when it is one.
  void mtime(const std::string& rel, int64_t secs, long nsecs = 0) const {
    const auto p = at(rel);
#ifdef _WIN32
    if (wine_host::under_wine()) {
      EXPECT_EQ(wine_host::unix_set_times(wine_host::unix_path(p), secs, nsecs), 0) << rel;
      return;
    }
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE h = ::CreateFileW(p.c_str(), FILE_WRITE_ATTRIBUTES, share, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << rel;
    const int64_t ticks = 116444736000000000LL + secs * 10000000LL + nsecs / 100;
    const FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32)};
    EXPECT_TRUE(::SetFileTime(h, nullptr, &ft, &ft)) << rel;
    ::CloseHandle(h);
#else
    timespec times[2] = {{secs, nsecs}, {secs, nsecs}};
    EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << rel;
#endif
  }
#ifndef _WIN32
  stdfs::path fifo(const std::string& rel) const {
    EXPECT_EQ(::mkfifo(at(rel).c_str(), 0644), 0) << rel;
    return at(rel);
  }
  // A listening Unix socket; closed with the tree.
  stdfs::path socket(const std::string& rel) {
    const auto p = at(rel);
    sockets_.push_back(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.c_str());
    EXPECT_EQ(::bind(sockets_.back(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << rel;
    EXPECT_EQ(::listen(sockets_.back(), 1), 0) << rel;
    return p;
  }
#endif

 private:
  pellox_testing::TempDir tmp_;
  stdfs::path root_;
  stdfs::path outside_;
  pellox_connect::fs::Roots roots_;
#ifdef _WIN32
  std::vector<std::string> links_;  // Unix paths, under Wine
#else
  std::vector<int> sockets_;
#endif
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

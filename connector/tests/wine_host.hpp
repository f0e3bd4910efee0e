// Windows tests under Wine run on Linux: whether this is such a run, the Unix path of a Windows
// path, and Linux's own calls for what Wine's Win32 cannot make (a symbolic link, a link's own
// times). Wine starts a Unix program without a handle to wait on, so those are not run as
// programs either.
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace wine_host {

inline bool under_wine() {
  static const bool wine = [] {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

// Also for a path whose last names do not exist yet.
inline std::string unix_path(const std::filesystem::path& p) {
  using Fn = char*(CDECL*)(LPCWSTR);
  static const auto fn = reinterpret_cast<Fn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!fn) return {};
  if (char* u = fn(p.c_str())) {
    std::string out(u);
    ::HeapFree(::GetProcessHeap(), 0, u);
    return out;
  }
  if (!p.has_relative_path()) return {};
  return unix_path(p.parent_path()) + "/" + p.filename().string();
}

// A Linux system call (x86_64); its result, a negative errno on failure.
inline int64_t linux_call(int64_t number, int64_t a = 0, int64_t b = 0, int64_t c = 0, int64_t d = 0) {
  int64_t ret;
  register int64_t r10 asm("r10") = d;
  asm volatile("syscall" : "=a"(ret) : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10) : "rcx", "r11", "memory");
  return ret;
}

inline constexpr int64_t kAtFdcwd = -100;

inline int64_t unix_symlink(const std::string& target, const std::string& at) {
  return linux_call(266, reinterpret_cast<int64_t>(target.c_str()), kAtFdcwd, reinterpret_cast<int64_t>(at.c_str()));
}

inline int64_t unix_unlink(const std::string& at) {
  return linux_call(263, kAtFdcwd, reinterpret_cast<int64_t>(at.c_str()), 0);
}

// Last-access and last-write time of `at`, of a link itself.
inline int64_t unix_set_times(const std::string& at, int64_t secs, int64_t nsecs) {
  const int64_t times[4] = {secs, nsecs, secs, nsecs};
  return linux_call(280, kAtFdcwd, reinterpret_cast<int64_t>(at.c_str()), reinterpret_cast<int64_t>(times),
                    0x100 /* AT_SYMLINK_NOFOLLOW */);
}

}  // namespace wine_host

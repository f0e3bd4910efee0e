// The executable swap on Windows with a program running from current\pellox-connect.exe: the
// running file is moved aside (Windows lets a running image be renamed, never replaced or
// deleted), the new one moved in, and the old one deleted once nothing runs from it.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "paths.hpp"
#include "service/swap.hpp"

namespace stdfs = std::filesystem;

namespace {

constexpr const char* kReleaseVariable = "PELLOX_SWAP_HELPER_RELEASE";

std::string read_all(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

stdfs::path self_path() {
  wchar_t buf[32768];
  const DWORD n = ::GetModuleFileNameW(nullptr, buf, 32768);
  return stdfs::path(std::wstring(buf, n));
}

std::vector<std::string> old_files(const stdfs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(folder)) {
    const auto name = e.path().filename().string();
    if (name.ends_with(".old")) out.push_back(name);
  }
  return out;
}

// Run from the copy in `current`: stays until the release file exists.
TEST(SwapHelper, DISABLED_RunUntilReleased) {
  const char* release = std::getenv(kReleaseVariable);
  ASSERT_NE(release, nullptr);
  while (!stdfs::exists(release)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

TEST(Win32Swap, TheRunningExecutableIsMovedAsideAndDeletedOnceItHasEnded) {
  wchar_t tmp[MAX_PATH];
  ::GetTempPathW(MAX_PATH, tmp);
  const stdfs::path base = stdfs::path(tmp) / ("pellox-swap-" + std::to_string(::GetCurrentProcessId()));
  stdfs::remove_all(base);
  stdfs::create_directories(base);
  ASSERT_EQ(::_wputenv_s(L"ProgramFiles", base.c_str()), 0);
  const stdfs::path release = base / "release";
  ASSERT_EQ(::_wputenv_s(L"PELLOX_SWAP_HELPER_RELEASE", release.c_str()), 0);

  const stdfs::path current = pellox_connect::paths::current_exe();
  stdfs::create_directories(current.parent_path());
  stdfs::copy_file(self_path(), current);
  const std::string old_content = read_all(current);

  // A process running from the installed file, as the service does during a self-update.
  std::wstring line = L"\"" + current.wstring() + L"\" --gtest_also_run_disabled_tests --gtest_filter=SwapHelper.*";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(::CreateProcessW(current.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));

  const stdfs::path incoming = base / "incoming.exe";
  std::ofstream(incoming, std::ios::binary) << "the next executable";
  auto installed = pellox_connect::service::install_current_exe(incoming);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, current);
  EXPECT_EQ(read_all(current), "the next executable");
  EXPECT_EQ(read_all(incoming), "the next executable");  // copied, never moved
  const std::string aside = ".pellox-connect.exe." + std::to_string(::GetCurrentProcessId()) + ".old";
  EXPECT_EQ(old_files(current.parent_path()), std::vector<std::string>{aside});
  EXPECT_EQ(read_all(current.parent_path() / aside), old_content);
  EXPECT_FALSE(stdfs::exists(current.parent_path() / ".pellox-connect.exe.new"));
  // CreateProcessW returned with the image mapped: the moved file is still in use and stays.
  pellox_connect::service::remove_old_exes();
  EXPECT_EQ(old_files(current.parent_path()), std::vector<std::string>{aside});

  std::ofstream(release) << "";
  ASSERT_EQ(::WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
  DWORD code = 1;
  ::GetExitCodeProcess(pi.hProcess, &code);
  EXPECT_EQ(code, 0u);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);

  pellox_connect::service::remove_old_exes();
  EXPECT_TRUE(old_files(current.parent_path()).empty());
  EXPECT_EQ(read_all(current), "the next executable");
  std::error_code ec;
  stdfs::remove_all(base, ec);
}

}  // namespace

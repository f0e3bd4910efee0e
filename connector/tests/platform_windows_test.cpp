// The Windows forms of the platform layer, run under Wine: the environment at the UTF-16 edge,
// the folder bases and joining of the well-known paths, system error texts, owned files (the
// private access list, the replace, the read caps), the process runner and the socket waits the
// database drivers use.
#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "env_dir.hpp"
#include "paths.hpp"
#include "platform/cpus.hpp"
#include "platform/files.hpp"
#include "platform/host_facts.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "platform/socket_wait.hpp"
#include "platform/win32_acl.hpp"
#include "platform/win32_text.hpp"
#include "file_checks.hpp"

namespace platform = pellox_connect::platform;
namespace paths = pellox_connect::paths;
namespace asio = boost::asio;
using pellox_testing::ScopedEnv;
using pellox_testing::TempDir;

namespace {

std::string text(const std::filesystem::path& p) { return platform::path_text(p); }

class WindowsEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : {"ProgramFiles", "ProgramData", "COMPUTERNAME", "HOSTNAME", "PELLOX_T"}) env.unset(n);
  }
  ScopedEnv env;
};

TEST_F(WindowsEnv, VariablesAreReadAsUtf16AndConvertedOnce) {
  EXPECT_FALSE(platform::env_var("PELLOX_T"));
  ASSERT_TRUE(::SetEnvironmentVariableW(L"PELLOX_T", L"D:\\\u00c4pps \u6f22"));
  EXPECT_EQ(platform::env_var("PELLOX_T"), "D:\\\xC3\x84pps \xE6\xBC\xA2");
  // An unpaired surrogate is not valid Unicode: the variable counts as unset.
  const wchar_t lone[] = {L'a', static_cast<wchar_t>(0xD800), L'b', 0};
  ASSERT_TRUE(::SetEnvironmentVariableW(L"PELLOX_T", lone));
  EXPECT_FALSE(platform::env_var("PELLOX_T"));
  ASSERT_TRUE(::SetEnvironmentVariableW(L"PELLOX_T", L""));
  EXPECT_EQ(platform::env_var("PELLOX_T"), "");
  // What the .env loader sets is seen by the OS and by the C runtime.
  platform::set_env_var("PELLOX_T", "x\xC3\xA9");
  EXPECT_EQ(platform::env_var("PELLOX_T"), "x\xC3\xA9");
  EXPECT_NE(std::getenv("PELLOX_T"), nullptr);
  ::SetEnvironmentVariableW(L"PELLOX_T", nullptr);
}

TEST_F(WindowsEnv, WellKnownPathsJoinAsWindowsDoes) {
  struct Case {
    const char* program_files;  // nullptr: unset
    std::string install_root;
  };
  for (const auto& c : std::vector<Case>{{"D:\\Apps", "D:\\Apps\\PelloxConnect"},
                                         {"D:\\Apps\\", "D:\\Apps\\PelloxConnect"},
                                         {"", "PelloxConnect"},
                                         {"D:", "D:PelloxConnect"},
                                         {nullptr, "C:\\Program Files\\PelloxConnect"}}) {
    if (c.program_files) env.set("ProgramFiles", c.program_files);
    else env.unset("ProgramFiles");
    EXPECT_EQ(text(paths::install_root()), c.install_root) << (c.program_files ? c.program_files : "(unset)");
  }
  env.set("ProgramFiles", "D:\\Apps");
  EXPECT_EQ(text(paths::current_exe()), "D:\\Apps\\PelloxConnect\\current\\pellox-connect.exe");
  env.unset("ProgramFiles");
  EXPECT_EQ(text(paths::release_dir("0.1.31")), "C:\\Program Files\\PelloxConnect\\releases\\0.1.31");
  EXPECT_EQ(text(paths::data_root()), "C:\\ProgramData");
  EXPECT_EQ(text(paths::config_json()), "C:\\ProgramData\\PelloxConnect\\config.json");
  env.set("ProgramData", "E:\\D\xC3\xA4ta");
  EXPECT_EQ(text(paths::state_json()), "E:\\D\xC3\xA4ta\\PelloxConnect\\state.json");
}

TEST_F(WindowsEnv, HostNameFallsBackToTheComputerName) {
  env.set("COMPUTERNAME", " DBHOST01 ");
  EXPECT_EQ(paths::host_name(), " DBHOST01 ");
  env.set("COMPUTERNAME", "");
  env.set("HOSTNAME", "db-host");
  EXPECT_EQ(paths::host_name(), "db-host");
  env.unset("COMPUTERNAME");
  env.unset("HOSTNAME");
  const auto own = platform::system_host_name();
  ASSERT_TRUE(own);
  EXPECT_FALSE(own->empty());
  EXPECT_EQ(paths::host_name(), *own);
}

TEST(WindowsFacts, ProcessOsAndErrorTexts) {
  EXPECT_EQ(platform::os_name(), "windows");
  EXPECT_EQ(platform::arch_name(), "x86_64");
  EXPECT_EQ(platform::executable_name(), "pellox-connect.exe");
  EXPECT_TRUE(platform::process_alive(platform::process_id()));
  EXPECT_FALSE(platform::process_alive(0));
  EXPECT_FALSE(platform::process_alive(0x7ffffff0));
  auto exe = platform::current_executable();
  ASSERT_TRUE(exe) << exe.error().message;
  EXPECT_EQ(exe->filename().string(), "platform_windows_test.exe");
  // The system's message, without its line end, then the number.
  const std::string e2 = platform::os_error_text(ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(e2.ends_with(" (os error 2)")) << e2;
  EXPECT_GT(e2.size(), std::string(" (os error 2)").size());
  EXPECT_EQ(e2.find('\r'), std::string::npos);
  EXPECT_EQ(e2.find('\n'), std::string::npos);
  // Messages written with inserts for arguments no one gives here: the inserts are taken out.
  for (const int code : {ERROR_BAD_EXE_FORMAT, ERROR_WRONG_DISK, ERROR_EXE_MACHINE_TYPE_MISMATCH,
                         ERROR_INVALID_STARTING_CODESEG, ERROR_CHILD_NOT_COMPLETE}) {
    const std::string t = platform::os_error_text(code);
    EXPECT_EQ(t.find('%'), std::string::npos) << t;
    EXPECT_TRUE(t.ends_with(" (os error " + std::to_string(code) + ")")) << t;
  }
}

TEST(WindowsFacts, SystemMessagesLoseTheirInserts) {
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"Bad EXE format for %1.\r\n", L"Bad EXE format for."},
      {L"%1 is not a valid Win32 application.\r\n", L"is not a valid Win32 application."},
      {L"The wrong diskette is in the drive.\r\nInsert %2 (Volume Serial Number: %3) into drive %1.\r\n",
       L"The wrong diskette is in the drive. Insert (Volume Serial Number) into drive."},
      {L"Only %1!u! of %2!u! bytes, %3!s!.", L"Only of bytes."},
      {L"100%% done%n%0ignored", L"100% done"},
      {L"Ends with %", L"Ends with %"},
      {L"Access is denied.\r\n", L"Access is denied."},
      {L"%12 and %99!x!", L"and"},
      {L"Error: %1.", L"Error."},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(platform::win32::without_inserts(in), want) << platform::win32::narrow_lossy(in);
  }
}

TEST(WindowsFiles, ReadsOnlyRegularFilesUpToTheCap) {
  TempDir dir;
  const auto named = dir.path() / platform::utf8_path("n\xC3\xA4me.json");
  pellox_testing::write_file(named, "{\"a\":1}");
  auto ok = platform::read_text_file(named);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, "{\"a\":1}");

  auto missing = platform::read_file(dir.path() / "nope.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found()) << missing.error().message;
  EXPECT_FALSE(platform::read_file(dir.path()));
  // A device never hangs the reader nor feeds it without end.
  auto device = platform::read_file("NUL");
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().message, "not a regular file");

  const auto big = dir.path() / "big";
  {
    HANDLE h = ::CreateFileW(big.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    LARGE_INTEGER size;
    size.QuadPart = static_cast<LONGLONG>(platform::kMaxReadBytes) + 1;
    ASSERT_TRUE(::SetFilePointerEx(h, size, nullptr, FILE_BEGIN));
    ASSERT_TRUE(::SetEndOfFile(h));
    ::CloseHandle(h);
  }
  auto capped = platform::read_file(big);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().message, "larger than the 64 MiB limit");

  EXPECT_EQ(platform::path_kind(named), platform::PathKind::File);
  EXPECT_EQ(platform::path_kind(dir.path()), platform::PathKind::Dir);
  EXPECT_EQ(platform::path_kind(dir.path() / "nope" / "deeper"), platform::PathKind::Missing);
  EXPECT_EQ(platform::path_kind("NUL"), platform::PathKind::Other);
}

// The ACEs of a file's DACL as (SID text, mask), and whether it inherits from its folder.
struct Dacl {
  bool is_protected = false;
  std::vector<std::pair<std::wstring, DWORD>> aces;
};

Dacl dacl_of(const std::filesystem::path& p) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL acl = nullptr;
  Dacl out;
  if (::GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl, nullptr,
                              &sd) != ERROR_SUCCESS)
    return out;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(sd, &control, &revision);
  out.is_protected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; acl && i < acl->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    if (!::GetAce(acl, i, reinterpret_cast<void**>(&ace))) continue;
    wchar_t* sid = nullptr;
    ::ConvertSidToStringSidW(&ace->SidStart, &sid);
    out.aces.emplace_back(sid ? sid : L"?", ace->Mask);
    ::LocalFree(sid);
  }
  ::LocalFree(sd);
  return out;
}

std::wstring own_sid() {
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  char buf[256];
  DWORD n = 0;
  ::GetTokenInformation(token, TokenUser, buf, sizeof buf, &n);
  ::CloseHandle(token);
  wchar_t* sid = nullptr;
  ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &sid);
  std::wstring out(sid ? sid : L"");
  ::LocalFree(sid);
  return out;
}

// Wine (8.0) keeps no security descriptor of its own for a file: the one given at creation is
// dropped (its entries for Administrators and NetworkService with it) and the access list read
// back is made from the Unix mode bits (SYSTEM and the owner, Everyone for what others may do).
bool under_wine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(WindowsFiles, PrivateFilesAreReplacedWhole) {
  TempDir dir;
  const auto target = dir.path() / "state" / "state.json";
  pellox_testing::write_file(platform::temp_sibling(target), "stale");
  ASSERT_TRUE(platform::replace_file(target, "{\"credential\":\"s\"}", platform::Access::Private));
  EXPECT_EQ(pellox_testing::read_file(target), "{\"credential\":\"s\"}");
  EXPECT_FALSE(std::filesystem::exists(platform::temp_sibling(target)));

  // Replacing again keeps one file with the new content; a shared file is not restricted.
  ASSERT_TRUE(platform::replace_file(target, "2", platform::Access::Private));
  EXPECT_EQ(pellox_testing::read_file(target), "2");
  const auto shared = dir.path() / "marker.json";
  ASSERT_TRUE(platform::replace_file(shared, "{}", platform::Access::Shared));

  auto refused = platform::rename_no_replace(shared, target);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ERROR_ALREADY_EXISTS) << refused.error().message;

  auto lock = platform::FileLock::try_lock(dir.path() / "state.lock");
  ASSERT_TRUE(lock && lock->held());
  auto second = platform::FileLock::try_lock(dir.path() / "state.lock");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->held());

  auto temp = platform::make_private_temp_folder("pellox-test-");
  ASSERT_TRUE(temp) << temp.error().message;
  EXPECT_TRUE(std::filesystem::is_directory(*temp));
  std::filesystem::remove(*temp);
}

// The connector's files are for its two users, the service (NetworkService) and the operator
// who installs or runs it in the foreground (Administrators, and the writing account itself);
// a private temp folder is for this account only.
TEST(WindowsFiles, PrivateFilesGrantTheServiceAndTheOperatorOnly) {
  const std::wstring self = own_sid();
  auto connector = platform::win32::PrivateSecurity::connector_file();
  ASSERT_TRUE(connector) << connector.error().message;
  EXPECT_EQ(connector->sddl(), L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;NS)(A;;FA;;;" + self + L")");
  auto own = platform::win32::PrivateSecurity::this_account();
  ASSERT_TRUE(own) << own.error().message;
  EXPECT_EQ(own->sddl(), L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + self + L")");
  // The descriptor handed to CreateFileW says the same.
  wchar_t* given = nullptr;
  ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(
      connector->attributes()->lpSecurityDescriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &given, nullptr));
  EXPECT_EQ(std::wstring(given), L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;NS)(A;;FA;;;" + self + L")");
  ::LocalFree(given);

  // Read back as stored: every file the connector keeps owner-only (Wine keeps only what Unix
  // mode bits hold, which still shows that nobody else was granted anything).
  TempDir dir;
  const auto target = dir.path() / "state.json";
  ASSERT_TRUE(platform::replace_file(target, "{}", platform::Access::Private));
  auto lock = platform::FileLock::try_lock(dir.path() / "state.json.lock");
  ASSERT_TRUE(lock && lock->held());
  for (const auto& p : {target, dir.path() / "state.json.lock"}) {
    EXPECT_TRUE(pellox_testing::only_connector_accounts_may_open(p)) << text(p);
  }
  if (under_wine()) return;
  const auto dacl = dacl_of(target);
  EXPECT_TRUE(dacl.is_protected);
  const std::vector<std::pair<std::wstring, DWORD>> want{{L"S-1-5-18", FILE_ALL_ACCESS},
                                                         {L"S-1-5-32-544", FILE_ALL_ACCESS},
                                                         {L"S-1-5-20", FILE_ALL_ACCESS},
                                                         {self, FILE_ALL_ACCESS}};
  EXPECT_EQ(dacl.aces, want);
  auto temp = platform::make_private_temp_folder("pellox-test-");
  ASSERT_TRUE(temp) << temp.error().message;
  EXPECT_TRUE(dacl_of(*temp).is_protected);
  std::filesystem::remove(*temp);
}

// One file however its path is spelled: letter case, a short name, a hard link.
TEST(WindowsFiles, SameFileIsTheFileNotTheSpelling) {
  TempDir dir;
  const auto file = dir.path() / "Pellox-Connect.exe";
  pellox_testing::write_file(file, "x");
  pellox_testing::write_file(dir.path() / "other.exe", "x");
  EXPECT_TRUE(platform::same_file(file, file));
  EXPECT_TRUE(platform::same_file(file, dir.path() / "PELLOX-CONNECT.EXE"));
  wchar_t short_name[MAX_PATH];
  if (const DWORD n = ::GetShortPathNameW(file.c_str(), short_name, MAX_PATH); n > 0 && n < MAX_PATH) {
    EXPECT_TRUE(platform::same_file(file, std::filesystem::path(short_name))) << text(short_name);
  }
  ASSERT_TRUE(::CreateHardLinkW((dir.path() / "hard.exe").c_str(), file.c_str(), nullptr));
  EXPECT_TRUE(platform::same_file(file, dir.path() / "hard.exe"));
  EXPECT_FALSE(platform::same_file(file, dir.path() / "other.exe"));
  EXPECT_FALSE(platform::same_file(file, dir.path() / "missing.exe"));
}

// A lock taken waiting, when it is free; the same file cannot be taken again meanwhile.
TEST(WindowsFiles, WaitingLocks) {
  TempDir dir;
  const auto path = dir.path() / "swap.lock";
  auto first = platform::FileLock::lock(path);
  ASSERT_TRUE(first && first->held()) << (first ? "" : first.error().message);
  auto again = platform::FileLock::try_lock(path);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->held());
  *first = platform::FileLock();
  auto after = platform::FileLock::lock(path);
  ASSERT_TRUE(after && after->held());
}

// A `.env` steers the process only when no one but its account, SYSTEM and Administrators can
// change it; what is not a regular file fails as read_file does, never as untrusted.
TEST(WindowsFiles, TrustedReadsRefuseFilesOthersCanWrite) {
  TempDir dir;
  const auto file = dir.path() / ".env";
  pellox_testing::write_file(file, "A=1\n");
  auto ok = platform::read_trusted_file(file);
  ASSERT_TRUE(ok) << ok.error().error.message;
  EXPECT_EQ(*ok, "A=1\n");

  // Everyone may read (as a file in a shared folder usually is) but not write: still trusted.
  const auto grant = [&](const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr));
    BOOL present = FALSE, defaulted = FALSE;
    PACL acl = nullptr;
    ASSERT_TRUE(::GetSecurityDescriptorDacl(sd, &present, &acl, &defaulted));
    std::wstring path = file.native();
    ASSERT_EQ(::SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, acl,
                                      nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    ::LocalFree(sd);
  };
  const std::wstring mine = L"(A;;FA;;;SY)(A;;FA;;;" + own_sid() + L")";
  grant((L"D:" + mine + L"(A;;FR;;;WD)").c_str());
  EXPECT_TRUE(platform::read_trusted_file(file));
  grant((L"D:" + mine + L"(A;;FA;;;WD)").c_str());
  auto refused = platform::read_trusted_file(file);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().untrusted);
  EXPECT_EQ(refused.error().error.message, "writable by Everyone (S-1-1-0)");

  for (const auto& odd : {dir.path(), std::filesystem::path("NUL"), dir.path() / "missing"}) {
    auto r = platform::read_trusted_file(odd);
    ASSERT_FALSE(r) << text(odd);
    EXPECT_FALSE(r.error().untrusted) << r.error().error.message;
  }
  EXPECT_TRUE(platform::read_trusted_file(dir.path() / "missing").error().error.missing());
  EXPECT_TRUE(platform::read_trusted_file(file / "below").error().error.missing());
}

// The swap's failed install puts the old file back under the target's name.
TEST(WindowsFiles, AFailedSwapLeavesTheTargetAsItWas) {
  TempDir dir;
  const auto target = dir.path() / "pellox-connect.exe";
  const auto aside = dir.path() / ".pellox-connect.exe.1.old";
  pellox_testing::write_file(target, "old");
  auto failed = platform::swap_in(dir.path() / "missing.new", target, aside);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().step, platform::SwapError::Step::Install);
  EXPECT_TRUE(failed.error().error.missing()) << failed.error().error.message;
  EXPECT_EQ(pellox_testing::read_file(target), "old");
  EXPECT_FALSE(std::filesystem::exists(aside));

  pellox_testing::write_file(dir.path() / "in.new", "new");
  ASSERT_TRUE(platform::swap_in(dir.path() / "in.new", target, aside));
  EXPECT_EQ(pellox_testing::read_file(target), "new");
  EXPECT_EQ(pellox_testing::read_file(aside), "old");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "in.new"));
}

// Child modes of this executable, run by the process tests only.
TEST(ChildProcess, DISABLED_ExitsWithArgumentCount) {
  // Exits with the number of arguments after the gtest flags, 100 more when they are not the
  // expected texts.
  std::vector<std::string> args;
  for (int i = 1; i < __argc; ++i) {
    std::string a = __argv[i];
    if (!a.starts_with("--gtest")) args.push_back(a);
  }
  const std::vector<std::string> want{"plain", "with space", "quote\"inside", "trailing\\", "", "a\\\\\"b"};
  std::exit(static_cast<int>(args.size()) + (args == want ? 0 : 100));
}

TEST(ChildProcess, DISABLED_Sleeps) { ::Sleep(120'000); }

// Started with no standard handles at all, as a service is: exits 0 once the system's handles
// name the null device, else the number of the first check that failed.
TEST(ChildProcess, DISABLED_FillsClosedStandardStreams) {
  const bool closed = ::GetStdHandle(STD_OUTPUT_HANDLE) == nullptr;
  platform::fill_closed_standard_streams();
  int failed = closed ? 0 : 1;
  for (DWORD id : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE h = ::GetStdHandle(id);
    if (!failed && (h == nullptr || h == INVALID_HANDLE_VALUE || ::GetFileType(h) != FILE_TYPE_CHAR)) failed = 2;
  }
  if (!failed && !platform::write_std(platform::StdStream::Out, "to nowhere\n")) failed = 3;
  // The C runtime's own stream may stay unusable (Wine's keeps the descriptor it started
  // without): writing to it must at least not stop the process.
  (void)std::fputs("to nowhere\n", stdout);
  (void)std::fflush(stdout);
  if (!failed && platform::stdout_is_terminal()) failed = 4;
  std::fflush(nullptr);
  ::ExitProcess(static_cast<UINT>(failed));
}

std::vector<std::string> child(const char* test) {
  return {std::string("--gtest_filter=ChildProcess.DISABLED_") + test, "--gtest_also_run_disabled_tests"};
}

TEST(WindowsProcess, ArgumentsArriveAsGivenAndTimeOutsEndTheChild) {
  const auto self = platform::current_executable();
  ASSERT_TRUE(self);
  platform::ProcessSpec spec;
  spec.program = self->string();
  spec.args = child("ExitsWithArgumentCount");
  for (const char* a : {"plain", "with space", "quote\"inside", "trailing\\", "", "a\\\\\"b"}) spec.args.push_back(a);
  spec.stdout_to = platform::ChildOutput::Null;
  auto r = platform::run_process(spec);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->status.code, 6u);
  EXPECT_EQ(platform::exit_status_text(r->status), "exit code: 6");
  EXPECT_EQ(platform::exit_status_text({platform::ExitStatus::Kind::Exited, 0xC0000005u, false}),
            "exit code: 0xc0000005");

  spec.args = child("Sleeps");
  spec.timeout = std::chrono::milliseconds(500);
  r = platform::run_process(spec);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->timed_out);

  // A bare name is looked up; a missing program is an error with the system's text.
  platform::ProcessSpec bare{"cmd.exe", {"/c", "exit", "5"}};
  r = platform::run_process(bare);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status.code, 5u);
  auto missing = platform::run_process({"C:\\no\\such\\program.exe", {}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.ends_with(")")) << missing.error().message;
}

TEST(WindowsProcess, ClosedStandardStreamsGetTheNullDevice) {
  const auto self = platform::current_executable();
  ASSERT_TRUE(self);
  std::wstring line = L"\"" + self->native() + L"\" --gtest_also_run_disabled_tests "
                      L"--gtest_filter=ChildProcess.DISABLED_FillsClosedStandardStreams";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;  // all three null
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(::CreateProcessW(self->c_str(), line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr,
                               &si, &pi));
  ASSERT_EQ(::WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
  DWORD code = 99;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  EXPECT_EQ(code, 0u);
}

// Standard output is a terminal only when it is a console: a pipe or a file is not.
TEST(WindowsProcess, StandardOutputIsATerminalOnlyOnAConsole) {
  TempDir dir;
  const auto out = dir.path() / "out.txt";
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE file = ::CreateFileW(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  HANDLE saved = ::GetStdHandle(STD_OUTPUT_HANDLE);
  ASSERT_TRUE(::SetStdHandle(STD_OUTPUT_HANDLE, file));
  const bool on_file = platform::stdout_is_terminal();
  ::SetStdHandle(STD_OUTPUT_HANDLE, saved);
  ::CloseHandle(file);
  EXPECT_FALSE(on_file);
  HANDLE console = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
  if (console == INVALID_HANDLE_VALUE) GTEST_SKIP() << "this process has no console to try";
  ASSERT_TRUE(::SetStdHandle(STD_OUTPUT_HANDLE, console));
  const bool on_console = platform::stdout_is_terminal();
  ::SetStdHandle(STD_OUTPUT_HANDLE, saved);
  ::CloseHandle(console);
  EXPECT_TRUE(on_console);
}

// The process's affinity mask counts, not the host's processors.
TEST(WindowsFacts, UsableCpusFollowTheProcessAffinity) {
  DWORD_PTR process = 0, system = 0;
  ASSERT_TRUE(::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system));
  EXPECT_GE(platform::usable_cpus(), 1u);
  const DWORD_PTR lowest = process & (~process + 1);
  ASSERT_TRUE(::SetProcessAffinityMask(::GetCurrentProcess(), lowest));
  const std::size_t pinned = platform::usable_cpus();
  ASSERT_TRUE(::SetProcessAffinityMask(::GetCurrentProcess(), process));
  EXPECT_EQ(pinned, 1u);
}

// A socket that the test owns stays usable after each wait: the wait never took it over.
TEST(WindowsSockets, WaitsLendTheSocketAndHonourCancellation) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io), server(io);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);
  client.non_blocking(true);
  const auto s = static_cast<platform::NativeSocket>(client.native_handle());

  auto run = [&](auto&& coro) {
    auto f = asio::co_spawn(io, std::forward<decltype(coro)>(coro), asio::use_future);
    io.restart();
    io.run();
    return f.get();
  };
  auto writable = run([&]() -> asio::awaitable<bool> { co_return bool(co_await platform::wait_socket(s, platform::SocketWait::Write)); });
  EXPECT_TRUE(writable);

  // Nothing to read yet: the timer wins and the wait is cancelled cleanly.
  auto timed_out = run([&]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    auto which = co_await (platform::wait_socket(s, platform::SocketWait::Read) || t.async_wait(asio::use_awaitable));
    co_return which.index() == 1;
  });
  EXPECT_TRUE(timed_out);

  asio::write(server, asio::buffer("ping", 4));
  auto readable = run([&]() -> asio::awaitable<bool> { co_return bool(co_await platform::wait_socket(s, platform::SocketWait::Read)); });
  EXPECT_TRUE(readable);
  char buf[8] = {};
  client.non_blocking(false);
  EXPECT_EQ(asio::read(client, asio::buffer(buf, 4)), 4u);
  EXPECT_EQ(std::string(buf, 4), "ping");
  asio::write(client, asio::buffer("pong", 4));
  EXPECT_EQ(asio::read(server, asio::buffer(buf, 4)), 4u);

  // The owner's end of the connection: the peer sees it closed.
  platform::shutdown_socket(s);
  boost::system::error_code ec;
  server.read_some(asio::buffer(buf), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

}  // namespace

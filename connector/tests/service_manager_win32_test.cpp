// The service manager on Windows, against the system's own manager (Wine's under the test run):
// the service probe defined, started, asked, stopped and deleted through the platform interface,
// with the definition and the service's log read back from the system.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/service_manager.hpp"
#include "service/windows.hpp"

namespace scm = pellox_connect::platform::scm;
namespace windows = pellox_connect::service::windows;
namespace fs = std::filesystem;

namespace {

// One handle with all these rights serves the whole life cycle, so no later step fails for a
// missing right. Pause-continue is among them although the probe is expected to refuse both
// controls: the refusal should come from the service's state, not from the handle.
constexpr uint32_t kAllAccess = scm::kServiceStop | scm::kServiceStart | scm::kServiceQueryStatus |
                                scm::kServiceChangeConfig | scm::kServiceDelete | scm::kServiceInterrogate |
                                scm::kServicePauseContinue;
// Win32 error codes as the system returns them; the wrapper is expected to pass them through
// unchanged in error().code.
constexpr uint32_t kServiceExists = 1073;
constexpr uint32_t kAlreadyRunning = 1056;
constexpr uint32_t kControllerConnect = 1063;

// The manager launches the service from a working folder of its own, so the path has to be
// absolute. The suffix is appended, not swapped in: "probe" becomes "probe.exe", and "probe.v1"
// would become "probe.v1.exe".
std::string probe_path() {
  fs::path p = fs::absolute(fs::path(PELLOX_SERVICE_PROBE));
  if (p.extension() != ".exe") p += ".exe";
  return p.string();
}

// The quotes keep a blank in the path from splitting the command line. Service type, start type
// and error control are not set here, so the values the test reads back for them come from the
// platform code.
scm::ServiceConfig probe_config() {
  scm::ServiceConfig c;
  c.name = std::string(windows::kServiceName);
  c.display_name = std::string(windows::kDisplayName);
  c.command_line = "\"" + probe_path() + "\" run --service";
  c.account = std::string(windows::kServiceAccount);
  return c;
}

// Waits for a state the service reaches by itself; the limit only bounds a broken run.
bool wait_for(const std::function<bool()>& reached) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!reached()) {
    // The deadline is looked at only after the predicate has failed, so a state already reached
    // returns true at once, without a sleep.
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// A failed query gives 0. Real service states start at 1 (stopped), so 0 cannot be mistaken for
// one of them.
uint32_t state_of(const scm::Service& s) {
  auto q = s.query_status();
  return q ? q->status.current_state : 0;
}

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// search for its lines. Binary mode keeps the bytes as they were written.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The definition as the manager keeps it.
struct Stored {
  DWORD type = 0, start = 0, error_control = 0;
  std::wstring command_line, account, display_name;
};

// Asks the Win32 API directly instead of going through scm, so what the wrapper wrote is checked
// by an independent reader. An empty result means that the manager, the service or its definition
// could not be read; the waits for a deletion take it as "gone".
std::optional<Stored> stored_config(const char* name) {
  SC_HANDLE m = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!m) return std::nullopt;
  // Widens byte by byte, which is exact for an ASCII name; the name must end in a nul for strlen.
  std::wstring wname(name, name + std::strlen(name));
  SC_HANDLE s = ::OpenServiceW(m, wname.c_str(), SERVICE_QUERY_CONFIG);
  std::optional<Stored> out;
  if (s) {
    // The first call has no buffer and fails, but leaves the required size in needed. That size
    // covers the structure and the strings its pointers lead to.
    DWORD needed = 0;
    ::QueryServiceConfigW(s, nullptr, 0, &needed);
    std::vector<unsigned char> buf(needed);
    auto* c = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (::QueryServiceConfigW(s, c, needed, &needed)) {
      // The strings are copied here because the pointers lead into buf, which ends with this
      // block.
      out = Stored{c->dwServiceType, c->dwStartType, c->dwErrorControl, c->lpBinaryPathName ? c->lpBinaryPathName : L"",
                   c->lpServiceStartName ? c->lpServiceStartName : L"", c->lpDisplayName ? c->lpDisplayName : L""};
    }
    ::CloseServiceHandle(s);
  }
  ::CloseServiceHandle(m);
  return out;
}

// Goes through fs::path like probe_path(), so narrowing and widening use the same encoding and a
// path survives the round trip.
std::wstring wide(const std::string& s) { return fs::path(s).wstring(); }

// Wine's ntdll exports this function; the one on Windows does not.
bool under_wine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Cleans up before a test and not after it, so a run that broke off half way does not spoil the
// next one.
class Win32Service : public ::testing::Test {
 protected:
  void SetUp() override {
    // Wine starts services with ProgramData set to the public profile folder,
    // other processes with C:\ProgramData; on Windows both are the same. The service's log is
    // looked for where the service writes it.
    if (under_wine()) {
      PWSTR public_folder = nullptr;
      // The C runtime and the Win32 API each have their own way to read the environment, so the
      // value is set through both.
      if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Public, 0, nullptr, &public_folder))) {
        ::_wputenv_s(L"ProgramData", public_folder);
        ::SetEnvironmentVariableW(L"ProgramData", public_folder);
      }
      ::CoTaskMemFree(public_folder);
    }
    // A service left by an earlier, broken run.
    if (auto m = scm::Manager::open(scm::kManagerConnect)) {
      if (auto s = m->open_service(windows::kServiceName, kAllAccess)) {
        (void)s->control(scm::kControlStop);
        // A failed query (0) ends the wait too; otherwise a service that can no longer be asked
        // would hold up the set-up for the full 90 seconds.
        wait_for([&] { return state_of(*s) == scm::kStopped || state_of(*s) == 0; });
        (void)s->remove();
      }
    }
    // A deletion completes only when the service has stopped and its last handle is closed. The
    // handles above are out of scope by now; creating the service before the entry is gone would
    // fail.
    wait_for([] { return !stored_config(windows::kServiceName.data()); });
    fs::create_directories(windows::log_file_path().parent_path());
    std::error_code ec;
    // The old log goes so that the lines found later come from this run. The error code keeps a
    // failed removal from throwing.
    fs::remove(windows::log_file_path(), ec);
  }
};

// The dispatcher connects only in a process the manager launched as a service; this test process
// was started directly, so the call comes back with 1063.
TEST(Win32Dispatcher, AProcessTheManagerDidNotStartIsRefused) {
  auto r = scm::run_dispatcher(windows::kServiceName, [](std::vector<std::string>) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, kControllerConnect);
  EXPECT_EQ(r.error().text, "IO error in winapi call");
  auto named = scm::Manager::open(scm::kManagerConnect);
  ASSERT_TRUE(named);
  // The explicit length, 6 + 1 + 7 = 14, keeps the nul inside the string; without it the name
  // would end after "pellox".
  auto nul = named->open_service(std::string("pellox\0connect", 14), scm::kServiceQueryStatus);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().text, "service name contains a nul byte");
}

TEST_F(Win32Service, DefinedStartedAskedStoppedAndDeleted) {
  auto manager = scm::Manager::open(scm::kManagerConnect | scm::kManagerCreateService);
  ASSERT_TRUE(manager) << manager.error().code;
  auto service = manager->create(probe_config(), kAllAccess);
  ASSERT_TRUE(service) << service.error().code;
  auto again = manager->create(probe_config(), kAllAccess);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, kServiceExists);

  auto stored = stored_config(windows::kServiceName.data());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->type, SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(stored->start, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(stored->error_control, static_cast<DWORD>(SERVICE_ERROR_NORMAL));
  EXPECT_EQ(stored->command_line, wide(probe_config().command_line));
  EXPECT_EQ(stored->account, L"NT AUTHORITY\\NetworkService");
  EXPECT_EQ(stored->display_name, L"Pellox Connect");

  // A changed definition is written over the stored one.
  auto changed = probe_config();
  changed.display_name = "Pellox Connect (changed)";
  ASSERT_TRUE(service->change_config(changed));
  EXPECT_EQ(stored_config(windows::kServiceName.data())->display_name, L"Pellox Connect (changed)");
  // Puts the first definition back, so the service is started from what probe_config() describes.
  ASSERT_TRUE(service->change_config(probe_config()));

  ASSERT_TRUE(service->start());
  // A successful start only means that the launch was accepted; the service reports Running later,
  // by itself.
  ASSERT_TRUE(wait_for([&] { return state_of(*service) == scm::kRunning; })) << state_of(*service);
  auto running = service->query_status();
  ASSERT_TRUE(running);
  EXPECT_GT(running->process_id, 0u);
  // Compares the whole status record, so every field the service reported has to come back through
  // the manager, not just the state.
  EXPECT_EQ(running->status, windows::running_status());
  auto second = service->start();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, kAlreadyRunning);

  auto asked = service->control(scm::kControlInterrogate);
  ASSERT_TRUE(asked) << asked.error().code;
  EXPECT_EQ(asked->current_state, scm::kRunning);
  for (uint32_t control : {scm::kControlPause, scm::kControlContinue, scm::kControlPreshutdown}) {
    EXPECT_FALSE(service->control(control)) << control;
  }
  // A refused control must leave the service as it was.
  EXPECT_EQ(state_of(*service), scm::kRunning);

  ::testing::internal::CaptureStdout();
  auto shown = windows::status();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "pellox-connect: Running\n");
  EXPECT_TRUE(shown);

  auto stopped = service->control(scm::kControlStop);
  ASSERT_TRUE(stopped) << stopped.error().code;
  ASSERT_TRUE(wait_for([&] { return state_of(*service) == scm::kStopped; })) << state_of(*service);
  auto final = service->query_status();
  ASSERT_TRUE(final);
  EXPECT_EQ(final->status.win32_exit_code, 0u);
  EXPECT_EQ(final->status.service_specific_exit_code, 0u);
  // A stopped service has no process, which the manager reports as process id 0.
  EXPECT_EQ(final->process_id, 0u);
  auto late = service->control(scm::kControlStop);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, scm::errors::kServiceNotActive);

  // The service process wrote its log, without colour.
  const std::string log = read_all(windows::log_file_path());
  EXPECT_NE(log.find("probe serving"), std::string::npos) << log;
  EXPECT_NE(log.find("probe stopping"), std::string::npos) << log;
  // The escape byte opens a terminal colour sequence, so its absence shows that the log is plain
  // text.
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;

  ASSERT_TRUE(service->remove());
  // The handle is still open, so the entry outlives the first removal and the second one finds it
  // marked, not missing.
  auto twice = service->remove();
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().code, scm::errors::kServiceMarkedForDelete);
  { auto closed = std::move(*service); }  // the last handle goes: the manager may now remove it
  ASSERT_TRUE(wait_for([] { return !stored_config(windows::kServiceName.data()); }));
  auto gone = manager->open_service(windows::kServiceName, scm::kServiceQueryStatus);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, scm::errors::kServiceDoesNotExist);

  ::testing::internal::CaptureStdout();
  auto absent = windows::status();
  (void)::testing::internal::GetCapturedStdout();
  // Not installed is reported as an error carrying the text, unlike the Running case above, which
  // prints its line.
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), "pellox-connect: not installed");
}

}  // namespace

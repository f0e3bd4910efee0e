// The service manager on Windows: each call of the interface is one call of the service control
// manager's API, its failure carried as GetLastError's number.
#include <windows.h>
#include <winsvc.h>

#include <fmt/format.h>

#include <cwchar>
#include <string>
#include <vector>

#include "platform/service_manager.hpp"

namespace pellox_connect::platform::scm {

namespace {

// Call this straight after the failing API call. The braces evaluate left to right, so the number
// is read before the text is built, since an allocation could overwrite it.
std::unexpected<Error> last_error() {
  return std::unexpected(Error{static_cast<uint32_t>(::GetLastError()), std::string(kApiErrorText)});
}

// ERROR_INVALID_NAME: what the manager itself answers for a name it cannot take.
constexpr uint32_t kInvalidName = 123;

// Converts UTF-8 for the wide API. Those calls take nul-terminated strings, so an embedded nul
// would silently cut the value short and is refused instead. Errors name the role but never the
// text, which may be a password.
Result<std::wstring> wide(std::string_view role, std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(Error{kInvalidName, fmt::format("{} contains a nul byte", role)});
  }
  // MultiByteToWideChar fails on a length of zero, so an empty text must return before it.
  if (text.empty()) return std::wstring();
  // The first call only measures. The length is explicit, so n excludes a terminator: the two
  // bytes of "é" give n = 1. With flags 0, malformed UTF-8 becomes U+FFFD rather than an error.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return std::unexpected(Error{kInvalidName, fmt::format("invalid {} value", role)});
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// The reverse of wide(), but without an error path: null, empty and unconvertible text all give an
// empty string.
std::string narrow(const wchar_t* text) {
  if (!text || !*text) return {};
  const int len = static_cast<int>(std::wcslen(text));
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, len, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, text, len, out.data(), n, nullptr, nullptr);
  return out;
}

// Owns the strings whose c_str() pointers go to the API, so it must outlive the call. has_password
// keeps an absent password (null pointer) apart from an empty one (pointer to an empty string).
struct WideConfig {
  std::wstring name, display_name, command_line, account, password;
  bool has_password = false;
};

// Converts every field before the manager is called, so bad text changes nothing there. The first
// field that fails decides the error.
Result<WideConfig> wide_config(const ServiceConfig& c) {
  WideConfig w;
  auto name = wide("service name", c.name);
  if (!name) return std::unexpected(name.error());
  auto display = wide("display name", c.display_name);
  if (!display) return std::unexpected(display.error());
  auto line = wide("binary path", c.command_line);
  if (!line) return std::unexpected(line.error());
  auto account = wide("account name", c.account);
  if (!account) return std::unexpected(account.error());
  w.name = std::move(*name);
  w.display_name = std::move(*display);
  w.command_line = std::move(*line);
  w.account = std::move(*account);
  if (c.password) {
    auto pw = wide("password", *c.password);
    if (!pw) return std::unexpected(pw.error());
    w.password = std::move(*pw);
    w.has_password = true;
  }
  return w;
}

// Values are matched by position, so this order must follow the declaration of ServiceStatus.
ServiceStatus from_native(const SERVICE_STATUS& s) {
  return ServiceStatus{s.dwServiceType,    s.dwCurrentState, s.dwControlsAccepted, s.dwWin32ExitCode,
                       s.dwServiceSpecificExitCode, s.dwCheckPoint,   s.dwWaitHint};
}

}  // namespace

// Sole owner of the handle, held through unique_ptr: a copy would close it twice.
struct Manager::Impl {
  SC_HANDLE handle = nullptr;
  ~Impl() {
    if (handle) ::CloseServiceHandle(handle);
  }
};

// Closing the handle neither stops nor deletes the service.
struct Service::Impl {
  SC_HANDLE handle = nullptr;
  ~Impl() {
    if (handle) ::CloseServiceHandle(handle);
  }
};

Manager::Manager(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Moving leaves impl_ null, and the methods dereference it unchecked: a moved-from object may only
// be assigned to or destroyed.
Manager::Manager(Manager&&) noexcept = default;
Manager& Manager::operator=(Manager&&) noexcept = default;
Manager::~Manager() = default;

Service::Service(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Service::Service(Service&&) noexcept = default;
Service& Service::operator=(Service&&) noexcept = default;
Service::~Service() = default;

bool manager_present() { return true; }

// The two nulls select this computer and its active service database. The access asked for here
// limits later calls: create() needs SC_MANAGER_CREATE_SERVICE.
Result<Manager> Manager::open(uint32_t access) {
  SC_HANDLE h = ::OpenSCManagerW(nullptr, nullptr, access);
  if (!h) return last_error();
  auto impl = std::make_unique<Impl>();
  impl->handle = h;
  return Manager(std::move(impl));
}

// The access applies to the returned handle, not to the service. The three nulls mean no load
// order group, no tag and no dependencies.
Result<Service> Manager::create(const ServiceConfig& config, uint32_t access) const {
  auto w = wide_config(config);
  if (!w) return std::unexpected(w.error());
  SC_HANDLE h = ::CreateServiceW(impl_->handle, w->name.c_str(), w->display_name.c_str(), access, config.service_type,
                                 config.start_type, config.error_control, w->command_line.c_str(), nullptr, nullptr,
                                 nullptr, w->account.c_str(), w->has_password ? w->password.c_str() : nullptr);
  if (!h) return last_error();
  auto impl = std::make_unique<Service::Impl>();
  impl->handle = h;
  return Service(std::move(impl));
}

Result<Service> Manager::open_service(std::string_view name, uint32_t access) const {
  auto wname = wide("service name", name);
  if (!wname) return std::unexpected(wname.error());
  SC_HANDLE h = ::OpenServiceW(impl_->handle, wname->c_str(), access);
  if (!h) return last_error();
  auto impl = std::make_unique<Service::Impl>();
  impl->handle = h;
  return Service(std::move(impl));
}

// The handle picks the service, so config.name is not sent, yet a name that wide() refuses still
// fails the call. Nulls here mean "leave as it is": group, tag, dependencies and an absent
// password keep their present values.
Result<void> Service::change_config(const ServiceConfig& config) const {
  auto w = wide_config(config);
  if (!w) return std::unexpected(w.error());
  if (!::ChangeServiceConfigW(impl_->handle, config.service_type, config.start_type, config.error_control,
                              w->command_line.c_str(), nullptr, nullptr, nullptr, w->account.c_str(),
                              w->has_password ? w->password.c_str() : nullptr, w->display_name.c_str())) {
    return last_error();
  }
  return {};
}

// When set, the recovery actions also run if the service reports Stopped with a nonzero exit code,
// not only if its process dies without reporting.
Result<void> Service::set_failure_actions_flag(bool on_non_crash_failures) const {
  SERVICE_FAILURE_ACTIONS_FLAG flag{};
  flag.fFailureActionsOnNonCrashFailures = on_non_crash_failures ? TRUE : FALSE;
  if (!::ChangeServiceConfig2W(impl_->handle, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag)) return last_error();
  return {};
}

// Success means the service was launched, not that it is running: it may still be starting, which
// query_status() shows.
Result<void> Service::start() const {
  if (!::StartServiceW(impl_->handle, 0, nullptr)) return last_error();
  return {};
}

Result<ServiceStatus> Service::control(uint32_t control) const {
  SERVICE_STATUS s{};
  if (!::ControlService(impl_->handle, control, &s)) return last_error();
  return from_native(s);
}

// Unlike control(), this sends nothing to the service and also gives the process id, which is 0
// when the service is stopped.
Result<ServiceStatusProcess> Service::query_status() const {
  SERVICE_STATUS_PROCESS s{};
  DWORD needed = 0;
  if (!::QueryServiceStatusEx(impl_->handle, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s), sizeof s,
                              &needed)) {
    return last_error();
  }
  SERVICE_STATUS plain{s.dwServiceType,   s.dwCurrentState, s.dwControlsAccepted, s.dwWin32ExitCode,
                       s.dwServiceSpecificExitCode, s.dwCheckPoint,   s.dwWaitHint};
  return ServiceStatusProcess{from_native(plain), s.dwProcessId};
}

// Only marks the service for deletion. It disappears once it has stopped and every open handle to
// it, this one included, is closed.
Result<void> Service::remove() const {
  if (!::DeleteService(impl_->handle)) return last_error();
  return {};
}

// ---------------------------------------------------------------------------------------------
// Dispatcher

namespace {

// One service per process: the dispatcher's table and the handler's context live as long as it.
ServiceMain g_main = nullptr;

// Runs on a thread the dispatcher starts, with the service name as the first argument. g_main must
// be set by then.
void WINAPI service_main_entry(DWORD argc, LPWSTR* argv) {
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(narrow(argv[i]));
  g_main(std::move(args));
}

// Carries the handler and its own context through the single pointer that Windows passes back.
struct HandlerContext {
  ControlHandler handler;
  void* context;
};

DWORD WINAPI handler_entry(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context) {
  const auto* c = static_cast<const HandlerContext*>(context);
  return c->handler(control, event_type, event_data, c->context);
}

}  // namespace

// Blocks until the service has stopped. A process not started by the service manager, such as one
// run from a console, gets error 1063.
Result<void> run_dispatcher(std::string_view name, ServiceMain main) {
  auto wname = wide("service name", name);
  if (!wname) return std::unexpected(wname.error());
  static std::wstring table_name;
  table_name = std::move(*wname);
  // Must come before the dispatcher call, whose new thread reads it.
  g_main = main;
  // The null entry marks the end of the table.
  SERVICE_TABLE_ENTRYW table[2] = {{table_name.data(), service_main_entry}, {nullptr, nullptr}};
  if (!::StartServiceCtrlDispatcherW(table)) return last_error();
  return {};
}

Result<StatusHandle> register_control_handler(std::string_view name, ControlHandler handler, void* context) {
  auto wname = wide("service name", name);
  if (!wname) return std::unexpected(wname.error());
  // Controls may still arrive until the process ends: the context is never freed.
  auto* ctx = new HandlerContext{handler, context};
  SERVICE_STATUS_HANDLE h = ::RegisterServiceCtrlHandlerExW(wname->c_str(), handler_entry, ctx);
  if (!h) {
    // Read before the delete, which could change the last error. After a failed registration
    // nothing else holds ctx, so it can be freed.
    auto err = last_error();
    delete ctx;
    return err;
  }
  // A status handle needs no closing, so it travels as a plain number that set_status() casts
  // back.
  return StatusHandle(reinterpret_cast<uintptr_t>(h));
}

Result<void> set_status(const StatusHandle& handle, const ServiceStatus& status) {
  SERVICE_STATUS s{status.service_type,      status.current_state, status.controls_accepted, status.win32_exit_code,
                   status.service_specific_exit_code, status.check_point,   status.wait_hint};
  if (!::SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(handle.raw()), &s)) return last_error();
  return {};
}

}  // namespace pellox_connect::platform::scm

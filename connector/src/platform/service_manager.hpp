// The OS service manager behind a narrow interface: the manager's service database (create,
// open, configure, start, control, query, delete), the dispatcher a service process hands its
// main thread to, and the status reports of a running service. The values are the Windows
// service control manager's own (access masks, states, controls, error numbers), so a Windows
// build maps each call to one API call. On Linux a stand-in folder named by
// PELLOX_SERVICE_STANDIN plays the manager (service_standin.hpp); without it every call fails.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellox_connect::platform::scm {

// A failed call. The text is what callers show after their own context ("IO error in winapi
// call", "service name contains a nul byte"); the code is the system's error number, kept for
// decisions and diagnostics, never part of the text.
struct Error {
  uint32_t code = 0;
  std::string text;
};

template <class T>
using Result = std::expected<T, Error>;

inline constexpr std::string_view kApiErrorText = "IO error in winapi call";

// Error numbers callers tell apart (Windows values).
namespace errors {
inline constexpr uint32_t kAccessDenied = 5;
inline constexpr uint32_t kCallNotImplemented = 120;
inline constexpr uint32_t kInvalidLevel = 124;
inline constexpr uint32_t kServiceDoesNotExist = 1060;
inline constexpr uint32_t kServiceNotActive = 1062;
inline constexpr uint32_t kServiceSpecificError = 1066;
inline constexpr uint32_t kServiceMarkedForDelete = 1072;
}  // namespace errors

// Access rights.
inline constexpr uint32_t kManagerConnect = 0x0001;
inline constexpr uint32_t kManagerCreateService = 0x0002;
inline constexpr uint32_t kServiceChangeConfig = 0x0002;
inline constexpr uint32_t kServiceQueryStatus = 0x0004;
inline constexpr uint32_t kServiceStart = 0x0010;
inline constexpr uint32_t kServiceStop = 0x0020;
inline constexpr uint32_t kServicePauseContinue = 0x0040;
inline constexpr uint32_t kServiceInterrogate = 0x0080;
inline constexpr uint32_t kServiceDelete = 0x10000;

// Definition values.
inline constexpr uint32_t kOwnProcess = 0x10;
inline constexpr uint32_t kAutoStart = 2;
inline constexpr uint32_t kErrorNormal = 1;

// States (ServiceStatus::current_state).
inline constexpr uint32_t kStopped = 1;
inline constexpr uint32_t kStartPending = 2;
inline constexpr uint32_t kStopPending = 3;
inline constexpr uint32_t kRunning = 4;

// Controls, and the flags a running service accepts them with.
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlPause = 2;
inline constexpr uint32_t kControlContinue = 3;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;
inline constexpr uint32_t kControlPreshutdown = 15;
inline constexpr uint32_t kAcceptStop = 0x1;
inline constexpr uint32_t kAcceptShutdown = 0x4;

// Everything a create writes, and a change writes over an existing service.
struct ServiceConfig {
  std::string name;
  std::string display_name;
  uint32_t service_type = kOwnProcess;
  uint32_t start_type = kAutoStart;
  uint32_t error_control = kErrorNormal;
  std::string command_line;  // the executable, quoted as the OS needs, then its arguments
  std::string account;
  std::optional<std::string> password;
};

// A service's status as it reports it (the SERVICE_STATUS record).
struct ServiceStatus {
  uint32_t service_type = kOwnProcess;
  uint32_t current_state = kStopped;
  uint32_t controls_accepted = 0;
  uint32_t win32_exit_code = 0;
  uint32_t service_specific_exit_code = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint = 0;
  bool operator==(const ServiceStatus&) const = default;
};

struct ServiceStatusProcess {
  ServiceStatus status;
  uint32_t process_id = 0;  // 0 when no process runs the service
};

class Service;

// Whether this system has the manager at all: Windows always; Linux only while the stand-in's
// folder is named.
bool manager_present();

// A handle to the manager's database; closed when it goes.
class Manager {
 public:
  struct Impl;
  // OpenSCManagerW(no machine, the active database, access).
  static Result<Manager> open(uint32_t access);

  Manager(Manager&&) noexcept;
  Manager& operator=(Manager&&) noexcept;
  ~Manager();

  // CreateServiceW: no load-order group, tag or dependencies.
  Result<Service> create(const ServiceConfig& config, uint32_t access) const;
  // OpenServiceW.
  Result<Service> open_service(std::string_view name, uint32_t access) const;

 private:
  explicit Manager(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A handle to one service; closed when it goes.
class Service {
 public:
  struct Impl;
  explicit Service(std::unique_ptr<Impl> impl);
  Service(Service&&) noexcept;
  Service& operator=(Service&&) noexcept;
  ~Service();

  // ChangeServiceConfigW with every field of the definition (the name stays).
  Result<void> change_config(const ServiceConfig& config) const;
  // ChangeServiceConfig2W(SERVICE_CONFIG_FAILURE_ACTIONS_FLAG): whether the recovery actions
  // also run when the service reports Stopped with a non-zero exit code.
  Result<void> set_failure_actions_flag(bool on_non_crash_failures) const;
  // StartServiceW without arguments.
  Result<void> start() const;
  // ControlService; the status is the one the service last reported.
  Result<ServiceStatus> control(uint32_t control) const;
  // QueryServiceStatusEx(SC_STATUS_PROCESS_INFO).
  Result<ServiceStatusProcess> query_status() const;
  // DeleteService: the manager removes the service once it has stopped.
  Result<void> remove() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------------------------
// Inside the service process.

// Called on a thread of the dispatcher's with the service's start arguments.
using ServiceMain = void (*)(std::vector<std::string> args);
// Called on the dispatcher's thread for each control; returns NO_ERROR (0) or an error number.
// It must not block.
using ControlHandler = uint32_t (*)(uint32_t control, uint32_t event_type, void* event_data, void* context);

// StartServiceCtrlDispatcherW with one entry: connects this process to the manager as the
// service `name`, runs `main` on a thread of its own and returns once it has returned. Fails at
// once when the manager did not start this process.
Result<void> run_dispatcher(std::string_view name, ServiceMain main);

// The SERVICE_STATUS_HANDLE of a registered handler; never closed.
class StatusHandle {
 public:
  explicit StatusHandle(uintptr_t raw) : raw_(raw) {}
  uintptr_t raw() const { return raw_; }

 private:
  uintptr_t raw_;
};

// RegisterServiceCtrlHandlerExW. `context` must outlive every control the manager can deliver.
Result<StatusHandle> register_control_handler(std::string_view name, ControlHandler handler, void* context);
// SetServiceStatus.
Result<void> set_status(const StatusHandle& handle, const ServiceStatus& status);

}  // namespace pellox_connect::platform::scm

// service install, uninstall and status.
#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "paths.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "rebind_guard.hpp"
#include "service/swap.hpp"
#include "service/service.hpp"
#include "service/windows.hpp"

namespace pellox_connect::service::windows {

namespace fs = std::filesystem;
namespace scm = platform::scm;
using platform::path_text;

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

std::string context(std::string_view prefix, const scm::Error& e) { return fmt::format("{}: {}", prefix, e.text); }

// Before anything is created or copied: on a system without the manager every step would be
// undone by the first call to it.
Result<void> require_manager() {
  if (scm::manager_present()) return {};
  return fail("the Windows service manager is not on this system: `service` install, uninstall and status run on "
              "Windows");
}

constexpr uint32_t kServiceAccess =
    scm::kServiceStop | scm::kServiceStart | scm::kServiceQueryStatus | scm::kServiceChangeConfig;
constexpr int kStopPolls = 20;
constexpr auto kStopPollInterval = std::chrono::milliseconds(500);
const std::vector<std::string> kRecoveryArgs = {"failure", "pellox-connect", "reset=", "86400",
                                                "actions=", "restart/5000/restart/5000/restart/5000"};

fs::path data_folder() { return paths::data_root() / "PelloxConnect"; }

// Progress lines go out before a tool's own output does.
template <class... A>
void say(fmt::format_string<A...> f, A&&... a) {
  fmt::print(f, std::forward<A>(a)...);
  std::fflush(stdout);
}

// A service whose process has ended is stopped whatever it last reported: a process that dies
// (or whose Stopped report the manager lost) can no longer write into the data folder.
bool stopped_or_unknown(const scm::Service& service) {
  auto st = service.query_status();
  if (!st || st->status.current_state == scm::kStopped) return true;
  return st->process_id != 0 && !platform::process_alive(static_cast<long>(st->process_id));
}

// Polls until the service reports Stopped (or cannot be queried), at most 20 times 500 ms.
bool wait_stopped(const scm::Service& service) {
  for (int i = 0; i < kStopPolls; ++i) {
    std::this_thread::sleep_for(kStopPollInterval);
    if (stopped_or_unknown(service)) return true;
  }
  return false;
}

scm::ServiceConfig definition(const fs::path& exe) {
  scm::ServiceConfig c;
  c.name = kServiceName;
  c.display_name = kDisplayName;
  c.service_type = scm::kOwnProcess;
  c.start_type = scm::kAutoStart;
  c.error_control = scm::kErrorNormal;
  c.command_line = service_command_line(exe);
  c.account = kServiceAccount;
  return c;
}

Result<void> create_and_grant(const fs::path& folder) {
  if (auto r = platform::create_directories(folder); !r) {
    return fail(fmt::format("create {}: {}", path_text(folder), r.error().message));
  }
  return exec("icacls", {path_text(folder), "/grant", fmt::format("{}:(OI)(CI)M", kServiceAccount)});
}

std::string first_install_config(const std::string& url, const std::string& token) {
  std::string out;
  pellox_channel::protocol::json::Writer w(out, true);
  w.begin_object();
  w.key("url");
  w.string(url);
  w.key("enrollment_token");
  w.string(token);
  w.key("state_path");
  w.string(path_text(paths::state_json()));
  w.key("connections_path");
  w.string(path_text(paths::connections_json()));
  w.end_object();
  return out;
}

// An owner-only file written whole; any failing step reads "write {path}: {cause}".
Result<void> write_private(const fs::path& path, std::string_view content) {
  auto r = platform::replace_file_steps(path, content, platform::Access::Private);
  if (!r) return fail(fmt::format("write {}: {}", path_text(path), r.error().error.message));
  return {};
}

// Step 5: the state path to re-enroll with when a new token went into an existing config.
Result<std::optional<fs::path>> settle_config(const InstallArgs& args) {
  const auto config = paths::config_json();
  if (!platform::has_metadata(config)) {
    if (!args.url) return fail("first install needs --url");
    if (!args.token) return fail("first install needs --token");
    if (auto r = write_private(config, first_install_config(*args.url, *args.token)); !r) return std::unexpected(r.error());
    say("wrote {}\n", path_text(config));
    return std::optional<fs::path>();
  }
  if (!args.token) {
    say("keeping existing {}\n", path_text(config));
    return std::optional<fs::path>();
  }
  auto state = service::write_token_into_config(config, *args.token, args.url);
  if (!state) return std::unexpected(state.error());
  say("wrote the new enrollment token to {}\n", path_text(config));
  return std::optional<fs::path>(std::move(*state));
}

Result<scm::Service> define_service(const scm::Manager& manager, const fs::path& exe) {
  const auto def = definition(exe);
  auto created = manager.create(def, kServiceAccess);
  if (created) return std::move(*created);
  auto existing = open_service(manager, kServiceAccess);
  if (!existing) return fail(context("open existing service", existing.error()));
  if (auto r = existing->change_config(def); !r) return fail(context("update service config", r.error()));
  return std::move(*existing);
}

// Deletes everything below and including `root`, going on past what cannot be deleted (files in
// use stay). Links are removed, never followed.
void remove_tree(const fs::path& root) {
  std::error_code ec;
  const auto st = fs::symlink_status(root, ec);
  if (ec) return;
  if (fs::is_directory(st)) {
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) remove_tree(it->path());
  }
  fs::remove(root, ec);
}

}  // namespace

fs::path log_file_path() { return data_folder() / "pellox-connect.log"; }

scm::Result<scm::Manager> open_manager(uint32_t access) { return scm::Manager::open(access); }

scm::Result<scm::Service> open_service(const scm::Manager& manager, uint32_t access) {
  return manager.open_service(kServiceName, access);
}

Result<void> exec(std::string_view program, const std::vector<std::string>& args) {
  auto ran = platform::run_process({platform::system_program(program), args});
  if (!ran) return fail(fmt::format("exec {}: {}", program, ran.error().message));
  if (ran->status.success()) return {};
  std::string joined;
  for (const auto& a : args) {
    if (!joined.empty()) joined += ' ';
    joined += a;
  }
  return fail(fmt::format("{} {} failed ({})", program, joined, platform::exit_status_text(ran->status)));
}

Result<void> install(const InstallArgs& args) {
  if (auto r = require_manager(); !r) return r;
  auto staged = service::stage_binary();
  if (!staged) return std::unexpected(staged.error());
  if (auto r = create_and_grant(data_folder()); !r) return r;
  if (auto r = create_and_grant(paths::install_root()); !r) return r;
  auto exe = service::install_current_exe(*staged);
  if (!exe) return std::unexpected(exe.error());

  auto reenroll_state = settle_config(args);
  if (!reenroll_state) return std::unexpected(reenroll_state.error());

  const auto connections = paths::connections_json();
  if (!platform::has_metadata(connections)) {
    if (auto r = write_private(connections, "{}\r\n"); !r) return r;
    say("seeded {} (add your DSNs!)\n", path_text(connections));
  }

  auto manager = open_manager(scm::kManagerConnect | scm::kManagerCreateService);
  if (!manager) return fail(context("open service manager (run as Administrator?)", manager.error()));
  auto service = define_service(*manager, *exe);
  if (!service) return std::unexpected(service.error());

  // Step 9: the running instance goes; without a new token a failed stop shows at the start.
  if (!stopped_or_unknown(*service)) {
    (void)service->control(scm::kControlStop);
    (void)wait_stopped(*service);
  }

  if (*reenroll_state) {
    if (!stopped_or_unknown(*service)) {
      return fail(fmt::format("{0} did not stop within 10s; stop it (sc.exe stop {0}) and re-run to re-enroll",
                              kServiceName));
    }
    if (auto r = service::reenroll_move_aside(**reenroll_state, rebind_guard::marker_path()); !r) return r;
  }

  if (auto r = exec("sc.exe", kRecoveryArgs); !r) return r;
  // The recovery actions also answer a service that reports a failure on its own, not only a
  // vanished process.
  // A manager without that setting (Wine's: it runs no recovery actions at all) leaves nothing
  // for the flag to change.
  if (auto r = service->set_failure_actions_flag(true); !r && r.error().code != scm::errors::kInvalidLevel) {
    return fail(context("set failure actions flag", r.error()));
  }

  if (auto r = service->start(); !r) return fail(context("start service", r.error()));

  say("\ninstalled. next steps:\n  1. add Postgres DSN(s) to {}\n  2. sc.exe stop {} && sc.exe start {}\n  3. logs: {}\n",
      path_text(connections), kServiceName, kServiceName, path_text(log_file_path()));
  return {};
}

Result<void> uninstall(bool purge) {
  if (auto r = require_manager(); !r) return r;
  const auto data = data_folder();
  const auto install_root = paths::install_root();
  if (purge) {
    // A base folder from an empty or relative ProgramData / ProgramFiles would aim the purge at
    // the working directory.
    for (const auto& root : {data, install_root}) {
      if (!root.is_absolute()) {
        return fail(fmt::format("refusing to purge {}: not an absolute path", path_text(root)));
      }
      // Removing a link removes only the link: the token, credential and DSNs behind it would
      // stay while the message said they were gone.
      std::error_code ec;
      if (fs::is_symlink(fs::symlink_status(root, ec))) {
        return fail(fmt::format("refusing to purge {}: it is a link; remove it and the folder it points to by hand",
                                path_text(root)));
      }
    }
  }
  auto manager = open_manager(scm::kManagerConnect);
  if (!manager) return fail(context("open service manager (run as Administrator?)", manager.error()));

  bool removed = false;
  std::optional<scm::Service> service;
  if (auto opened = open_service(*manager, scm::kServiceDelete | scm::kServiceStop | scm::kServiceQueryStatus)) {
    service = std::move(*opened);
    (void)service->control(scm::kControlStop);
    if (auto r = service->remove(); !r && r.error().code != scm::errors::kServiceMarkedForDelete) {
      return fail(context("delete service", r.error()));
    }
    removed = true;
  } else if (opened.error().code != scm::errors::kServiceDoesNotExist) {
    // It exists but may not be removed from here: saying it was would be false.
    return fail(context("open service (run as Administrator?)", opened.error()));
  }

  if (purge) {
    // The daemon must be gone first, or it writes its credential back into the data folder.
    if (service && !stopped_or_unknown(*service) && !wait_stopped(*service)) {
      return fail(fmt::format("{0} did not stop within 10s; stop it (sc.exe stop {0}) and re-run to purge", kServiceName));
    }
    service.reset();
    remove_tree(data);
    remove_tree(install_root);
    if (removed) {
      say("removed service, config, state, and binaries\n");
    } else {
      say("{} is not installed; removed config, state, and binaries\n", kServiceName);
    }
    return {};
  }
  if (removed) {
    say("removed service; kept {} (use --purge to remove)\n", path_text(data));
  } else {
    say("{} is not installed; kept {} (use --purge to remove)\n", kServiceName, path_text(data));
  }
  return {};
}

Result<void> status() {
  if (auto r = require_manager(); !r) return r;
  auto manager = open_manager(scm::kManagerConnect);
  if (!manager) return fail(context("open service manager", manager.error()));
  auto service = open_service(*manager, scm::kServiceQueryStatus);
  if (!service) return fail(fmt::format("{}: not installed", kServiceName));
  auto st = service->query_status();
  if (!st) return fail(context("query status", st.error()));
  static constexpr std::string_view kWords[] = {"Stopped", "StartPending", "StopPending", "Running",
                                                "ContinuePending", "PausePending", "Paused"};
  const uint32_t state = st->status.current_state;
  if (state < 1 || state > 7) return fail("query status: invalid service status value");
  say("{}: {}\n", kServiceName, kWords[state - 1]);
  return {};
}

}  // namespace pellox_connect::service::windows

#include "daemon/daemon.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "config/local_config_guard.hpp"
#include "fs/fs.hpp"
#include "paths.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "platform/signals.hpp"
#include "rebind_guard.hpp"
#include "runner/handler.hpp"
#include "runner/runner.hpp"
#include "runtime/duration.hpp"
#include "runtime/log.hpp"
#include "service/windows.hpp"
#include "source/engines.hpp"
#include "source/registry.hpp"
#include "state/state.hpp"
#include "transport/client.hpp"
#include "transport/url.hpp"
#include "update_guard.hpp"
#include "version/version.hpp"

namespace pellox_connect::daemon {

namespace {

namespace asio = boost::asio;
namespace log = pellox_channel::log;
namespace runtime = pellox_channel::runtime;
namespace client = pellox_channel::transport::client;
namespace protocol = pellox_channel::protocol;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kTarget = "pellox_connect::daemon";

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(runtime::saturating_add(std::chrono::steady_clock::now(), d));
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> update_trial_timer(std::chrono::nanoseconds window) {
  co_await sleep_for(window);
  update_guard::mark_stable();
}

asio::awaitable<void> rebind_trial_watchdog(std::chrono::nanoseconds window,
                                            std::shared_ptr<runner::Session> session,
                                            std::shared_ptr<runtime::Event> restart) {
  co_await sleep_for(window);
  // During a trial the channel dials the target, so an enrollment in this process was over the
  // target, whether or not its confirmation reached the disk.
  if (session->enrolled() || rebind_guard::is_confirmed()) co_return;
  log::error(kTarget,
             "rebind target did not enroll within the trial window; exiting so the supervisor relaunches (retry, "
             "then revert)");
  restart->set();
}

// The channel client's run as a task of its own, so a close request can let it finish its
// closing handshake instead of cutting it.
asio::awaitable<void> serve(client::ChannelClient channel, std::shared_ptr<runner::Handler> handler,
                            client::OutboundReceiver inbound, std::shared_ptr<runtime::Event> done) {
  co_await client::ChannelClient::run(std::move(channel), std::move(handler), std::move(inbound));
  done->set();
}

// Asks the channel to close and gives it until `deadline` to do so.
asio::awaitable<void> close_channel(const client::ChannelCloser& closer, const runtime::Event& done,
                                    std::chrono::nanoseconds deadline) {
  closer.request();
  auto finished = done.wait();
  auto late = sleep_for(deadline);
  (void)co_await (std::move(finished) || std::move(late));
}

void spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  asio::co_spawn(asio::make_strand(ex), std::move(task), asio::detached);
}

// One daemon per state file: the lock beside it is held for the life of the process.
std::expected<platform::FileLock, std::string> lock_state(const std::filesystem::path& state_path) {
  const auto text = platform::path_text(state_path);
  auto lock_path = state_path;
  lock_path += ".lock";
  if (auto folder = state_path.parent_path(); !folder.empty()) {
    if (auto made = platform::create_directories(folder); !made)
      return fail(fmt::format("lock state file {}: {}", text, made.error().message));
  }
  auto lock = platform::FileLock::try_lock(lock_path);
  if (!lock) return fail(fmt::format("lock state file {}: {}", text, lock.error().message));
  if (!lock->held()) return fail(fmt::format("state file {} is in use by another connector process", text));
  return std::move(*lock);
}

// One daemon per install root, taken before the update guard counts a boot: a second `run`
// refused later would otherwise have counted a trial, and at the limit rolled `current` back
// under the daemon that runs. An install root that does not exist has nothing to guard.
std::expected<std::optional<platform::FileLock>, std::string> lock_install_root() {
  const auto root = paths::install_root();
  auto meta = platform::stat_path(root);
  if (!meta || meta->kind != platform::EntryKind::Dir) return std::nullopt;
  const auto text = platform::path_text(root);
  auto lock = platform::FileLock::try_lock(root / "daemon.lock");
  if (!lock) return fail(fmt::format("lock install root {}: {}", text, lock.error().message));
  if (!lock->held()) return fail(fmt::format("install root {} is in use by another connector process", text));
  return std::optional<platform::FileLock>(std::move(*lock));
}

// What no filesystem root serves: the files the configuration came from, the state file, and
// the files the connector keeps beside its data and install folders' own.
std::vector<std::filesystem::path> own_files(const config::Config& cfg) {
  auto files = cfg.own_files;
  for (auto p : {local_config_guard::override_path(), update_guard::marker_path(), rebind_guard::marker_path(),
                 service::windows::log_file_path()})
    files.push_back(std::move(p));
  return files;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shutdown signal

Shutdown Shutdown::console() { return Shutdown{}; }

Shutdown Shutdown::service(std::function<asio::awaitable<void>()> stop_requested) {
  Shutdown s;
  s.stop_requested_ = std::move(stop_requested);
  return s;
}

asio::awaitable<void> Shutdown::wait(const asio::any_io_executor& ex) const {
  if (stop_requested_) return stop_requested_();
  return platform::console_interrupt(ex);
}

// ---------------------------------------------------------------------------------------------
// Settings and capabilities

Settings Settings::from_environment() {
  Settings s;
  if (auto ms = platform::env_var("PELLOX_CONNECT_TEST_TRIAL_MS")) {
    uint64_t n = 0;
    bool ok = !ms->empty() && ms->size() <= 19;
    for (char c : *ms) ok = ok && c >= '0' && c <= '9', n = n * 10 + static_cast<uint64_t>(c - '0');
    if (ok) s.trial_window = runtime::saturating_millis(n);
  }
  if (auto roots = platform::env_var("PELLOX_CONNECT_TEST_TLS_ROOTS")) {
    if (auto pem = platform::read_file(*roots)) s.tls_roots = std::move(*pem);
  }
  return s;
}

std::vector<std::string> capabilities(const config::Config& config) {
  std::vector<std::string> caps;
  if (source::engine_built(config::Engine::Postgres)) caps.emplace_back("source:postgres");
  if (source::engine_built(config::Engine::SqlServer)) caps.emplace_back("source:sqlserver");
  if (source::engine_built(config::Engine::MySql)) caps.emplace_back("source:mysql");
  for (const char* c : {"browse:source", "browse:describe", "extract:snapshot", "query:sql"}) caps.emplace_back(c);
  if (!config.filesystems.empty()) {
    caps.emplace_back("fs:browse");
    caps.emplace_back("fs:copy");
  }
  for (const auto& f : config.features)
    if (std::find(caps.begin(), caps.end(), f) == caps.end()) caps.push_back(f);
  return caps;
}

// ---------------------------------------------------------------------------------------------
// The run

asio::awaitable<std::expected<void, std::string>> run(Shutdown shutdown, Settings settings) {
  // Every task below gets a strand made from the root: strands made from the daemon's own
  // would run one at a time with it.
  const auto executor = runtime::root_executor(co_await asio::this_coro::executor);
  auto session = std::make_shared<runner::Session>();
  auto restart = std::make_shared<runtime::Event>();

  auto install_lock = lock_install_root();
  if (!install_lock) co_return fail(std::move(install_lock.error()));

  // 1. The update guard settles a trial boot before anything else is read.
  switch (update_guard::on_boot()) {
    case update_guard::BootOutcome::RolledBack:
      platform::exit_now(0);
    case update_guard::BootOutcome::OnTrial:
      spawn(executor, update_trial_timer(settings.trial_window));
      break;
    case update_guard::BootOutcome::Normal:
      break;
  }

  // 2. Configuration, and the lock that keeps one daemon per state file.
  auto loaded = config::load();
  if (!loaded) co_return fail(std::move(loaded.error()));
  config::Config cfg = std::move(*loaded);
  auto state_lock = lock_state(cfg.state_path);
  if (!state_lock) co_return fail(std::move(state_lock.error()));
  fs::set_own_files(own_files(cfg));

  // 3. The channel URL.
  std::string url;
  auto choice = rebind_guard::on_boot();
  switch (choice.kind) {
    case rebind_guard::UrlChoice::Kind::Configured:
      url = cfg.url;
      break;
    case rebind_guard::UrlChoice::Kind::Confirmed:
      url = std::move(choice.target_url);
      break;
    case rebind_guard::UrlChoice::Kind::Trial:
      spawn(executor, rebind_trial_watchdog(settings.trial_window, session, restart));
      url = std::move(choice.target_url);
      break;
  }

  // 4. State. A file that exists but cannot be read must not be mistaken for a first start:
  // enrolling anew would spend the token and drop the identity the file holds.
  std::shared_ptr<state::State> state = co_await state::load(cfg.state_path);
  if (const auto& err = state->read_error())
    co_return fail(fmt::format("read state file {}: {}", platform::path_text(cfg.state_path), *err));

  // 5. Identity.
  protocol::EnrollAuth identity;
  if (auto stored = co_await state->identity()) {
    identity.kind = protocol::EnrollAuth::ConnectorCredential{stored->connector_id, std::move(stored->credential)};
  } else if (cfg.enrollment_token) {
    identity.kind = protocol::EnrollAuth::EnrollmentToken{*cfg.enrollment_token};
  } else {
    co_return fail("no stored credential and no enrollment token configured; cannot enroll");
  }

  // 6-9. Outbound queue, sources, filesystem roots, runner.
  auto [outbound, inbound] = client::make_outbound_queue(executor, client::EncodeAt::Sender);
  auto sources = std::make_shared<source::ConnectionRegistry>(cfg.connections);
  auto roots = std::make_shared<const config::FilesystemMap>(cfg.filesystems);
  auto runner = runner::Runner::create(std::move(sources), roots, state, std::move(outbound), url, executor,
                                       [restart] { restart->set(); });
  runner->update_options.tls_roots = settings.tls_roots;
  auto handler = std::make_shared<runner::Handler>(runner, session);

  // 10. The engine section has nothing to serve it here.
  if (cfg.j4)
    co_return fail(fmt::format("`j4` is configured, but j4:serve is not available on {}; remove the `j4` section",
                               platform::os_name()));

  // 11-14. Connector information, capabilities, channel settings, client.
  client::ChannelSettings cs;
  cs.url = url;
  cs.connector = protocol::ConnectorInfo{std::string(version()), paths::host_name(), std::string(platform::os_name()),
                                         std::string(platform::arch_name())};
  cs.capabilities = capabilities(cfg);
  cs.identity = std::move(identity);
  cs.heartbeat_interval = std::chrono::seconds(30);
  cs.backoff = client::BackoffSettings{2.0, 0.2, std::chrono::milliseconds(500), std::chrono::seconds(30)};
  cs.tls_roots = settings.tls_roots;
  // Every exit the daemon asks for closes the channel first; these keep that within the limit.
  cs.drain_timeout = settings.close_deadline / 2;
  cs.close_timeout = settings.close_deadline / 4;
  client::ChannelClient channel(std::move(cs));
  const client::ChannelCloser closer = channel.closer();

  // 15-16. The interrupt handler is in place before the first dial.
  log::info(kTarget, "pellox-connect starting", {{"url", client::shown_url(url)}});
  auto stop = shutdown.wait(executor);
  auto served = std::make_shared<runtime::Event>();
  spawn(executor, serve(std::move(channel), handler, std::move(inbound), served));
  auto client_ended = served->wait();
  auto restarting = restart->wait();
  auto ended = co_await (std::move(stop) || std::move(client_ended) || std::move(restarting));

  // 17.
  switch (ended.index()) {
    case 0:
      log::info(kTarget, "shutdown signal received");
      co_await close_channel(closer, *served, settings.close_deadline);
      break;
    case 2:
      co_await close_channel(closer, *served, settings.close_deadline);
      platform::exit_now(0);
    default:
      break;
  }
  log::info(kTarget, "pellox-connect shut down");
  co_return std::expected<void, std::string>{};
}

}  // namespace pellox_connect::daemon

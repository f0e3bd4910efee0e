// Command dispatch: every command kind gets its answer here, one command at a time.
#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "config/local_config_guard.hpp"
#include "paths.hpp"
#include "rebind_guard.hpp"
#include "runner/fs_tasks.hpp"
#include "runner/runner.hpp"
#include "runner/self_update.hpp"
#include "runtime/log.hpp"
#include "transport/url.hpp"
#include "version/version.hpp"

namespace pellox_connect::runner {

namespace {

namespace asio = boost::asio;
namespace log = pellox_channel::log;
using protocol::JobState;

constexpr std::string_view kTarget = "pellox_connect::runner";
constexpr std::string_view kNoNewJobs = "self-update in progress; not accepting new jobs";
constexpr std::string_view kRestartUnderWay = "a restart (update or rebind) is already in progress";

// A refused job is answered twice: the acknowledgement, then its failed status.
awaitable<void> refuse_job(Runner& runner, const Uuid& command_id, const Uuid& job_id, std::string text) {
  // The text is passed on intact here because the status below still needs it, and moves it.
  co_await send_command_ack(runner, command_id, false, text);
  co_await send_job_status(runner, job_id, JobState::Failed, 0, std::nullopt, std::move(text));
}

// The lock is released on return, so the number is a snapshot: jobs may leave the registry before
// the caller uses it.
awaitable<std::size_t> job_count(Runner& runner) {
  auto jobs = co_await runner.jobs.lock();
  co_return jobs.count();
}

// A rebind or push restarts only with no job registered and no other restart under way; on
// admission `restarting` is set. `refused` prefixes the in-flight refusal.
awaitable<bool> admit_restart(Runner& runner, const Uuid& command_id, std::string_view refused) {
  // Checked before the flag is touched, so a refusal for running jobs leaves `restarting` as it
  // was.
  if (const auto n = co_await job_count(runner); n != 0) {
    co_await send_command_ack(runner, command_id, false, fmt::format("{}: {} job(s) in flight", refused, n));
    co_return false;
  }
  // The exchange tests and claims in one step, so of two callers just one sees false. Whoever is
  // admitted owns the flag and must clear it if it then gives up, as rebind and push_local_config
  // do; left set, it would make start_job refuse every later job.
  if (runner.restarting.exchange(true)) {
    co_await send_command_ack(runner, command_id, false, std::string(kRestartUnderWay));
    co_return false;
  }
  co_return true;
}

// Two tasks under one id would interleave their cursors and their reports: the running one
// keeps the id, and the second is refused by its acknowledgement alone (a failed status would
// read as the running job's). The registry changes meanwhile only by jobs leaving it.
awaitable<bool> refuse_if_running(Runner& runner, const Uuid& command_id, const Uuid& job_id) {
  // The answer is kept outside the block so the lock is released before the acknowledgement is
  // sent.
  bool running = false;
  {
    auto jobs = co_await runner.jobs.lock();
    running = jobs.contains(job_id);
  }
  if (running)
    co_await send_command_ack(runner, command_id, false, fmt::format("job {} is already running", job_id.to_string()));
  co_return running;
}

// Refuses a job while a restart is under way or its id is running; else acknowledges, then
// starts the job and registers it while holding the registry lock: the job removes its own entry
// under the same lock when it ends, so that never comes first.
template <class Start>
awaitable<void> start_job(std::shared_ptr<Runner> runner, const Uuid& command_id, Uuid id, Start start) {
  if (runner->restarting.load()) {
    co_await refuse_job(*runner, command_id, id, std::string(kNoNewJobs));
    co_return;
  }
  if (co_await refuse_if_running(*runner, command_id, id)) co_return;
  // Sent before the task is spawned, so the acknowledgement is queued ahead of the job's own
  // Accepted status.
  co_await send_command_ack(*runner, command_id, true, std::nullopt);
  auto jobs = co_await runner->jobs.lock();
  // Reserved before the job is created, since the job takes its token as an argument and later
  // removes its entry with it; the insert below must use the same one.
  const uint64_t token = jobs.reserve_token();
  auto task = start(token);
  // Each job gets a strand of its own, so its steps never run at the same time as each other,
  // while separate jobs may run in parallel.
  auto handle = runtime::spawn_task(asio::make_strand(runner->executor), id, std::move(task));
  jobs.insert(id, std::move(handle), token);
}

awaitable<void> extract_job(std::shared_ptr<Runner> runner, const Uuid& command_id, protocol::JobSpec spec) {
  if (spec.destination.placement == protocol::Placement::Local) {
    co_await refuse_job(*runner, command_id, spec.job_id, "this node has no local KB runtime (kb:local not supported)");
    co_return;
  }
  const Uuid id = spec.job_id;
  // Capturing by reference holds because start_job calls this while extract_job is still suspended
  // on it. The spec is moved into the job's own parameter at that call, so a refused job never
  // consumes it.
  auto start = [&runner, &spec](uint64_t token) { return run_extract_job(runner, std::move(spec), token); };
  co_await start_job(runner, command_id, id, std::move(start));
}

awaitable<void> copy_file_job(std::shared_ptr<Runner> runner, const Uuid& command_id, protocol::CopyFileSpec spec) {
  // Checked before start_job, so a node without roots answers with this reason even when a restart
  // is under way.
  if (runner->filesystems->empty()) {
    co_await refuse_job(*runner, command_id, spec.job_id,
                        "this node has no filesystem roots configured (fs:copy not available)");
    co_return;
  }
  const Uuid id = spec.job_id;
  auto start = [&runner, &spec](uint64_t token) { return run_copy_job(runner, std::move(spec), token); };
  co_await start_job(runner, command_id, id, std::move(start));
}

// Acknowledges at once, then removes, aborts and joins the job before reporting Stopped. An id
// that is not registered gets the same answers, and its saved cursor is pruned too.
awaitable<void> stop_job(std::shared_ptr<Runner> runner, const Uuid& command_id, const Uuid& job_id) {
  co_await send_command_ack(*runner, command_id, true, std::nullopt);
  std::optional<runtime::JobHandle> handle;
  {
    auto jobs = co_await runner->jobs.lock();
    handle = jobs.remove(job_id);
  }
  // Done outside the lock: a job that is ending takes the registry lock itself, and waiting for it
  // with the lock held could block both.
  if (handle) {
    handle->abort();
    co_await handle->join();
  }
  // Must follow the join, or an extract job still running could save its cursor again after the
  // prune. A failed prune is logged and the job still reports Stopped.
  if (auto pruned = co_await runner->state->remove_cursor(job_id); !pruned)
    log::warn(kTarget, "failed to prune stopped job cursor", {{"job_id", job_id.to_string()}, {"error", pruned.error()}});
  co_await send_job_status(*runner, job_id, JobState::Stopped, 0, std::nullopt, std::nullopt);
}

// Checks, in order, for the version already running, for jobs in flight and for another restart,
// then acknowledges and hands over to a detached task. Being on the target version already counts
// as accepted, without a restart.
awaitable<void> update_connector(std::shared_ptr<Runner> runner, const Uuid& command_id, protocol::UpdateConnector u) {
  // (On Windows a version in another letter case names the running release's own folder.)
  if (paths::same_release(u.target_version, version())) {
    log::info(kTarget, "already on target version; ignoring update", {{"target_version", u.target_version}});
    co_await send_command_ack(*runner, command_id, true, fmt::format("already on {}", u.target_version));
    co_return;
  }
  // Copies the ids out, so neither the lock nor the registry is needed while the refusal is built
  // and sent.
  std::vector<Uuid> ids;
  {
    auto jobs = co_await runner->jobs.lock();
    ids = jobs.ids();
  }
  if (!ids.empty()) {
    std::string list;
    for (const auto& id : ids) list += (list.empty() ? "" : ", ") + id.to_string();
    log::warn(kTarget, "self-update refused; jobs in flight", {{"target_version", u.target_version}});
    co_await send_command_ack(*runner, command_id, false,
                              fmt::format("update refused: {} job(s) in flight ({})", ids.size(), list));
    co_return;
  }
  // Claimed last, so the refusals above never leave the flag set.
  if (runner->restarting.exchange(true)) {
    co_await send_command_ack(*runner, command_id, false, "self-update already in progress");
    co_return;
  }
  co_await send_command_ack(*runner, command_id, true, std::nullopt);
  // Both are taken before `runner` is moved into the update job: arguments may be evaluated in any
  // order, and the moved pointer would be null.
  auto& r = *runner;
  std::string channel_url = r.channel_url;
  spawn_detached(r, self_update_job(std::move(runner), command_id, std::move(u.target_version),
                                    std::move(u.artifact_url), std::move(u.sha256), std::move(channel_url)));
}

awaitable<void> rebind(std::shared_ptr<Runner> runner, const Uuid& command_id, std::string url) {
  // A connector whose own URL already breaks the strict rules (an operator's host, plaintext)
  // may move to any host.
  const bool relaxed = !pellox_channel::transport::client::check_channel_url(runner->channel_url, false);
  if (auto ok = rebind_guard::check_target_url(url, relaxed); !ok) {
    co_await send_command_ack(*runner, command_id, false, fmt::format("rebind refused: {}", ok.error()));
    co_return;
  }
  // An exact text comparison, made before admission, so a repeated rebind is accepted even with
  // jobs running.
  if (url == runner->channel_url) {
    co_await send_command_ack(*runner, command_id, true, fmt::format("already dialing {}; rebind is a no-op", url));
    co_return;
  }
  if (!co_await admit_restart(*runner, command_id, "rebind refused")) co_return;
  // The target is recorded before the command is accepted, as the relaunched process has to find
  // it. On failure the flag is released so jobs and restarts are admitted again.
  if (auto recorded = rebind_guard::record_target(url); !recorded) {
    runner->restarting.exchange(false);
    co_await send_command_ack(*runner, command_id, false,
                              fmt::format("rebind failed to persist: {}", recorded.error()));
    co_return;
  }
  co_await send_command_ack(*runner, command_id, true, fmt::format("rebinding to {}; restarting", url));
  log::info(kTarget, "rebind accepted; exiting so the supervisor relaunches against the new channel URL",
            {{"new_url", pellox_channel::transport::client::shown_url(url)}});
  spawn_detached(*runner, exit_soon(runner));
}

// Follows the same order as rebind: validate, admit, store, acknowledge, exit. Invalid maps are
// refused before the restart flag is claimed.
awaitable<void> push_local_config(std::shared_ptr<Runner> runner, const Uuid& command_id, protocol::PushLocalConfig p) {
  if (auto ok = local_config_guard::validate_push(p.connections, p.filesystems); !ok) {
    co_await send_command_ack(*runner, command_id, false, fmt::format("local config refused: {}", ok.error()));
    co_return;
  }
  if (!co_await admit_restart(*runner, command_id, "local config refused")) co_return;
  // Moves the maps out of `p`, so nothing after this may read them.
  if (auto stored = local_config_guard::apply_push(std::move(p.connections), std::move(p.filesystems)); !stored) {
    runner->restarting.exchange(false);
    co_await send_command_ack(*runner, command_id, false,
                              fmt::format("local config failed to persist: {}", stored.error()));
    co_return;
  }
  co_await send_command_ack(*runner, command_id, true, "local config accepted; restarting to apply");
  log::info(kTarget, "local config push accepted; exiting so the supervisor relaunches with the new maps");
  spawn_detached(*runner, exit_soon(runner));
}

}  // namespace

// Waits a second, then restarts. It is spawned detached after the acknowledgement is queued, which
// gives that answer time to leave, and its own `runner` reference keeps the object alive through
// the wait.
awaitable<void> exit_soon(std::shared_ptr<Runner> runner) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(1));
  co_await timer.async_wait(asio::use_awaitable);
  runner->restart();
}

awaitable<void> execute_command(std::shared_ptr<Runner> runner, protocol::Command command) {
  // Copied into this frame because the handlers take the id by reference and are awaited here.
  const Uuid id = command.command_id;
  // The case numbers follow the order of the alternatives in `kind`. Reordering them without
  // changing this switch makes std::get throw std::bad_variant_access, as the index and the type
  // no longer agree.
  switch (command.kind.index()) {
    case 0:
      co_await extract_job(std::move(runner), id, std::move(std::get<protocol::JobSpec>(command.kind)));
      break;
    case 1:
      co_await stop_job(std::move(runner), id, std::get<protocol::StopJob>(command.kind).job_id);
      break;
    case 2:
      co_await update_connector(std::move(runner), id, std::move(std::get<protocol::UpdateConnector>(command.kind)));
      break;
    case 3:
      // Not awaited, unlike the other kinds, so a long request does not hold up the next command.
      // Awaited job commands return once the job has started, not when it ends.
      spawn_request(std::move(runner), id, std::move(std::get<protocol::NodeRequest>(command.kind).verb));
      break;
    case 4:
      co_await rebind(std::move(runner), id, std::move(std::get<protocol::Rebind>(command.kind).url));
      break;
    case 5:
      co_await copy_file_job(std::move(runner), id, std::move(std::get<protocol::CopyFileSpec>(command.kind)));
      break;
    case 6:
      co_await push_local_config(std::move(runner), id, std::move(std::get<protocol::PushLocalConfig>(command.kind)));
      break;
    default:
      co_await send_command_ack(*runner, id, false, "j4:serve is not available on this platform");
      break;
  }
}

}  // namespace pellox_connect::runner

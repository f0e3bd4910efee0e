/*
 * Runs incoming commands one after another and sends reports back through the outbound queue.
 * Runner::dispatch hands a command to the dispatcher task and waits on an event, which the
 * dispatcher sets once execute_command has ended. Request tasks start through spawn_detached on
 * strands of their own, so a slow one does not hold up the next command. Running jobs sit in
 * JobRegistry, whose map is reached through a guard that holds its mutex.
 */
#include "runner/runner.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/log.hpp"

namespace pellox_connect::runner {

namespace asio = boost::asio;
namespace log = pellox_channel::log;

// ---------------------------------------------------------------------------------------------
// Job registry

void JobRegistry::Locked::insert(const Uuid& id, runtime::JobHandle handle, uint64_t token) {
  (*map_)[id] = Entry{std::move(handle), token};
}

// The handle is moved out before the erase destroys its entry. An unknown id gives nullopt.
std::optional<runtime::JobHandle> JobRegistry::Locked::remove(const Uuid& id) {
  auto it = map_->find(id);
  if (it == map_->end()) return std::nullopt;
  auto handle = std::move(it->second.handle);
  map_->erase(it);
  return handle;
}

// The token protects a newer job under the same id. Say a job is registered with token 1 and then
// replaced by one with token 2: when the first ends, remove_own(id, 1) finds 2, returns false and
// leaves the newer entry in place.
bool JobRegistry::Locked::remove_own(const Uuid& id, uint64_t token) {
  auto it = map_->find(id);
  if (it == map_->end() || it->second.token != token) return false;
  map_->erase(it);
  return true;
}

// A copy in no particular order; it can be out of date as soon as the guard is released.
std::vector<Uuid> JobRegistry::Locked::ids() const {
  std::vector<Uuid> out;
  out.reserve(map_->size());
  for (const auto& [id, entry] : *map_) out.push_back(id);
  return out;
}

awaitable<JobRegistry::Locked> JobRegistry::lock() {
  // The guard moves into the returned Locked, so the mutex stays held for as long as that object
  // lives. Locked also points into this registry and must not outlive it.
  auto guard = co_await mutex_.lock();
  co_return Locked(std::move(guard), map_, next_token_);
}

// ---------------------------------------------------------------------------------------------
// Runner

Runner::Runner(std::shared_ptr<source::Sources> s, FilesystemRoots f, std::shared_ptr<state::State> st,
               pellox_channel::transport::client::OutboundSender o, std::string url, asio::any_io_executor ex,
               std::function<void()> restart)
    : channel_url(std::move(url)),
      sources(std::move(s)),
      filesystems(std::move(f)),
      state(std::move(st)),
      outbound(std::move(o)),
      executor(runtime::root_executor(ex)),
      restart_(std::move(restart)) {}

std::shared_ptr<Runner> Runner::create(std::shared_ptr<source::Sources> sources, FilesystemRoots filesystems,
                                       std::shared_ptr<state::State> state,
                                       pellox_channel::transport::client::OutboundSender outbound,
                                       std::string channel_url, asio::any_io_executor executor,
                                       std::function<void()> restart) {
  // Plain new, because make_shared cannot reach the private constructor.
  auto runner = std::shared_ptr<Runner>(new Runner(std::move(sources), std::move(filesystems), std::move(state),
                                                   std::move(outbound), std::move(channel_url), std::move(executor),
                                                   std::move(restart)));
  // Not possible in the constructor: weak_from_this is empty until a shared_ptr owns the object,
  // and the dispatcher would then skip every command.
  runner->start_dispatcher();
  return runner;
}

namespace {

// The dispatcher: one command at a time. It holds the runner weakly, so that the runner going
// (its last owner gone) ends the hand-off queue and with it this task.
asio::awaitable<void> dispatcher(std::weak_ptr<Runner> weak, runtime::Receiver<Runner::Handoff> handoffs) {
  while (auto next = co_await handoffs.receive()) {
    // The strong pointer lasts for one command only. Held across receive, it would keep the
    // runner, and so this task, alive for good.
    if (auto runner = weak.lock()) {
      // An exception that left the loop would end the dispatcher, and no later command would run.
      // It is logged and the next command is taken.
      try {
        co_await execute_command(runner, std::move(next->command));
      } catch (const std::exception& e) {
        log::error("pellox_connect::runner", "command dispatch failed", {{"error", e.what()}});
      }
    }
    // Set after success, after a failure and when the runner is gone, since dispatch waits on it
    // in all three cases.
    next->done->set();
  }
}

}  // namespace

void Runner::start_dispatcher() {
  auto [tx, rx] = runtime::make_queue<Handoff>(executor, 1);
  handoff_ = std::move(tx);
  asio::co_spawn(asio::make_strand(executor), dispatcher(weak_from_this(), std::move(rx)), asio::detached);
}

awaitable<void> Runner::dispatch(protocol::Command command) {
  // Shared with the dispatcher, so the event still exists to be set when this wait has been
  // cancelled.
  auto done = std::make_shared<runtime::Event>();
  auto handoff = handoff_;
  Handoff item{std::move(command), done};  // named: g++ 12 destroys a braced temporary in co_await twice
  // A failed send means that no dispatcher will take the command, so waiting for the event would
  // never end.
  if (!co_await handoff.send(std::move(item))) co_return;
  co_await done->wait();
}

void Runner::restart() const {
  // Calling an empty std::function throws, so a runner built without a callback ignores the
  // request.
  if (restart_) restart_();
}

// ---------------------------------------------------------------------------------------------
// Sending

awaitable<void> send_report(Runner& runner, protocol::Report report) {
  protocol::ClientFrame frame(std::in_place_type<protocol::Report>, std::move(report));
  // Copy the sender: a send waits, and the record's own may be read by many tasks meanwhile.
  auto sender = runner.outbound;
  (void)co_await sender.send(std::move(frame));  // false: the channel client is gone
}

namespace {

// Used by both the plain and the tracked send, so the two build the same report from the same
// arguments.
protocol::Report job_status(Uuid job_id, protocol::JobState state, uint64_t rows_emitted,
                            std::optional<protocol::Cursor> cursor, std::optional<std::string> message) {
  protocol::JobStatus s;
  s.job_id = job_id;
  s.state = state;
  s.rows_emitted = rows_emitted;
  s.cursor = std::move(cursor);
  s.message = std::move(message);
  return protocol::Report(std::in_place_type<protocol::JobStatus>, std::move(s));
}

}  // namespace

awaitable<void> send_job_status(Runner& runner, Uuid job_id, protocol::JobState state, uint64_t rows_emitted,
                                std::optional<protocol::Cursor> cursor, std::optional<std::string> message) {
  co_await send_report(runner, job_status(job_id, state, rows_emitted, std::move(cursor), std::move(message)));
}

awaitable<pellox_channel::transport::client::Delivery> send_job_status_tracked(
    Runner& runner, Uuid job_id, protocol::JobState state, uint64_t rows_emitted, std::optional<protocol::Cursor> cursor,
    std::optional<std::string> message) {
  protocol::ClientFrame frame(std::in_place_type<protocol::Report>,
                              job_status(job_id, state, rows_emitted, std::move(cursor), std::move(message)));
  // Goes to the sender directly, as send_report discards the result that the caller wants here.
  // The sender is copied for the same reason as there.
  auto sender = runner.outbound;
  co_return co_await sender.send_tracked(std::move(frame));
}

// One command can be acknowledged more than once: self_update_job sends a refusal under the same
// command id when an update fails.
awaitable<void> send_command_ack(Runner& runner, Uuid command_id, bool accepted, std::optional<std::string> message) {
  protocol::CommandAck a;
  a.command_id = command_id;
  a.accepted = accepted;
  a.message = std::move(message);
  protocol::Report report(std::in_place_type<protocol::CommandAck>, std::move(a));
  co_await send_report(runner, std::move(report));
}

// The strand keeps a task's own steps from overlapping, while separate tasks may run in parallel.
// Only the executor is taken from the runner, so a task that uses the runner later must own a
// shared_ptr to it. An exception that ends the task is discarded.
void spawn_detached(Runner& runner, awaitable<void> task) {
  asio::co_spawn(asio::make_strand(runner.executor), std::move(task), asio::detached);
}

void spawn_request(std::shared_ptr<Runner> runner, Uuid command_id, protocol::RequestVerb verb) {
  // The reference is taken first because the order in which arguments are evaluated is not fixed:
  // `*runner` beside std::move(runner) in one call could read an emptied pointer. The task's own
  // shared_ptr keeps the reference valid.
  auto& r = *runner;
  spawn_detached(r, handle_request(std::move(runner), command_id, std::move(verb)));
}

}  // namespace pellox_connect::runner

// The Runner: the one record the daemon builds at start-up and every piece of the command runner
// shares (the dispatcher, request tasks, extract and copy jobs, the self-update job): the chosen
// channel URL, the source layer, the filesystem roots, the state store, the outbound queue's
// sending end, the registry of running jobs and the restart flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "protocol/cursor.hpp"
#include "protocol/reports.hpp"
#include "protocol/requests.hpp"
#include "protocol/uuid.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/task.hpp"
#include "source/sources.hpp"
#include "state/state.hpp"
#include "transport/outbound.hpp"
#include "update/update.hpp"

namespace pellox_connect::runner {

namespace protocol = pellox_channel::protocol;
namespace runtime = pellox_channel::runtime;
using boost::asio::awaitable;
using protocol::Uuid;

using FilesystemRoots = std::shared_ptr<const config::FilesystemMap>;

// The running extract and copy jobs by job id. Every operation happens under the lock: take
// `lock()`, use the map through the guard, let the guard go.
class JobRegistry {
 public:
  struct Entry {
    runtime::JobHandle handle;
    uint64_t token = 0;  // which registration this is: a job removes only its own
  };
  using Map = std::unordered_map<Uuid, Entry>;

  class Locked {
   public:
    // A token for the next registration: take it before starting the job, which needs it to
    // remove its own entry.
    uint64_t reserve_token() { return next_->fetch_add(1); }
    // Puts the handle under the id, replacing (and dropping, not stopping) an older one.
    void insert(const Uuid& id, runtime::JobHandle handle, uint64_t token);
    // The same with a fresh token, returned.
    uint64_t insert(const Uuid& id, runtime::JobHandle handle) {
      const uint64_t token = reserve_token();
      insert(id, std::move(handle), token);
      return token;
    }
    bool contains(const Uuid& id) const { return map_->contains(id); }
    // Takes the entry out, whichever registration it is.
    std::optional<runtime::JobHandle> remove(const Uuid& id);
    // Takes the entry out only when it is still the registration `token` made.
    bool remove_own(const Uuid& id, uint64_t token);
    std::size_t count() const { return map_->size(); }
    std::vector<Uuid> ids() const;

   private:
    friend class JobRegistry;
    Locked(runtime::AsyncMutex::Guard guard, Map& map, std::atomic<uint64_t>& next)
        : guard_(std::move(guard)), map_(&map), next_(&next) {}
    runtime::AsyncMutex::Guard guard_;
    Map* map_;
    std::atomic<uint64_t>* next_;
  };

  awaitable<Locked> lock();

 private:
  runtime::AsyncMutex mutex_;
  Map map_;  // under mutex_
  std::atomic<uint64_t> next_token_{1};
};

class Runner : public std::enable_shared_from_this<Runner> {
 public:
  // `restart` ends the process for a restart the connector asks for (the channel is closed
  // gracefully first, then the process exits with status 0); it returns at once.
  static std::shared_ptr<Runner> create(std::shared_ptr<source::Sources> sources, FilesystemRoots filesystems,
                                        std::shared_ptr<state::State> state,
                                        pellox_channel::transport::client::OutboundSender outbound,
                                        std::string channel_url, boost::asio::any_io_executor executor,
                                        std::function<void()> restart);

  const std::string channel_url;
  const std::shared_ptr<source::Sources> sources;
  const FilesystemRoots filesystems;
  const std::shared_ptr<state::State> state;
  pellox_channel::transport::client::OutboundSender outbound;
  JobRegistry jobs;
  std::atomic<bool> restarting{false};

  // Where the runner's tasks run (each gets a strand of its own).
  const boost::asio::any_io_executor executor;
  // The self-update download's trust and limits; set before the channel starts.
  update::Options update_options;
  // Asks for the restart exit (see create).
  void restart() const;

  // Commands are run by one dispatcher task of the runner, one at a time in arrival order. This
  // hands one over and waits until it has been dispatched; the dispatch itself goes on to its end
  // even when this wait is cancelled (the channel dropped its reader).
  awaitable<void> dispatch(protocol::Command command);

  struct Handoff {
    protocol::Command command;
    std::shared_ptr<runtime::Event> done;
  };

 private:
  void start_dispatcher();
  runtime::Sender<Handoff> handoff_;
  Runner(std::shared_ptr<source::Sources> sources, FilesystemRoots filesystems, std::shared_ptr<state::State> state,
         pellox_channel::transport::client::OutboundSender outbound, std::string channel_url,
         boost::asio::any_io_executor executor, std::function<void()> restart);
  std::function<void()> restart_;
};

// Queue one report, waiting for room; a closed queue drops it without a word.
awaitable<void> send_job_status(Runner& runner, Uuid job_id, protocol::JobState state, uint64_t rows_emitted,
                                std::optional<protocol::Cursor> cursor, std::optional<std::string> message);
// The same with the report's Delivery: when the control plane is known to have read it.
awaitable<pellox_channel::transport::client::Delivery> send_job_status_tracked(
    Runner& runner, Uuid job_id, protocol::JobState state, uint64_t rows_emitted, std::optional<protocol::Cursor> cursor,
    std::optional<std::string> message);
awaitable<void> send_command_ack(Runner& runner, Uuid command_id, bool accepted, std::optional<std::string> message);
awaitable<void> send_report(Runner& runner, protocol::Report report);

// Starts the request task for a node request, detached (not a job: nothing waits for it).
void spawn_request(std::shared_ptr<Runner> runner, Uuid command_id, protocol::RequestVerb verb);
// The request task's body.
awaitable<void> handle_request(std::shared_ptr<Runner> runner, Uuid request_id, protocol::RequestVerb verb);

// One command's dispatch, as the dispatcher task runs it: the acknowledgement, the admission
// checks and the task it starts (dispatch.cpp).
awaitable<void> execute_command(std::shared_ptr<Runner> runner, protocol::Command command);
// The extract job's body (extract.cpp); `token` is its registration in the job registry.
awaitable<void> run_extract_job(std::shared_ptr<Runner> runner, protocol::JobSpec spec, uint64_t token);
// Waits one second, then asks for the restart exit.
awaitable<void> exit_soon(std::shared_ptr<Runner> runner);

// Starts `task` detached on a strand of its own on the runner's executor.
void spawn_detached(Runner& runner, awaitable<void> task);

}  // namespace pellox_connect::runner

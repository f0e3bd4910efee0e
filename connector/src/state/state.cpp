#include "state/state.hpp"

#include <condition_variable>
#include <mutex>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/blocking.hpp"

namespace pellox_connect::state {

namespace {

using pellox_channel::runtime::spawn_blocking;

bool must_move_aside(FileCondition c) { return c == FileCondition::Corrupt || c == FileCondition::Unreadable; }

struct PendingSaves {
  std::mutex mutex;
  std::condition_variable idle;
  int count = 0;
};

PendingSaves& pending_saves() {
  static PendingSaves p;
  return p;
}

// Counts a save from the moment its work is made until that work (run or dropped) is gone.
class SaveTicket {
 public:
  SaveTicket() { change(+1); }
  SaveTicket(SaveTicket&& o) noexcept : held_(o.held_) { o.held_ = false; }
  SaveTicket(const SaveTicket&) = delete;
  SaveTicket& operator=(const SaveTicket&) = delete;
  SaveTicket& operator=(SaveTicket&&) = delete;
  ~SaveTicket() {
    if (held_) change(-1);
  }

 private:
  static void change(int by) {
    auto& p = pending_saves();
    std::lock_guard lock(p.mutex);
    p.count += by;
    if (p.count == 0) p.idle.notify_all();
  }
  bool held_ = true;
};

}  // namespace

State::State(std::filesystem::path path, LoadedFile loaded)
    : path_(std::move(path)),
      persist_(std::move(loaded.persist)),
      move_aside_first_(must_move_aside(loaded.condition)),
      read_error_(loaded.condition == FileCondition::Unreadable ? std::optional<std::string>(std::move(loaded.error))
                                                                : std::nullopt) {}

boost::asio::awaitable<std::optional<Identity>> State::identity() {
  auto guard = co_await mutex_.lock();
  if (!persist_.connector_id || !persist_.credential) co_return std::nullopt;
  co_return Identity{*persist_.connector_id, *persist_.credential};
}

boost::asio::awaitable<Result<void>> State::set_identity(Uuid connector_id, std::string credential) {
  auto guard = co_await lock_for_change();
  persist_.connector_id = connector_id;
  persist_.credential = std::move(credential);
  co_return co_await save_locked(std::move(guard));
}

boost::asio::awaitable<std::optional<Cursor>> State::cursor(Uuid job_id) {
  auto guard = co_await mutex_.lock();
  auto it = persist_.cursors.find(job_id);
  if (it == persist_.cursors.end()) co_return std::nullopt;
  co_return it->second;
}

boost::asio::awaitable<Result<void>> State::set_cursor(Uuid job_id, Cursor cursor) {
  auto guard = co_await lock_for_change();
  persist_.cursors.insert_or_assign(job_id, std::move(cursor));
  co_return co_await save_locked(std::move(guard));
}

boost::asio::awaitable<Result<void>> State::remove_cursor(Uuid job_id) {
  auto guard = co_await lock_for_change();
  if (persist_.cursors.erase(job_id) == 0) co_return Result<void>{};
  co_return co_await save_locked(std::move(guard));
}

boost::asio::awaitable<Persist> State::snapshot() {
  auto guard = co_await mutex_.lock();
  co_return persist_;
}

// The lock can be granted to a caller whose cancellation arrives before it resumes. Its next
// co_await would then throw before the save starts, after the change was made in memory, and the
// file would stay behind: such a caller gets operation_aborted here, before it changes anything.
boost::asio::awaitable<pellox_channel::runtime::AsyncMutex::Guard> State::lock_for_change() {
  auto guard = co_await mutex_.lock();
  const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  co_return guard;
}

// The blocking work owns the guard: a cancelled caller stops waiting, but the save runs to its
// rename before anyone else may touch the Persist or the file.
boost::asio::awaitable<Result<void>> State::save_locked(pellox_channel::runtime::AsyncMutex::Guard guard) {
  auto work = [self = shared_from_this(), guard = std::move(guard), ticket = SaveTicket()]() mutable -> Result<void> {
    Result<void> r;
    if (self->move_aside_first_) {
      r = move_aside(self->path_);
      if (r) self->move_aside_first_ = false;
    }
    if (r) r = save(self->path_, self->persist_);
    guard.unlock();
    return r;
  };
  auto done = co_await spawn_blocking(std::move(work));
  if (!done) co_return std::unexpected(std::move(done.error().message));
  co_return std::move(*done);
}

bool wait_for_saves(std::chrono::milliseconds limit) {
  auto& p = pending_saves();
  std::unique_lock lock(p.mutex);
  return p.idle.wait_for(lock, limit, [&] { return p.count == 0; });
}

boost::asio::awaitable<std::shared_ptr<State>> load(std::filesystem::path path) {
  // Named, not a temporary inside co_await: g++ 12 destroys such temporaries twice.
  auto work = [path] { return read_state_file(path); };
  auto read = co_await spawn_blocking(std::move(work));
  LoadedFile loaded{{}, FileCondition::Unreadable, {}};
  if (read) {
    loaded = std::move(*read);
  } else {
    loaded.error = std::move(read.error().message);
  }
  co_return std::make_shared<State>(std::move(path), std::move(loaded));
}

}  // namespace pellox_connect::state

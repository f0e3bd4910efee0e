#include "runtime/blocking.hpp"

#include <algorithm>
#include <atomic>
#include <vector>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/system_error.hpp>

namespace pellox_channel::runtime {

namespace {

constexpr std::size_t kDefaultControlThreads = 8;  // a few stuck name lookups leave room
constexpr std::size_t kDefaultRequestLimit = 8;

std::atomic<std::size_t> g_control_threads{kDefaultControlThreads};
std::atomic<std::size_t> g_request_limit{kDefaultRequestLimit};

// Each lane has threads of its own: the request lane's limit is its thread count, so request
// work can never hold a thread the control lane needs.
boost::asio::thread_pool& control_pool() {
  static boost::asio::thread_pool p(std::max<std::size_t>(1, g_control_threads.load()));
  return p;
}

boost::asio::thread_pool& request_pool() {
  static boost::asio::thread_pool p(std::max<std::size_t>(1, g_request_limit.load()));
  return p;
}

// The blocking operations awaited on one execution context. When the context shuts down (it is
// being destroyed), each still pending one drops its awaiter there, as Asio does with its own
// pending operations, so work that ends later posts nothing to a dead context.
class BlockingRegistry final : public boost::asio::execution_context::service {
 public:
  using key_type = BlockingRegistry;
  static boost::asio::execution_context::id id;

  explicit BlockingRegistry(boost::asio::execution_context& ctx) : service(ctx) {}

  void add(std::weak_ptr<detail::PendingBlocking> op) {
    std::lock_guard lock(mutex_);
    if (ops_.size() >= sweep_at_) {
      std::erase_if(ops_, [](const auto& w) { return w.expired(); });
      sweep_at_ = std::max<std::size_t>(64, 2 * ops_.size());
    }
    ops_.push_back(std::move(op));
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<detail::PendingBlocking>> ops;
    {
      std::lock_guard lock(mutex_);
      ops.swap(ops_);
    }
    for (auto& w : ops)
      if (auto op = w.lock()) op->abandon();
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<detail::PendingBlocking>> ops_;
  std::size_t sweep_at_ = 64;
};

boost::asio::execution_context::id BlockingRegistry::id;

}  // namespace

void set_blocking_threads(std::size_t n) { g_control_threads.store(n ? n : kDefaultControlThreads); }
void set_request_lane_limit(std::size_t n) { g_request_limit.store(n ? n : kDefaultRequestLimit); }
std::size_t request_lane_limit() { return std::max<std::size_t>(1, g_request_limit.load()); }

namespace detail {

void post_blocking(Lane lane, std::function<void()> work) {
  boost::asio::post(lane == Lane::Request ? request_pool() : control_pool(), std::move(work));
}

void post_blocking(std::function<void()> work) { post_blocking(Lane::Control, std::move(work)); }

void track_blocking(const boost::asio::any_io_executor& ex, std::weak_ptr<PendingBlocking> op) {
  auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
  boost::asio::use_service<BlockingRegistry>(ctx).add(std::move(op));
}

void post_to(const boost::asio::any_io_executor& ex, std::function<void()> fn) {
  boost::asio::post(ex, std::move(fn));
}

std::exception_ptr cancelled_error() {
  return std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
}

std::string describe_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace detail
}  // namespace pellox_channel::runtime

#include "runtime/compute.hpp"

#include <algorithm>
#include <atomic>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/thread_pool.hpp>

#include "runtime/task.hpp"

namespace pellox_channel::runtime {

namespace asio = boost::asio;

namespace {

std::atomic<std::size_t> g_threads{2};

// Shut down before the root's scheduler (services go newest first): what the pool's work posts
// to the root as it ends is destroyed with the root's own work.
class ComputeService final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit ComputeService(asio::execution_context& ctx) : service(ctx), pool(g_threads.load()) {}
  asio::thread_pool pool;
  void stop() {
    pool.stop();
    pool.join();
  }

 private:
  void shutdown() override { stop(); }
};
asio::execution_context::id ComputeService::id;

}  // namespace

asio::any_io_executor compute_executor(const asio::any_io_executor& ex) {
  auto& ctx = asio::query(root_executor(ex), asio::execution::context);
  return asio::use_service<ComputeService>(ctx).pool.get_executor();
}

void set_compute_threads(std::size_t threads) { g_threads.store(std::max<std::size_t>(threads, 1)); }

void stop_compute(asio::execution_context& ctx) {
  if (asio::has_service<ComputeService>(ctx)) asio::use_service<ComputeService>(ctx).stop();
}

}  // namespace pellox_channel::runtime

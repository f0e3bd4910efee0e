#include "runtime/roads.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/thread_pool.hpp>

#include "runtime/task.hpp"

namespace pellox_channel::runtime {

namespace asio = boost::asio;

namespace {

std::atomic<std::size_t> g_roads{2};
std::atomic<std::size_t> g_compute{2};

// A road's context, whose pending work can be destroyed before the context itself.
struct RoadContext : asio::io_context {
  RoadContext() : asio::io_context(1) {}
  using asio::io_context::shutdown;
};

struct Slot {
  std::unique_ptr<RoadContext> context;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep;
  std::thread thread;
  std::size_t held = 0;  // Roads on it
};

}  // namespace

struct RoadsCore : std::enable_shared_from_this<RoadsCore> {
  RoadsCore(std::size_t roads, std::size_t compute) : slots(std::max<std::size_t>(roads, 1)), compute_threads(compute) {}

  std::mutex mutex;
  asio::any_io_executor root;  // of the context whose roads these are, once one was taken
  std::vector<Slot> slots;  // never resized: a Lease keeps its index
  const std::size_t compute_threads;
  std::unique_ptr<asio::thread_pool> compute;
  bool stopped = false;

  // Under mutex: the road the fewest Roads hold, started if it is not yet.
  Slot& pick(std::size_t& index);
  void start(Slot& slot);

  // Ends the threads; the contexts and their pending work stay until destroy().
  void stop() {
    std::vector<std::thread> threads;
    asio::thread_pool* pool = nullptr;
    {
      std::lock_guard lock(mutex);
      stopped = true;
      for (auto& s : slots) {
        s.keep.reset();
        if (s.context) s.context->stop();
        if (s.thread.joinable()) threads.push_back(std::move(s.thread));
      }
      pool = compute.get();
      if (pool) pool->stop();
    }
    // Unlocked: a handler that is running may take a road or let one go.
    for (auto& t : threads) t.join();
    if (pool) pool->join();
  }

  // After stop(): each road's pending work is destroyed. What goes with it may post to the root
  // or to another road, or let a Road go: nothing is held meanwhile.
  void shut_down() {
    for (auto& s : slots) {
      RoadContext* context = nullptr;
      {
        std::lock_guard lock(mutex);
        context = s.context.get();
      }
      if (context) context->shutdown();
    }
  }

  // Once the root has shut down too: work it held for a road (a completion to deliver there) was
  // destroyed with the road still in place. Posted since, and left, is only what that destroyed.
  void destroy() {
    shut_down();
    for (auto& s : slots) s.context.reset();
    compute.reset();
  }
};

namespace {

// On each road's own context: the roads it belongs to, so a task on a road that takes a road
// takes one beside it, not one of a road's own.
class RoadOf final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  RoadOf(asio::execution_context& ctx, std::weak_ptr<RoadsCore> owner) : service(ctx), owner(std::move(owner)) {}
  explicit RoadOf(asio::execution_context& ctx) : service(ctx) {}  // for use_service; made only by make_service
  const std::weak_ptr<RoadsCore> owner;

 private:
  void shutdown() override {}
};
asio::execution_context::id RoadOf::id;

// The roads of a root context, stopped and destroyed as it shuts down.
class RoadService final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit RoadService(asio::execution_context& ctx)
      : service(ctx), core(std::make_shared<RoadsCore>(g_roads.load(), g_compute.load())) {}
  ~RoadService() override { core->destroy(); }
  const std::shared_ptr<RoadsCore> core;

 private:
  // Before the root's own scheduler: what the roads' work posts there as it goes is destroyed
  // with the root's, while the roads still exist.
  void shutdown() override {
    core->stop();
    core->shut_down();
  }
};
asio::execution_context::id RoadService::id;

// The roads `ex` takes from: its root context's, or, on a road, those of the road's own root.
std::shared_ptr<RoadsCore> roads_of(const asio::any_io_executor& ex) {
  const auto root = root_executor(ex);
  auto& ctx = asio::query(root, asio::execution::context);
  if (asio::has_service<RoadOf>(ctx)) {
    if (auto owner = asio::use_service<RoadOf>(ctx).owner.lock()) return owner;
  }
  auto core = asio::use_service<RoadService>(ctx).core;
  std::lock_guard lock(core->mutex);
  if (!core->root) core->root = root;
  return core;
}

}  // namespace

void RoadsCore::start(Slot& slot) {
  slot.context = std::make_unique<RoadContext>();
  asio::make_service<RoadOf>(*slot.context, weak_from_this());
  slot.keep.emplace(asio::make_work_guard(*slot.context));
  if (!stopped) slot.thread = std::thread([context = slot.context.get()] { context->run(); });
}

Slot& RoadsCore::pick(std::size_t& index) {
  index = 0;
  for (std::size_t i = 1; i < slots.size(); ++i) {
    if (slots[i].held < slots[index].held) index = i;
  }
  return slots[index];
}

struct Road::Lease {
  // Declared first, gone last: the root may end its run (and shut the roads down) once it goes.
  asio::any_io_executor root_work;
  std::shared_ptr<RoadsCore> core;
  std::size_t index = 0;
  asio::any_io_executor executor;

  ~Lease() {
    std::lock_guard lock(core->mutex);
    --core->slots[index].held;
  }
};

asio::any_io_executor Road::executor() const { return lease_ ? lease_->executor : asio::any_io_executor(); }

Road take_road(const asio::any_io_executor& ex) {
  auto core = roads_of(ex);
  auto lease = std::make_shared<Road::Lease>();
  lease->core = core;
  std::lock_guard lock(core->mutex);
  // A task on a road is work of the root as much as a task of its own.
  lease->root_work = asio::prefer(core->root, asio::execution::outstanding_work.tracked);
  Slot& slot = core->pick(lease->index);
  if (!slot.context) core->start(slot);
  ++slot.held;
  lease->executor = slot.context->get_executor();
  return Road(std::move(lease));
}

asio::any_io_executor compute_executor(const asio::any_io_executor& ex) {
  auto core = roads_of(ex);
  std::lock_guard lock(core->mutex);
  if (!core->compute) {
    core->compute = std::make_unique<asio::thread_pool>(std::max<std::size_t>(core->compute_threads, 1));
    if (core->stopped) core->compute->stop();
  }
  return core->compute->get_executor();
}

void set_road_sizes(std::size_t roads, std::size_t compute_threads) {
  g_roads.store(std::max<std::size_t>(roads, 1));
  g_compute.store(std::max<std::size_t>(compute_threads, 1));
}

void stop_roads(asio::execution_context& ctx) {
  if (asio::has_service<RoadService>(ctx)) asio::use_service<RoadService>(ctx).core->stop();
}

}  // namespace pellox_channel::runtime

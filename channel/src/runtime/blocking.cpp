#include "runtime/blocking.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/system_error.hpp>

namespace pellox_channel::runtime {

namespace {

std::atomic<std::size_t> g_threads{0};

boost::asio::thread_pool& pool() {
  // Enough threads that a few slow SQL Server calls do not hold up file work.
  static boost::asio::thread_pool p([] {
    std::size_t n = g_threads.load();
    return n ? n : std::max<std::size_t>(16, std::thread::hardware_concurrency());
  }());
  return p;
}

}  // namespace

void set_blocking_threads(std::size_t n) { g_threads.store(n); }

namespace detail {

void post_blocking(std::function<void()> work) { boost::asio::post(pool(), std::move(work)); }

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

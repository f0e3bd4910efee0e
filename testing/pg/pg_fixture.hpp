// The PostgreSQL side of the pg tests and benchmarks: the DSN of the cluster that scripts/test
// started (tests fail, not skip, without one), a cluster of one's own for benchmarks, and a
// way to run a coroutine to its end on a private io_context.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace pellox_testing::pg {

// PELLOX_TEST_PG_DSN, or empty when it is not set.
std::string dsn_from_env();
inline constexpr const char* kMissingDsn =
    "PELLOX_TEST_PG_DSN is not set: start the test cluster with `eval \"$(scripts/pg-fixture start)\"` "
    "(scripts/test does this for label pg)";

// A throwaway cluster started with scripts/pg-fixture and stopped when the object goes.
class Cluster {
 public:
  // seed: load testing/pg/seed.sql. Throws std::runtime_error when the cluster does not start.
  explicit Cluster(bool seed = true);
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;
  const std::string& dsn() const { return dsn_; }
  const std::string& port() const { return port_; }
  // The password part of the DSN, for psql's PGPASSWORD.
  std::string password() const;

 private:
  std::string dir_;
  std::string dsn_;
  std::string port_;
};

namespace detail {
template <class T>
boost::asio::awaitable<void> store(boost::asio::awaitable<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}
}  // namespace detail

// Runs `task` on a fresh io_context until it ends and returns its value (exceptions rethrown).
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context ctx;
  std::optional<T> out;
  std::exception_ptr error;
  boost::asio::co_spawn(ctx, detail::store(std::move(task), &out), [&](std::exception_ptr e) { error = e; });
  ctx.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

}  // namespace pellox_testing::pg

// Helpers shared by the pg test files: a fixture that fails without the cluster's DSN, and an
// extract consumer that drains a reader through a real bounded queue. Header-only: it needs the
// connector's headers, which the connector's tests have and the testing library does not.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "pg/pg_fixture.hpp"
#include "protocol/cursor.hpp"
#include "protocol/reports.hpp"
#include "runtime/queue.hpp"
#include "source/sources.hpp"
#include "source/spent_rows.hpp"

namespace pellox_channel::protocol {
// Cells in test failure messages: Int(5), Text("x").
inline void PrintTo(const Cell& c, std::ostream* os) { *os << fmt_cell(c); }
}  // namespace pellox_channel::protocol

namespace pellox_testing::pg {

class PgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dsn = dsn_from_env();
    ASSERT_FALSE(dsn.empty()) << kMissingDsn;
  }
  pellox_connect::config::Connection connection(
      pellox_connect::config::QueryAccess access = pellox_connect::config::QueryAccess::Read) const {
    pellox_connect::config::Connection c;
    c.engine = pellox_connect::config::Engine::Postgres;
    c.dsn = dsn;
    c.query = access;
    return c;
  }
  // The DSN with another password: a login the server refuses.
  std::string wrong_password_dsn() const {
    auto at = dsn.find('@');
    auto colon = dsn.rfind(':', at);
    return dsn.substr(0, colon + 1) + "not-the-password" + dsn.substr(at);
  }
  std::string dsn;
};

struct Drained {
  pellox_connect::source::Status status;
  std::vector<pellox_connect::source::ExtractBatch> batches;
};

namespace detail {
inline boost::asio::awaitable<void> take_batches(pellox_channel::runtime::Receiver<pellox_connect::source::ExtractBatch> rx,
                                                 Drained& out, std::optional<std::size_t> stop_after,
                                                 std::shared_ptr<pellox_connect::source::SpentRows> spent) {
  while (!stop_after || out.batches.size() < *stop_after) {
    auto b = co_await rx.receive();
    if (!b) break;
    out.batches.push_back(*b);
    if (spent) spent->give(std::move(b->rows));  // kept: a copy
  }
}
}  // namespace detail

// Runs read_batches against a queue of capacity 4 and takes every batch until the stream ends.
// stop_after: drop the receiving side after that many batches. refill: give each batch's rows
// back to the reader once taken (as a job does once it has sent them), keeping a copy.
inline Drained drain(pellox_connect::source::ExtractReader& reader, std::optional<pellox_channel::protocol::Cursor> cursor,
                     uint32_t batch_rows, std::optional<std::size_t> stop_after = std::nullopt, bool refill = false) {
  auto spent = refill ? std::make_shared<pellox_connect::source::SpentRows>() : nullptr;
  reader.reuse_rows(spent);
  boost::asio::io_context ctx;
  Drained out;
  std::exception_ptr error;
  auto [tx, rx] = pellox_channel::runtime::make_queue<pellox_connect::source::ExtractBatch>(ctx.get_executor(), 4);
  boost::asio::co_spawn(ctx, reader.read_batches(std::move(cursor), batch_rows, std::move(tx)),
                        [&](std::exception_ptr e, pellox_connect::source::Status s) {
                          if (e) error = e;
                          out.status = std::move(s);
                        });
  boost::asio::co_spawn(ctx, detail::take_batches(std::move(rx), out, stop_after, spent), [&](std::exception_ptr e) {
    if (e) error = e;
  });
  ctx.run();
  if (error) std::rethrow_exception(error);
  return out;
}

}  // namespace pellox_testing::pg

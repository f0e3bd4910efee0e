#include "source/mysql/query.hpp"

#include <mysql.h>

#include <chrono>
#include <exception>
#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/core.h>

#include "runtime/log.hpp"
#include "source/mysql/read_only.hpp"
#include "source/mysql/types.hpp"
#include "source/query.hpp"

namespace pellox_connect::source::mysql {

namespace asio = boost::asio;

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

constexpr std::string_view kLogTarget = "pellox_connect::source::mysql";

// How long a time-out waits for the server to end the abandoned session.
constexpr std::chrono::seconds kKillLimit{5};
constexpr std::chrono::milliseconds kKillPoll{10};

awaitable<void> set_statement_timeout(Connection& conn, uint64_t budget_ms) {
  if (co_await conn.execute(fmt::format("SET SESSION max_execution_time = {}", budget_ms))) co_return;
  // MariaDB: max_statement_time, in seconds.
  auto second = co_await conn.execute(fmt::format("SET SESSION max_statement_time = {}", seconds_text(budget_ms)));
  if (!second) log_no_server_timeout(second.error());
}

// Sends the batch and walks every result: the last result set that produced rows is kept,
// statements without one add their counts.
awaitable<Result<protocol::QueryResult>> run_batch(Connection& conn, const std::string& sql, uint32_t max_rows) {
  RowBuffer buffer(row_cap(max_rows));
  uint64_t rows_affected = 0;
  if (auto s = co_await conn.start(sql); !s) co_return fail(std::move(s.error()));
  for (;;) {
    MY_CO_TRY(step, co_await conn.next());
    if (step == Step::End) break;
    if (step == Step::Done) {
      rows_affected += conn.affected_rows();
      continue;
    }
    bool opened = false;
    std::vector<std::string> types;
    for (;;) {
      MY_CO_TRY(row, co_await conn.fetch());
      if (!row) break;
      if (!opened) {
        buffer.reset(query_columns(conn.fields()));
        types.clear();
        for (const auto& f : conn.fields()) types.push_back(type_name(f));
        opened = true;
      }
      if (buffer.truncated()) continue;  // read and dropped without converting
      protocol::Row cells;
      cells.reserve(row->size());
      for (std::size_t c = 0; c < row->size(); ++c) {
        const auto& v = (*row)[c];
        cells.push_back(v ? text_to_cell(types[c], *v) : protocol::Cell::null());
      }
      buffer.push(std::move(cells));
    }
  }
  co_return buffer.take(rows_affected);
}

}  // namespace

awaitable<Result<protocol::QueryResult>> run_on(Connection& conn, const std::string& sql, protocol::QueryMode mode,
                                                uint32_t max_rows, uint64_t budget_ms) {
  const bool read = mode == protocol::QueryMode::Read;
  if (read) {
    if (auto s = co_await conn.execute("SET SESSION TRANSACTION READ ONLY"); !s) co_return fail(std::move(s.error()));
  }
  co_await set_statement_timeout(conn, budget_ms);
  if (!read) co_return co_await run_batch(conn, sql, max_rows);

  // Read mode: the batch runs inside one read-only transaction, which it may not end or change
  // (read_only.hpp refuses those statements first). A savepoint marks that transaction: one the
  // batch began after ending it holds none, whatever its state flags say.
  std::random_device random;
  const std::string savepoint =
      fmt::format("pellox_guard_{:016x}", (static_cast<uint64_t>(random()) << 32) ^ random());
  const std::string begin = fmt::format("START TRANSACTION READ ONLY; SAVEPOINT {}", savepoint);
  if (auto s = co_await conn.execute(begin); !s) co_return fail(std::move(s.error()));
  auto result = co_await run_batch(conn, sql, max_rows);
  // Checked before the batch's own error is returned: a batch may commit and then fail.
  if (!conn.usable()) co_return result;
  bool inside = (conn.server_status() & SERVER_STATUS_IN_TRANS) != 0;
  if (inside) {
    const std::string back = fmt::format("ROLLBACK TO SAVEPOINT {}", savepoint);
    inside = (co_await conn.execute(back)).has_value();
  }
  auto rolled_back = co_await conn.execute("ROLLBACK");
  if (inside) co_return result;
  // A session the server ended (killed, shut down) rolled its transaction back: the batch's
  // own error, or the end, is the answer.
  if (!rolled_back && conn.lost()) {
    if (!result) co_return result;
    co_return fail(std::move(rolled_back.error()));
  }
  co_return fail(std::string(kLeftTransaction));
}

namespace {

// Ends the session of an abandoned run on the server, from a connection of its own, so that no
// statement of the batch goes on after the time-out was reported. KILL only flags the session:
// its thread ends when it next looks, which on a busy server is later, so the kill is done when
// the session has left the process list.
awaitable<void> kill_session(const std::string& dsn, unsigned long thread_id) {
  using namespace asio::experimental::awaitable_operators;
  auto kill = [&]() -> awaitable<void> {
    auto conn = co_await connect(dsn);
    if (!conn || !co_await conn->execute(fmt::format("KILL CONNECTION {}", thread_id))) co_return;
    const Param id[] = {Param::integer(static_cast<int64_t>(thread_id))};
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
      auto left = co_await conn->query("SELECT 1 FROM information_schema.PROCESSLIST WHERE ID = ?", id);
      if (!left || left->rows.empty()) co_return;
      pause.expires_after(kKillPoll);
      co_await pause.async_wait(asio::use_awaitable);
    }
  };
  asio::steady_timer limit(co_await asio::this_coro::executor, kKillLimit);
  auto killing = kill();
  co_await (std::move(killing) || limit.async_wait(asio::use_awaitable));
}

}  // namespace

std::string seconds_text(uint64_t budget_ms) {
  std::string out = fmt::format("{}", budget_ms / 1000);
  if (uint64_t ms = budget_ms % 1000) {
    std::string fraction = fmt::format("{:03}", ms);
    while (fraction.back() == '0') fraction.pop_back();
    out += "." + fraction;
  }
  return out;
}

void log_no_server_timeout(const std::string& error) {
  pellox_channel::log::debug(kLogTarget, "no server-side statement timeout; client budget only", {{"error", error}});
}

awaitable<Result<protocol::QueryResult>> run_query(std::string dsn, std::string sql, protocol::QueryMode mode,
                                                   uint32_t max_rows, uint64_t budget_ms) {
  MY_CO_TRY(conn, co_await connect(dsn));
  // Which versioned comments hold code depends on the server's version.
  if (mode == protocol::QueryMode::Read) {
    if (auto refusal = read_mode_refusal(sql, sql::MySqlServer{conn.is_mariadb(), conn.server_version()})) {
      co_return fail(std::move(*refusal));
    }
  }
  const unsigned long thread_id = conn.thread_id();
  std::exception_ptr abandoned;
  std::optional<Result<protocol::QueryResult>> result;
  try {
    result = co_await run_on(conn, sql, mode, max_rows, budget_ms);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    abandoned = std::current_exception();
  }
  if (abandoned) {
    // The budget expired: stop the server's work before the time-out is reported.
    co_await asio::this_coro::reset_cancellation_state();
    co_await kill_session(dsn, thread_id);
    std::rethrow_exception(abandoned);
  }
  co_return std::move(*result);
}

}  // namespace pellox_connect::source::mysql

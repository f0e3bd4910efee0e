#include "source/sqlserver/query.hpp"

#include <random>

#include <fmt/core.h>

#include "source/query.hpp"
#include "source/sqlserver/connection.hpp"
#include "source/sqlserver/read_only.hpp"

namespace pellox_connect::source::sqlserver {

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

constexpr int kUnknownFunction = 195;   // "'%s' is not a recognized built-in function name."
constexpr int kNoSuchSavepoint = 6401;  // "Cannot roll back %s. No transaction or savepoint of that name was found."

std::string escaped(std::string_view why) { return fmt::format(fmt::runtime(kEscapedTransaction), why); }

// What identifies the read-only transaction: its id, or where the server has no
// CURRENT_TRANSACTION_ID() (before SQL Server 2016), a savepoint with a name of our own.
struct TransactionMark {
  std::optional<int64_t> id;
  std::string savepoint;
};

int64_t first_integer(const Rows& rows, std::size_t column) {
  if (rows.empty() || rows.front().size() <= column) return -1;
  return integer_of(rows.front()[column]).value_or(-1);
}

awaitable<Result<TransactionMark>> mark_transaction(Connection& conn) {
  auto id = co_await conn.query("SELECT CURRENT_TRANSACTION_ID()");
  if (id) co_return TransactionMark{first_integer(*id, 0), {}};
  if (conn.last_error_number() != kUnknownFunction) co_return fail(std::move(id.error()));
  std::random_device random;
  const uint64_t bits = (static_cast<uint64_t>(random()) << 32) ^ random();
  TransactionMark mark{std::nullopt, fmt::format("pellox_guard_{:016x}", bits)};
  std::string save = "SAVE TRAN " + mark.savepoint;
  if (auto s = co_await conn.batch(std::move(save)); !s) co_return fail(std::move(s.error()));
  co_return mark;
}

// After the batch: still one level deep, in the transaction that was marked. The value is what
// shows that the batch left it, or nothing when it did not; an error is a check that failed.
awaitable<Result<std::optional<std::string>>> check_transaction(Connection& conn, const TransactionMark& mark) {
  using Escape = std::optional<std::string>;
  std::string check = mark.id ? "SELECT @@TRANCOUNT, CURRENT_TRANSACTION_ID()" : "SELECT @@TRANCOUNT";
  auto rows = co_await conn.query(std::move(check));
  if (!rows) co_return fail(std::move(rows.error()));
  if (const int64_t n = first_integer(*rows, 0); n != 1) co_return Escape(fmt::format("@@TRANCOUNT was {} afterwards, not 1", n));
  if (mark.id) {
    if (first_integer(*rows, 1) != *mark.id) co_return Escape("another transaction had taken its place afterwards");
    co_return Escape{};
  }
  std::string back = "ROLLBACK TRAN " + mark.savepoint;
  if (auto s = co_await conn.batch(std::move(back)); !s) {
    if (conn.last_error_number() == kNoSuchSavepoint) co_return Escape("its savepoint was gone afterwards");
    co_return fail(std::move(s.error()));
  }
  co_return Escape{};
}

}  // namespace

awaitable<Result<protocol::QueryResult>> run_query(const config::Connection& connection, std::string sql,
                                                   protocol::QueryMode mode, uint32_t max_rows, uint64_t) {
  const bool read = mode == protocol::QueryMode::Read;
  if (read) {
    if (auto r = read_mode_refusal(sql)) co_return fail(std::move(*r));
  }
  auto conn = co_await connect(connection.dsn, connection.auth);
  if (!conn) co_return fail(std::move(conn.error()));
  std::optional<TransactionMark> mark;
  Status outcome;
  if (read) {
    if (auto s = co_await conn->batch("BEGIN TRAN"); !s) co_return fail(std::move(s.error()));
    auto marked = co_await mark_transaction(*conn);
    if (marked) mark = std::move(*marked);
    else outcome = fail(std::move(marked.error()));
  }
  RowBuffer buffer(row_cap(max_rows));
  if (outcome) outcome = co_await conn->start(std::move(sql));
  std::vector<ClientColumn> columns;
  while (outcome) {
    auto chunk = co_await conn->next(512);
    if (!chunk) {
      outcome = fail(std::move(chunk.error()));
      break;
    }
    if (chunk->end) break;
    if (chunk->new_result) {
      columns = std::move(chunk->columns);
      buffer.reset(query_columns(columns));
    }
    for (auto& values : chunk->rows) {
      if (buffer.truncated()) break;  // read and dropped without converting
      buffer.push(row_to_cells(columns, values));
    }
  }
  if (mark) {
    // A trigger can end the transaction where no reading of the text sees it, and the batch may
    // fail after that (error 3609): what the check finds comes before the batch's own error.
    auto escape = co_await check_transaction(*conn, *mark);
    if (escape && *escape) outcome = fail(escaped(**escape));
    else if (!escape && outcome) outcome = fail(std::move(escape.error()));
  }
  if (read) (void)co_await conn->batch("IF @@TRANCOUNT > 0 ROLLBACK TRAN");
  if (!outcome) co_return fail(std::move(outcome.error()));
  co_return buffer.take(std::nullopt);
}

}  // namespace pellox_connect::source::sqlserver

#include "source/sqlserver/query.hpp"

#include <random>

#include <fmt/core.h>

#include "source/query.hpp"
#include "source/sql/read_only.hpp"
#include "source/sqlserver/connection.hpp"

namespace pellox_connect::source::sqlserver {

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// T-SQL needs no ";" between statements ("SELECT 1 COMMIT" is two), so every word of a
// statement counts, not only its first ones.
std::optional<std::string> transaction_statement(const sql::Statement& st) {
  const auto& t = st.tokens;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const bool next_tran = i + 1 < t.size() && (t[i + 1].is("TRAN") || t[i + 1].is("TRANSACTION"));
    if (t[i].is("COMMIT") || t[i].is("ROLLBACK")) return t[i].value;
    if (t[i].is("BEGIN") && (next_tran || (i + 1 < t.size() && t[i + 1].is("DISTRIBUTED"))))
      return "BEGIN " + t[i + 1].value;
    if (t[i].is("SAVE") && next_tran) return "SAVE " + t[i + 1].value;
    if (t[i].is("SET") && i + 1 < t.size() && (t[i + 1].names("IMPLICIT_TRANSACTIONS") || t[i + 1].names("XACT_ABORT")))
      return "SET " + t[i + 1].value;
  }
  return std::nullopt;
}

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

// After the batch: still one level deep, in the transaction that was marked.
awaitable<Status> check_transaction(Connection& conn, const TransactionMark& mark) {
  std::string check = mark.id ? "SELECT @@TRANCOUNT, CURRENT_TRANSACTION_ID()" : "SELECT @@TRANCOUNT";
  auto rows = co_await conn.query(std::move(check));
  if (!rows) co_return fail(std::move(rows.error()));
  if (const int64_t n = first_integer(*rows, 0); n != 1)
    co_return fail(escaped(fmt::format("@@TRANCOUNT was {} afterwards, not 1", n)));
  if (mark.id) {
    if (first_integer(*rows, 1) != *mark.id) co_return fail(escaped("another transaction had taken its place afterwards"));
    co_return Status{};
  }
  std::string back = "ROLLBACK TRAN " + mark.savepoint;
  if (auto s = co_await conn.batch(std::move(back)); !s) {
    if (conn.last_error_number() == kNoSuchSavepoint) co_return fail(escaped("its savepoint was gone afterwards"));
    co_return fail(std::move(s.error()));
  }
  co_return Status{};
}

}  // namespace

std::optional<std::string> read_mode_refusal(std::string_view sql) {
  return sql::read_mode_refusal(sql, sql::Dialect::TSql, transaction_statement);
}

awaitable<Result<protocol::QueryResult>> run_query(const config::Connection& connection, std::string sql,
                                                   protocol::QueryMode mode, uint32_t max_rows, uint64_t) {
  const bool read = mode == protocol::QueryMode::Read;
  if (read) {
    if (auto r = read_mode_refusal(sql)) co_return fail(std::move(*r));
  }
  auto conn = co_await connect(connection.dsn, connection.auth);
  if (!conn) co_return fail(std::move(conn.error()));
  TransactionMark mark;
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
  if (read) {
    // Dynamic SQL can end the transaction where no reading of the text sees it.
    if (outcome) outcome = co_await check_transaction(*conn, mark);
    (void)co_await conn->batch("IF @@TRANCOUNT > 0 ROLLBACK TRAN");
  }
  if (!outcome) co_return fail(std::move(outcome.error()));
  co_return buffer.take(std::nullopt);
}

}  // namespace pellox_connect::source::sqlserver

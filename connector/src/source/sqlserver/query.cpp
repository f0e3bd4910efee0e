#include "source/sqlserver/query.hpp"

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
  if (read) {
    if (auto s = co_await conn->batch("BEGIN TRAN"); !s) co_return fail(std::move(s.error()));
  }
  RowBuffer buffer(row_cap(max_rows));
  Status outcome = co_await conn->start(std::move(sql));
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
    if (outcome) {
      // Dynamic SQL can end the transaction where no reading of the text sees it.
      auto count = co_await conn->query("SELECT @@TRANCOUNT");
      if (!count) {
        outcome = fail(std::move(count.error()));
      } else {
        int64_t n = -1;
        if (!count->empty() && !count->front().empty()) {
          if (const auto* v = std::get_if<int32_t>(&count->front()[0].v)) n = *v;
        }
        if (n != 1) outcome = fail(fmt::format(fmt::runtime(kEscapedTransaction), n));
      }
    }
    (void)co_await conn->batch("IF @@TRANCOUNT > 0 ROLLBACK TRAN");
  }
  if (!outcome) co_return fail(std::move(outcome.error()));
  co_return buffer.take(std::nullopt);
}

}  // namespace pellox_connect::source::sqlserver

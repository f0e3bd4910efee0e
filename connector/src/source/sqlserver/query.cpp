#include "source/sqlserver/query.hpp"

#include <random>

#include <fmt/core.h>

#include "source/query.hpp"
#include "source/sql/read_only.hpp"
#include "source/sqlserver/connection.hpp"

namespace pellox_connect::source::sqlserver {

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

std::optional<std::string> transaction_statement(const sql::Statement& st);

// The last part of a procedure name (dbo.p, [sys].[sp_executesql], master..x) from `i`; `i`
// ends past the name.
const sql::Token* procedure_name(const std::vector<sql::Token>& t, std::size_t& i) {
  const sql::Token* last = nullptr;
  while (i < t.size()) {
    if (t[i].is_symbol('.')) {
      ++i;
      continue;
    }
    if (t[i].kind != sql::TokenKind::Word && t[i].kind != sql::TokenKind::QuotedName) break;
    if (last && !t[i - 1].is_symbol('.')) break;
    last = &t[i++];
  }
  return last;
}

// String literals from `i` (N'' included) joined by "+", up to `stop` or the end; nothing when
// anything else (a variable, a function) is part of the text.
std::optional<std::string> literal_text(const std::vector<sql::Token>& t, std::size_t& i, char stop) {
  std::string text;
  bool want_string = true;
  for (; i < t.size() && !(stop && t[i].is_symbol(stop)); ++i) {
    const bool prefix = t[i].is("N") && i + 1 < t.size() && t[i + 1].kind == sql::TokenKind::String &&
                        t[i].text.data() + 1 == t[i + 1].text.data();
    if (want_string && prefix) continue;
    if (want_string && t[i].kind == sql::TokenKind::String) {
      text += t[i].value;
      want_string = false;
    } else if (!want_string && t[i].is_symbol('+')) {
      want_string = true;
    } else if (!want_string && !stop) {
      break;  // the next argument or statement
    } else {
      return std::nullopt;
    }
  }
  if (want_string) return std::nullopt;
  return text;
}

// Dynamic SQL runs text the batch's own reading never sees: a literal text is checked with the
// same rule, any other text cannot be.
std::optional<std::string> dynamic_text(std::string_view label, const std::optional<std::string>& text) {
  if (!text) return std::string(label) + " of a text that cannot be checked";
  if (auto inner = sql::find_refused(*text, sql::Dialect::TSql, transaction_statement)) {
    return std::string(label) + " '" + inner->label + "'";
  }
  return std::nullopt;
}

// Procedures that run a statement text of their own.
bool runs_text(const sql::Token& name) {
  for (std::string_view p : {"sp_executesql", "sp_prepexec", "sp_prepare", "sp_cursoropen", "sp_cursorprepare",
                             "sp_cursorprepexec"}) {
    if (name.names(p)) return true;
  }
  return false;
}

// EXEC and what follows it, from `i` just past the word (or at a bare procedure call).
std::optional<std::string> execute_statement(const std::vector<sql::Token>& t, std::size_t i) {
  if (i < t.size() && t[i].is_symbol('(')) {
    ++i;
    return dynamic_text("EXEC", literal_text(t, i, ')'));
  }
  // EXEC @status = procedure ...
  if (i + 1 < t.size() && t[i].kind == sql::TokenKind::Word && t[i].value.starts_with('@') && t[i + 1].is_symbol('=')) i += 2;
  if (i < t.size() && t[i].kind == sql::TokenKind::Word && t[i].value.starts_with('@')) {
    return std::string("EXEC of a procedure named by a variable");
  }
  const sql::Token* name = procedure_name(t, i);
  if (!name || !runs_text(*name)) return std::nullopt;
  std::string label(name->value);
  for (char& c : label)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (!name->names("sp_executesql")) return label + " of a text that cannot be checked";
  // Its statement: the first argument, or the one named @stmt.
  if (i + 1 < t.size() && t[i].names("@STMT") && t[i + 1].is_symbol('=')) i += 2;
  return dynamic_text(label, literal_text(t, i, 0));
}

// T-SQL needs no ";" between statements ("SELECT 1 COMMIT" is two), so every word of a
// statement counts, not only its first ones.
std::optional<std::string> transaction_statement(const sql::Statement& st) {
  const auto& t = st.tokens;
  // A batch's first statement may call a procedure without EXEC.
  if (st.number == 1) {
    std::size_t i = 0;
    if (const sql::Token* name = procedure_name(t, i); name && runs_text(*name) && i < t.size() && !t[i].is_symbol('(')) {
      if (auto r = execute_statement(t, 0)) return r;
    }
  }
  for (std::size_t i = 0; i < t.size(); ++i) {
    const bool next_tran = i + 1 < t.size() && (t[i + 1].is("TRAN") || t[i + 1].is("TRANSACTION"));
    if (t[i].is("COMMIT") || t[i].is("ROLLBACK")) return t[i].value;
    if (t[i].is("BEGIN") && (next_tran || (i + 1 < t.size() && t[i + 1].is("DISTRIBUTED"))))
      return "BEGIN " + t[i + 1].value;
    if (t[i].is("SAVE") && next_tran) return "SAVE " + t[i + 1].value;
    if (t[i].is("SET") && i + 1 < t.size() && (t[i + 1].names("IMPLICIT_TRANSACTIONS") || t[i + 1].names("XACT_ABORT")))
      return "SET " + t[i + 1].value;
    if (t[i].is("EXEC") || t[i].is("EXECUTE")) {
      if (auto r = execute_statement(t, i + 1)) return r;
    }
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
    // A procedure can end the transaction where no reading of the text sees it, and the batch
    // may fail after that (error 266): what the check finds comes before the batch's own error.
    auto escape = co_await check_transaction(*conn, *mark);
    if (escape && *escape) outcome = fail(escaped(**escape));
    else if (!escape && outcome) outcome = fail(std::move(escape.error()));
  }
  if (read) (void)co_await conn->batch("IF @@TRANCOUNT > 0 ROLLBACK TRAN");
  if (!outcome) co_return fail(std::move(outcome.error()));
  co_return buffer.take(std::nullopt);
}

}  // namespace pellox_connect::source::sqlserver

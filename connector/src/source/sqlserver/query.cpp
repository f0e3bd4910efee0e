#include "source/sqlserver/query.hpp"

#include <fmt/core.h>

#include "source/query.hpp"
#include "source/sqlserver/connection.hpp"

namespace pellox_connect::source::sqlserver {

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// The words of a batch outside string literals, quoted names and comments, upper-cased.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  auto skip_until = [&](char close) {
    ++i;
    while (i < s.size()) {
      if (s[i] == close) {
        if (i + 1 < s.size() && s[i + 1] == close) {
          i += 2;
          continue;
        }
        ++i;
        return;
      }
      ++i;
    }
  };
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\'') {
      skip_until('\'');
    } else if (c == '"') {
      skip_until('"');
    } else if (c == '[') {
      skip_until(']');
    } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      // T-SQL block comments nest.
      int depth = 0;
      while (i < s.size()) {
        if (s[i] == '/' && i + 1 < s.size() && s[i + 1] == '*') {
          ++depth;
          i += 2;
        } else if (s[i] == '*' && i + 1 < s.size() && s[i + 1] == '/') {
          i += 2;
          if (--depth == 0) break;
        } else {
          ++i;
        }
      }
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '@' || c == '#') {
      std::size_t start = i;
      while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_' || s[i] == '@' ||
                              s[i] == '#' || s[i] == '$'))
        ++i;
      std::string w(s.substr(start, i - start));
      for (char& ch : w) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      out.push_back(std::move(w));
    } else {
      ++i;
    }
  }
  return out;
}

std::string refusal(std::string_view statement) {
  return fmt::format(
      "{} is refused in read mode: it would end, nest or change the read-only transaction the batch runs in; send "
      "the batch in write mode on a connection with \"query\": \"write\" to run it",
      statement);
}

}  // namespace

std::optional<std::string> read_mode_refusal(std::string_view sql) {
  const auto w = words(sql);
  for (std::size_t i = 0; i < w.size(); ++i) {
    const std::string& a = w[i];
    const std::string b = i + 1 < w.size() ? w[i + 1] : "";
    const bool tran = b == "TRAN" || b == "TRANSACTION";
    if (a == "COMMIT" || a == "ROLLBACK") return refusal(a);
    if (a == "BEGIN" && (tran || b == "DISTRIBUTED")) return refusal("BEGIN " + b);
    if (a == "SAVE" && tran) return refusal("SAVE " + b);
    if (a == "SET" && (b == "IMPLICIT_TRANSACTIONS" || b == "XACT_ABORT")) return refusal("SET " + b);
  }
  return std::nullopt;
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

// One PostgreSQL connection on libpq's non-blocking API, driven by the caller's Asio executor,
// and the small pool an extract job keeps. Dropping a connection (or the coroutine that awaits
// it) closes it; a connection dropped in the middle of a statement is never reused.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <libpq-fe.h>

#include "source/pool.hpp"
#include "source/result.hpp"

namespace pellox_connect::source::postgres {

using source::awaitable;
using source::Result;
using source::Status;

// A statement parameter: text (sent untyped, the server casts it as the statement says) or a
// signed 64-bit integer (sent as int8).
struct Param {
  std::variant<std::string, int64_t> value;
  static Param text(std::string s) { return Param{std::move(s)}; }
  static Param integer(int64_t n) { return Param{n}; }
};

// One PGresult; rows and values in libpq's text form.
class PgResult {
 public:
  PgResult() = default;
  explicit PgResult(PGresult* r) : r_(r) {}
  explicit operator bool() const { return r_ != nullptr; }
  PGresult* get() const { return r_.get(); }
  ExecStatusType status() const { return PQresultStatus(r_.get()); }
  int rows() const { return PQntuples(r_.get()); }
  int columns() const { return PQnfields(r_.get()); }
  bool is_null(int row, int col) const { return PQgetisnull(r_.get(), row, col) != 0; }
  std::string_view text(int row, int col) const {
    return {PQgetvalue(r_.get(), row, col), static_cast<std::size_t>(PQgetlength(r_.get(), row, col))};
  }
  std::string_view name(int col) const { return PQfname(r_.get(), col); }
  Oid type(int col) const { return PQftype(r_.get(), col); }
  // Affected (or returned) row count of a completed statement; 0 when it reports none.
  uint64_t command_rows() const;

 private:
  struct Clear {
    void operator()(PGresult* r) const { PQclear(r); }
  };
  std::unique_ptr<PGresult, Clear> r_;
};

// Typed reads of collected rows; a NULL where a value is required is a decode failure.
Result<std::string> get_text(const PgResult& r, int row, int col);
std::optional<std::string> get_opt_text(const PgResult& r, int row, int col);
Result<bool> get_bool(const PgResult& r, int row, int col);
Result<int64_t> get_i64(const PgResult& r, int row, int col);
Result<std::optional<int32_t>> get_opt_i32(const PgResult& r, int row, int col);
Result<float> get_f32(const PgResult& r, int row, int col);
Result<std::vector<std::string>> get_text_array(const PgResult& r, int row, int col);
// The elements of a one-dimensional array literal such as {a,"b c",NULL}; nullopt when malformed.
std::optional<std::vector<std::optional<std::string>>> parse_text_array(std::string_view literal);

class Connection {
 public:
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Opens one connection from the DSN, handed to libpq unchanged (URL or key=value form). The
  // failure is libpq's own text. The session's client_encoding is then UTF8, whatever the DSN
  // or the environment asked for.
  static awaitable<Result<Connection>> open(std::string dsn);

  // One statement through the extended protocol; every row collected.
  awaitable<Result<PgResult>> query(std::string_view sql, std::span<const Param> params = {});
  // The same in two steps, so the caller can work while the server runs the statement: the
  // statement is sent, then its results taken (every row collected).
  awaitable<Status> send_query(std::string_view sql, std::span<const Param> params = {});
  awaitable<Result<PgResult>> take_query();
  // One simple-protocol statement whose rows, if any, are discarded (session settings).
  awaitable<Status> execute(std::string_view sql);

  // Streaming: send a statement in single-row mode, then take its results one by one.
  // `simple` sends the text with the simple protocol (several statements allowed, no parameters).
  awaitable<Status> start(std::string_view sql, std::span<const Param> params, bool simple);
  // The next result of the statement started last: a single row (PGRES_SINGLE_TUPLE), a
  // completion, or an empty PgResult once the statement is done. A server error is returned as
  // a PgResult of status PGRES_FATAL_ERROR; the caller reads the rest before reusing the
  // connection.
  awaitable<Result<PgResult>> next();

  // COPY (...) TO STDOUT in text form, streamed: the statement is sent (simple protocol) and
  // its start taken; the number of columns each row has. A server error is returned as its text.
  awaitable<Result<int>> start_copy_out(std::string_view sql);
  // The next row of that copy, its line feed taken off: valid until the next call. Nothing once
  // the copy has ended and the statement is done. Only what a row needs is read from the socket:
  // a caller that stops asking leaves the server waiting on a full socket.
  awaitable<Result<std::optional<std::string_view>>> copy_row();

  // True when no statement is in flight and the session is usable.
  bool idle() const;
  // Whether the session is inside a transaction block, and whether it failed there.
  PGTransactionStatusType transaction_status() const;
  // Asks the server to cancel the statement in flight, if any, and returns once the request was
  // sent (at most kCancelLimit later; a request that fails or takes longer is logged). A
  // cancelled caller resets its cancellation state before it awaits this.
  static constexpr std::chrono::seconds kCancelLimit{10};
  awaitable<void> cancel_statement();
  // A round trip that proves the session still answers.
  awaitable<Status> ping();

  std::chrono::steady_clock::time_point opened_at() const;
  // A setting the server reports to the session as it changes (DateStyle, TimeZone); empty when
  // it reports none by that name.
  std::string_view parameter_status(const char* name) const;

 private:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// libpq echoes parts of a malformed DSN in its errors, the password among them: every password
// the DSN carries (a URL's userinfo, a password= setting) is masked in `text`.
std::string mask_dsn_secrets(std::string text, std::string_view dsn);

// A fresh connection from a connection's DSN (nothing cached or pooled).
inline awaitable<Result<Connection>> connect(std::string dsn) { return Connection::open(std::move(dsn)); }

// libpq's text for a failed result: "ERROR: message", with DETAIL and HINT lines when present.
std::string result_error(const PgResult& r);

// One line of what libpq gathered for an open connection's failure: its last distinct message,
// leaving out what libpq adds once the connection is gone (unless that is all there is).
std::string last_error_line(std::string_view libpq_text);

// The only client_encoding a session is used in, and the failure when it is another.
inline constexpr std::string_view kUtf8 = "UTF8";
std::string client_encoding_error(std::string_view encoding);

using Pool = source::Pool<Connection>;

}  // namespace pellox_connect::source::postgres

// Inside a coroutine returning Result/Status: bind the value of an expected or return its error.
#define PG_CO_TRY(var, expr)                                               \
  auto var##_result = (expr);                                              \
  if (!var##_result) co_return std::unexpected(std::move(var##_result.error())); \
  auto& var = *var##_result
#define PG_TRY(var, expr)                                                  \
  auto var##_result = (expr);                                              \
  if (!var##_result) return std::unexpected(std::move(var##_result.error())); \
  auto& var = *var##_result

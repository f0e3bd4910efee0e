// One MySQL or MariaDB connection on MariaDB Connector/C's non-blocking API, driven by the
// caller's Asio executor, the DSN reader, and the small pool an extract job keeps. Dropping a
// connection (or the coroutine that awaits it) closes it; a connection dropped in the middle of
// a statement is never reused.
#pragma once

#include <array>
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

#include "source/pool.hpp"
#include "source/result.hpp"

namespace pellox_connect::source::mysql {

using source::awaitable;
using source::Result;
using source::Status;

enum class SslMode { Disabled, Preferred, Required, VerifyCa, VerifyIdentity };

// mysql://user:password@host:port/database?option=value&... (also mariadb://). Every part is
// percent-decoded; the port defaults to 3306, an empty host is localhost (the socket), no path
// selects no default database. Options: ssl-mode (disabled, preferred, required, verify_ca,
// verify_identity), ssl-ca, ssl-cert, ssl-key, socket, charset (utf8mb4 only: every connection
// is opened as utf8mb4). An unknown option is an error, so that a misspelt TLS setting never
// silently means no TLS.
struct Dsn {
  std::string host;
  uint16_t port = 3306;
  std::string user;
  std::optional<std::string> password;
  std::optional<std::string> database;
  std::optional<std::string> socket;
  std::optional<SslMode> ssl_mode;  // absent: the client's default
  std::optional<std::string> ssl_ca;
  std::optional<std::string> ssl_cert;
  std::optional<std::string> ssl_key;
};

// The errors never quote the DSN, so they cannot carry its password.
Result<Dsn> parse_dsn(std::string_view text);

// The DSN's password masked where `text` shows the DSN, or its "user:password@" part.
std::string mask_dsn_secrets(std::string text, std::string_view dsn);

// A statement parameter: text, a signed 64-bit integer, or a decimal number's exact text (sent
// as a decimal, so that the server compares it with a decimal column exactly, not as doubles).
struct Param {
  enum class Kind { Text, Integer, Decimal };
  Kind kind = Kind::Text;
  std::string text_value;
  int64_t int_value = 0;
  static Param text(std::string s) { return Param{Kind::Text, std::move(s), 0}; }
  static Param integer(int64_t n) { return Param{Kind::Integer, {}, n}; }
  static Param decimal(std::string s) { return Param{Kind::Decimal, std::move(s), 0}; }
  bool operator==(const Param&) const = default;
};

// Collected rows; every value as the server's bytes (numbers in decimal text), NULL as nullopt.
using Value = std::optional<std::string>;
using Row = std::vector<Value>;
struct Rows {
  std::vector<Row> rows;
};

// The columns of a text-protocol result set, as the client reports them.
struct Field {
  std::string name;
  int type = 0;            // enum_field_types
  unsigned flags = 0;      // UNSIGNED_FLAG, BINARY_FLAG, ENUM_FLAG, ...
  unsigned charset = 0;    // 63 is binary
  unsigned long length = 0;
  std::string format;      // MariaDB's extended type format ("json", "uuid"), or empty
};

// One step of a text-protocol batch.
enum class Step { ResultSet, Done, End };

struct Stmt;

class Connection {
 public:
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Opens one connection from the DSN. A DSN that does not parse, an unreachable server and a
  // refused login end with the client's text (passwords masked). The session reads, compares
  // and sends utf8mb4 (a server that keeps its own character set is told so once, else the
  // connection fails naming it).
  static awaitable<Result<Connection>> open(std::string dsn);

  // One statement as a server-side prepared statement, every row collected.
  awaitable<Result<Rows>> query(std::string_view sql, std::span<const Param> params = {});
  // One text-protocol statement (or batch) whose results, if any, are discarded.
  awaitable<Status> execute(std::string_view sql);

  // Text-protocol batch: send it, then walk its results in order. After start(), next() gives
  // ResultSet (rows to fetch with fetch(); `fields()` describe them), Done (a statement without a
  // result set; `affected_rows()`), or End. An error of any statement ends the walk.
  awaitable<Status> start(std::string_view sql);
  awaitable<Result<Step>> next();
  // The next row of the open result set, or nullopt at its end. Values point into the client's
  // buffer and stay valid until the next call.
  awaitable<Result<std::optional<std::span<const std::optional<std::string_view>>>>> fetch();
  const std::vector<Field>& fields() const;
  uint64_t affected_rows() const;

  // The server's status flags of its last reply (SERVER_STATUS_IN_TRANS, ...).
  unsigned server_status() const;
  // A string literal in the connection's own escaping (its character set, and whether the
  // session's sql_mode has NO_BACKSLASH_ESCAPES).
  std::string quote_literal(std::string_view text) const;
  bool is_mariadb() const;
  // major * 10000 + minor * 100 + patch, as the server counts (MariaDB's own numbers); 0 when
  // its version text does not say.
  uint32_t server_version() const;
  unsigned long thread_id() const;
  // The last statement failed because the server ended the session (killed, shut down, gone).
  bool lost() const;

  // True when no statement is in flight and the session is usable.
  bool idle() const;
  // The same, inside a transaction or not.
  bool usable() const;
  // A round trip that proves the session still answers.
  awaitable<Status> ping();

  std::chrono::steady_clock::time_point opened_at() const;

 private:
  friend struct Stmt;
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  awaitable<Result<std::array<std::string, 3>>> session_charsets();
  awaitable<Status> use_utf8mb4();
  std::unique_ptr<Impl> impl_;
};

inline awaitable<Result<Connection>> connect(std::string dsn) { return Connection::open(std::move(dsn)); }

using Pool = source::Pool<Connection>;

}  // namespace pellox_connect::source::mysql

// Inside a coroutine returning Result/Status: bind the value of an expected or return its error.
#define MY_CO_TRY(var, expr)                                               \
  auto var##_result = (expr);                                              \
  if (!var##_result) co_return std::unexpected(std::move(var##_result.error())); \
  auto& var = *var##_result
#define MY_TRY(var, expr)                                                  \
  auto var##_result = (expr);                                              \
  if (!var##_result) return std::unexpected(std::move(var##_result.error())); \
  auto& var = *var##_result

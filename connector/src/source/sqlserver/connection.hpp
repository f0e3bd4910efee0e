// One SQL Server connection on FreeTDS db-lib. db-lib blocks, so every call runs on the
// blocking pool, one at a time per connection. A caller that is cancelled mid-statement (a
// time-out, a stopped job) goes on at once, and the statement is cancelled on the server (an
// attention) behind it; dropping a connection closes it in the background.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "source/result.hpp"
#include "source/sqlserver/dsn.hpp"
#include "source/sqlserver/types.hpp"

namespace pellox_connect::source::sqlserver {

// A bound parameter: @P1, @P2, ... in binding order. A text is declared nvarchar, or varchar
// when `unicode` is false: compared with a varchar column it then sorts by the column's own
// rules, as the column's ORDER BY does.
struct Param {
  std::variant<int64_t, std::string, std::vector<uint8_t>> value;
  bool unicode = true;
  static Param integer(int64_t v) { return Param{v}; }
  static Param text(std::string v, bool unicode = true) { return Param{std::move(v), unicode}; }
  static Param bytes(std::vector<uint8_t> v) { return Param{std::move(v)}; }
};
// The declared type of a parameter ("bigint", "nvarchar(4000)", "varchar(max)", ...).
std::string param_type(const Param& p);

// A piece of a statement's results: a result set's columns when one starts, then rows of it.
struct Chunk {
  bool new_result = false;
  std::vector<ClientColumn> columns;
  std::vector<std::vector<Value>> rows;
  bool end = false;  // no result follows
};

using Rows = std::vector<std::vector<Value>>;

class Connection {
 public:
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // A statement as the RPC of sp_executesql with typed parameters (also with none).
  awaitable<Status> start(std::string sql, std::vector<Param> params = {});
  // A plain SQL batch whose results come through next().
  awaitable<Status> start_batch(std::string sql);
  // The next piece of the statement started last: up to `max_rows` rows of one result set.
  awaitable<Result<Chunk>> next(std::size_t max_rows);
  // Every row of the first result set (the rest is read and dropped).
  awaitable<Result<Rows>> query(std::string sql, std::vector<Param> params = {});
  // A plain batch, every result read and dropped.
  awaitable<Status> batch(std::string sql);

  // The number of the server error that failed the last call; 0 when none did.
  int last_error_number() const;

  // The socket db-lib uses (for tests).
  int socket_fd() const;
  struct Shared;

 private:
  friend awaitable<Result<Connection>> connect(std::string dsn, config::SqlServerAuth auth);
  explicit Connection(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

// A logged-in connection from the DSN and the authentication mode; failures as the client
// words them (passwords masked), or the connector's own texts for the connect path.
awaitable<Result<Connection>> connect(std::string dsn, config::SqlServerAuth auth);

// The FreeTDS configuration section for these settings (exposed for tests); ca_file is the PEM
// file to validate with, "system" for the system roots, empty for no validation.
std::string freetds_section(const std::string& host, uint16_t port, Encryption encryption,
                            const std::string& ca_file);

// How long a cancelled statement waits for the server to confirm the cancel before the
// connection is closed regardless.
inline constexpr int kCancelGraceSeconds = 5;

}  // namespace pellox_connect::source::sqlserver

#include "source/mysql/connection.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <fmt/core.h>

#include "platform/socket_wait.hpp"

namespace pellox_connect::source::mysql {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// The client's socket, negative when it has none (INVALID_SOCKET on Windows included).
platform::NativeSocket socket_of(MYSQL* m) { return static_cast<platform::NativeSocket>(mysql_get_socket(m)); }

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The mysql client's own form: "ERROR 1146 (42S02): Table 'db.t' doesn't exist".
std::string error_text(unsigned code, const char* sqlstate, const char* message) {
  return fmt::format("ERROR {} ({}): {}", code, sqlstate && *sqlstate ? sqlstate : "HY000", message ? message : "");
}

std::string conn_error(MYSQL* m) { return error_text(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)); }
std::string stmt_error(MYSQL_STMT* s) {
  return error_text(mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s));
}

std::unexpected<std::string> bad_dsn(std::string_view why) {
  return fail(fmt::format("invalid MySQL DSN: {}", why));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// DSN

Result<Dsn> parse_dsn(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return bad_dsn("not a URL of the form mysql://user:password@host:port/database");
  const auto& u = *parsed;
  const std::string scheme = lower_ascii(u.scheme());
  if (scheme != "mysql" && scheme != "mariadb") return bad_dsn("the scheme must be mysql:// or mariadb://");
  if (!u.has_authority()) return bad_dsn("not a URL of the form mysql://user:password@host:port/database");
  if (u.has_fragment()) return bad_dsn("a fragment (#...) is not allowed");
  Dsn d;
  if (u.host_type() == boost::urls::host_type::ipv6) d.host = u.host_address();
  else d.host = u.host();
  if (u.has_userinfo()) {
    d.user = u.user();
    if (u.has_password()) d.password = u.password();
  }
  if (u.has_port()) {
    auto p = u.port();
    unsigned v = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    if (p.empty() || ec != std::errc() || end != p.data() + p.size() || v == 0 || v > 65535) {
      return bad_dsn("the port must be a number from 1 to 65535");
    }
    d.port = static_cast<uint16_t>(v);
  }
  std::string path = u.path();
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.find('/') != std::string::npos) return bad_dsn("the path names one database: /database");
  if (!path.empty()) d.database = std::move(path);
  for (auto param : u.params()) {
    const std::string key = param.key;
    const std::string value = param.has_value ? std::string(param.value) : std::string();
    if (key == "ssl-mode" || key == "sslmode") {
      const std::string v = lower_ascii(value);
      if (v == "disabled") d.ssl_mode = SslMode::Disabled;
      else if (v == "preferred") d.ssl_mode = SslMode::Preferred;
      else if (v == "required") d.ssl_mode = SslMode::Required;
      else if (v == "verify_ca" || v == "verify-ca") d.ssl_mode = SslMode::VerifyCa;
      else if (v == "verify_identity" || v == "verify-identity") d.ssl_mode = SslMode::VerifyIdentity;
      else return bad_dsn("ssl-mode must be disabled, preferred, required, verify_ca or verify_identity");
    } else if (key == "ssl-ca") {
      d.ssl_ca = value;
    } else if (key == "ssl-cert") {
      d.ssl_cert = value;
    } else if (key == "ssl-key") {
      d.ssl_key = value;
    } else if (key == "socket") {
      d.socket = value;
    } else if (key == "charset") {
      // Every result is read as UTF-8, and a character set such as gbk can hide a quote from
      // the read-mode check.
      if (lower_ascii(value) != "utf8mb4") {
        return bad_dsn("the charset option must be utf8mb4 (every connection is opened as utf8mb4); remove it");
      }
    } else {
      return bad_dsn(fmt::format("unknown option '{}' (known: ssl-mode, ssl-ca, ssl-cert, ssl-key, socket, charset)", key));
    }
  }
  return d;
}

std::string mask_dsn_secrets(std::string text, std::string_view dsn) {
  // The password as written in the URL's user information ("user:password@"): masked where the
  // DSN or that part of it is shown, never where the same characters are a server's own words.
  auto scheme = dsn.find("://");
  if (scheme == std::string_view::npos) return text;
  auto rest = dsn.substr(scheme + 3);
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return text;
  auto userinfo = authority.substr(0, at + 1);
  auto colon = userinfo.find(':');
  if (colon == std::string_view::npos || colon + 2 == userinfo.size()) return text;
  const std::string masked_userinfo = std::string(userinfo.substr(0, colon + 1)) + "********@";
  const std::size_t from = scheme + 3;
  const std::string masked_dsn = std::string(dsn.substr(0, from)) + masked_userinfo + std::string(dsn.substr(from + userinfo.size()));
  auto replace_all = [&text](std::string_view what, const std::string& with) {
    for (std::size_t k = text.find(what); k != std::string::npos; k = text.find(what, k + with.size())) {
      text.replace(k, what.size(), with);
    }
  };
  replace_all(dsn, masked_dsn);
  replace_all(userinfo, masked_userinfo);
  return text;
}

// ---------------------------------------------------------------------------------------------
// Connection

struct Connection::Impl {
  MYSQL* m = nullptr;
  MYSQL_RES* res = nullptr;          // the open result set of a text-protocol batch
  bool first_pending = false;        // start() done, its first result not yet reported
  bool busy = false;                 // a batch is in flight (its results are not all taken)
  bool in_op = false;                // a non-blocking call is suspended
  bool broken = false;               // the session cannot be trusted any more
  std::vector<Field> fields;
  std::vector<std::optional<std::string_view>> row;
  uint64_t affected = 0;
  Clock::time_point opened = Clock::now();
  // Once connected, the socket is registered with the reactor once, not at every wait.
  bool connected = false;
  platform::SocketWatch watch;

  ~Impl() {
    watch.release();  // before the client closes the socket
    if (!m) return;
    if (busy || in_op || broken) {
      // Abandoned mid-statement: end the socket first, so that neither freeing the result nor
      // closing reads the rest of a stream or waits on a full buffer.
      platform::shutdown_socket(socket_of(m));
    }
    if (res) mysql_free_result(res);
    mysql_close(m);
  }

  // Waits for what the client asked for (read, write, or its own time-out) through the
  // awaiting coroutine's reactor. While connecting, the socket is lent for each wait alone.
  awaitable<std::expected<void, std::string>> wait_on(platform::NativeSocket fd, platform::SocketWait type) {
    if (connected) return watch.wait(fd, type);
    return platform::wait_socket(fd, type);
  }

  awaitable<Result<int>> wait(int status) {
    const auto fd = socket_of(m);
    if (fd < 0) co_return fail("ERROR 2006 (HY000): the connection has no socket");
    const auto type = (status & MYSQL_WAIT_READ) ? platform::SocketWait::Read : platform::SocketWait::Write;
    const int ready = (status & MYSQL_WAIT_READ) ? MYSQL_WAIT_READ : MYSQL_WAIT_WRITE;
    if (!(status & MYSQL_WAIT_TIMEOUT)) {
      auto lent = co_await wait_on(fd, type);
      if (!lent) co_return fail(std::move(lent.error()));
      co_return ready;
    }
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::milliseconds(mysql_get_timeout_value_ms(m)));
    auto either = wait_on(fd, type) || timer.async_wait(asio::use_awaitable);  // named: the g++ 12 note
    auto which = co_await std::move(either);
    if (which.index() != 0) co_return MYSQL_WAIT_TIMEOUT;
    if (auto& lent = std::get<0>(which); !lent) co_return fail(std::move(lent.error()));
    co_return ready;
  }

  // Runs a non-blocking call to its end: `status` is what its _start returned; `cont` calls
  // its _cont with the events that happened and returns the new status.
  template <class Cont>
  awaitable<Status> drive(int status, Cont& cont) {
    in_op = true;
    while (status != 0) {
      auto ready = co_await wait(status);
      if (!ready) {
        broken = true;
        co_return fail(std::move(ready.error()));
      }
      status = cont(*ready);
    }
    in_op = false;
    co_return Status{};
  }

  // The first or next result of the batch in flight: a result set, or a statement's count.
  Result<Step> inspect() {
    if (mysql_field_count(m) == 0) {
      affected = mysql_affected_rows(m);
      if (affected == static_cast<uint64_t>(-1)) affected = 0;
      return Step::Done;
    }
    res = mysql_use_result(m);
    if (!res) {
      broken = true;
      return fail(conn_error(m));
    }
    fields.clear();
    const unsigned n = mysql_num_fields(res);
    MYSQL_FIELD* fs = mysql_fetch_fields(res);
    for (unsigned i = 0; i < n; ++i) {
      Field f;
      f.name.assign(fs[i].name, fs[i].name_length);
      f.type = fs[i].type;
      f.flags = fs[i].flags;
      f.charset = fs[i].charsetnr;
      f.length = fs[i].length;
      MARIADB_CONST_STRING attr{};
      if (mariadb_field_attr(&attr, &fs[i], MARIADB_FIELD_ATTR_FORMAT_NAME) == 0 && attr.str) {
        f.format.assign(attr.str, attr.length);
      }
      fields.push_back(std::move(f));
    }
    row.assign(n, std::nullopt);
    return Step::ResultSet;
  }

  awaitable<Status> free_result() {
    if (!res) co_return Status{};
    MYSQL_RES* r = res;
    auto cont = [r](int ready) { return mysql_free_result_cont(r, ready); };
    auto s = co_await drive(mysql_free_result_start(r), cont);
    res = nullptr;
    if (!s) co_return s;
    if (mysql_errno(m)) {
      broken = true;
      co_return fail(conn_error(m));
    }
    co_return Status{};
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

awaitable<Result<Connection>> Connection::open(std::string dsn_text) {
  auto dsn = parse_dsn(dsn_text);
  if (!dsn) co_return fail(std::move(dsn.error()));
  auto impl = std::make_unique<Impl>();
  impl->m = mysql_init(nullptr);
  MYSQL* m = impl->m;
  if (!m) co_return fail("out of memory allocating a MySQL connection");
  mysql_options(m, MYSQL_OPT_NONBLOCK, nullptr);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // LOAD DATA LOCAL would let a batch (or the server) read any file of this host and send it.
  unsigned int no_local_files = 0;
  mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &no_local_files);
  // A host in the URL means TCP, also for "localhost", which the client would otherwise read
  // as its default socket.
  unsigned protocol = 0;
  if (dsn->socket) protocol = MYSQL_PROTOCOL_SOCKET;
  else if (!dsn->host.empty()) protocol = MYSQL_PROTOCOL_TCP;
  if (protocol) mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  if (dsn->ssl_ca) mysql_options(m, MYSQL_OPT_SSL_CA, dsn->ssl_ca->c_str());
  if (dsn->ssl_cert) mysql_options(m, MYSQL_OPT_SSL_CERT, dsn->ssl_cert->c_str());
  if (dsn->ssl_key) mysql_options(m, MYSQL_OPT_SSL_KEY, dsn->ssl_key->c_str());
  if (dsn->ssl_mode) {
    my_bool enforce = 0, verify = 0;
    switch (*dsn->ssl_mode) {
      case SslMode::Disabled:
        break;
      case SslMode::Preferred:
        mysql_ssl_set(m, nullptr, nullptr, nullptr, nullptr, nullptr);
        break;
      case SslMode::Required:
        enforce = 1;
        break;
      case SslMode::VerifyCa:
      case SslMode::VerifyIdentity:
        enforce = 1;
        verify = 1;
        break;
    }
    mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &enforce);
    mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
  }
  const char* host = dsn->host.empty() ? nullptr : dsn->host.c_str();
  const char* password = dsn->password ? dsn->password->c_str() : nullptr;
  const char* db = dsn->database ? dsn->database->c_str() : nullptr;
  const char* socket = dsn->socket ? dsn->socket->c_str() : nullptr;
  MYSQL* ret = nullptr;
  int status = mysql_real_connect_start(&ret, m, host, dsn->user.c_str(), password, db, dsn->port, socket,
                                        CLIENT_MULTI_STATEMENTS | CLIENT_MULTI_RESULTS);
  auto cont = [&ret, m](int ready) { return mysql_real_connect_cont(&ret, m, ready); };
  if (auto s = co_await impl->drive(status, cont); !s) co_return fail(mask_dsn_secrets(std::move(s.error()), dsn_text));
  if (!ret) co_return fail(mask_dsn_secrets(conn_error(m), dsn_text));
  impl->broken = false;
  impl->connected = true;
  impl->opened = Clock::now();
  Connection conn(std::move(impl));
  if (auto s = co_await conn.use_utf8mb4(); !s) co_return fail(std::move(s.error()));
  co_return conn;
}

namespace {

constexpr std::string_view kUtf8mb4 = "utf8mb4";

}  // namespace

// A server started with --skip-character-set-client-handshake keeps its own character set for
// every session, whatever the client asked for; in some (gbk, sjis) a backslash or a quote can
// end a multi-byte character, so the batch would not be read as the read-mode check reads it.
awaitable<Result<std::array<std::string, 3>>> Connection::session_charsets() {
  std::array<std::string, 3> out;
  if (auto s = co_await start(
          "SELECT @@session.character_set_client, @@session.character_set_connection, "
          "@@session.character_set_results");
      !s) {
    co_return fail(std::move(s.error()));
  }
  for (;;) {
    MY_CO_TRY(step, co_await next());
    if (step == Step::End) break;
    for (;;) {
      MY_CO_TRY(row, co_await fetch());
      if (!row) break;
      for (std::size_t c = 0; c < out.size() && c < row->size(); ++c) {
        out[c] = (*row)[c] ? std::string(*(*row)[c]) : std::string("NULL");
      }
    }
  }
  co_return out;
}

awaitable<Status> Connection::use_utf8mb4() {
  auto all_utf8mb4 = [](const std::array<std::string, 3>& cs) {
    return std::all_of(cs.begin(), cs.end(), [](const std::string& c) { return lower_ascii(c) == kUtf8mb4; });
  };
  MY_CO_TRY(first, co_await session_charsets());
  if (all_utf8mb4(first)) co_return Status{};
  if (auto s = co_await execute("SET NAMES utf8mb4"); !s) co_return s;
  MY_CO_TRY(second, co_await session_charsets());
  if (all_utf8mb4(second)) co_return Status{};
  const auto other = std::find_if(second.begin(), second.end(), [](const std::string& c) { return lower_ascii(c) != kUtf8mb4; });
  co_return fail(fmt::format(
      "the server keeps this session in character set {} (character_set_client {}, character_set_connection {}, "
      "character_set_results {}) even after SET NAMES utf8mb4; the connector reads and sends utf8mb4 only",
      *other, second[0], second[1], second[2]));
}

// A prepared statement, closed on every path. Left mid-call, the socket is ended first, so that
// closing never reads the rest of a result or waits.
struct Stmt {
  Connection::Impl* conn;
  MYSQL_STMT* s = nullptr;
  ~Stmt() {
    if (!s) return;
    if (conn->in_op || conn->broken) {
      platform::shutdown_socket(socket_of(conn->m));
      conn->broken = true;
    }
    mysql_stmt_close(s);
  }
};

awaitable<Result<Rows>> Connection::query(std::string_view sql, std::span<const Param> params) {
  Impl& I = *impl_;
  if (I.busy) co_return fail("connection busy with another statement");
  Stmt stmt{&I, mysql_stmt_init(I.m)};
  if (!stmt.s) co_return fail(conn_error(I.m));
  MYSQL_STMT* s = stmt.s;
  int rc = 0;
  auto prepare = [&rc, s](int ready) { return mysql_stmt_prepare_cont(&rc, s, ready); };
  if (auto st = co_await I.drive(mysql_stmt_prepare_start(&rc, s, sql.data(), sql.size()), prepare); !st) co_return fail(std::move(st.error()));
  if (rc) co_return fail(stmt_error(s));
  if (mysql_stmt_param_count(s) != params.size()) {
    co_return fail(fmt::format("statement takes {} parameters, {} given", mysql_stmt_param_count(s), params.size()));
  }
  std::vector<MYSQL_BIND> binds(params.size());
  std::vector<unsigned long> lengths(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    MYSQL_BIND& b = binds[i];
    if (p.kind == Param::Kind::Integer) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = const_cast<int64_t*>(&p.int_value);
    } else {
      b.buffer_type = p.kind == Param::Kind::Decimal ? MYSQL_TYPE_NEWDECIMAL : MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(p.text_value.data());
      lengths[i] = static_cast<unsigned long>(p.text_value.size());
      b.buffer_length = lengths[i];
      b.length = &lengths[i];
    }
  }
  if (!binds.empty() && mysql_stmt_bind_param(s, binds.data())) co_return fail(stmt_error(s));
  auto execute = [&rc, s](int ready) { return mysql_stmt_execute_cont(&rc, s, ready); };
  if (auto st = co_await I.drive(mysql_stmt_execute_start(&rc, s), execute); !st) co_return fail(std::move(st.error()));
  if (rc) co_return fail(stmt_error(s));

  Rows out;
  const unsigned n = mysql_stmt_field_count(s);
  if (n > 0) {
    auto store = [&rc, s](int ready) { return mysql_stmt_store_result_cont(&rc, s, ready); };
    if (auto st = co_await I.drive(mysql_stmt_store_result_start(&rc, s), store); !st) co_return fail(std::move(st.error()));
    if (rc) co_return fail(stmt_error(s));
    std::vector<MYSQL_BIND> result(n);
    std::vector<std::string> buffers(n, std::string(256, '\0'));
    std::vector<unsigned long> length(n);
    std::vector<my_bool> is_null(n), error(n);
    auto bind_all = [&] {
      for (unsigned c = 0; c < n; ++c) {
        result[c] = MYSQL_BIND{};
        result[c].buffer_type = MYSQL_TYPE_STRING;
        result[c].buffer = buffers[c].data();
        result[c].buffer_length = static_cast<unsigned long>(buffers[c].size());
        result[c].length = &length[c];
        result[c].is_null = &is_null[c];
        result[c].error = &error[c];
      }
      return mysql_stmt_bind_result(s, result.data()) == 0;
    };
    if (!bind_all()) co_return fail(stmt_error(s));
    // The rows are in the client's memory now: fetching does no I/O.
    for (;;) {
      int f = mysql_stmt_fetch(s);
      if (f == MYSQL_NO_DATA) break;
      if (f == 1) co_return fail(stmt_error(s));
      Row row(n);
      bool rebind = false;
      for (unsigned c = 0; c < n; ++c) {
        if (is_null[c]) continue;
        if (length[c] > buffers[c].size()) {
          // Truncated: read the whole value, and keep the larger buffer for the next rows.
          buffers[c].assign(length[c], '\0');
          MYSQL_BIND one{};
          one.buffer_type = MYSQL_TYPE_STRING;
          one.buffer = buffers[c].data();
          one.buffer_length = length[c];
          unsigned long got = 0;
          one.length = &got;
          if (mysql_stmt_fetch_column(s, &one, c, 0)) co_return fail(stmt_error(s));
          row[c].emplace(buffers[c].data(), got);
          rebind = true;
          continue;
        }
        row[c].emplace(buffers[c].data(), length[c]);
      }
      out.rows.push_back(std::move(row));
      if (rebind && !bind_all()) co_return fail(stmt_error(s));
    }
  }
  my_bool closed = 0;
  MYSQL_STMT* owned = std::exchange(stmt.s, nullptr);
  auto close = [&closed, owned](int ready) { return mysql_stmt_close_cont(&closed, owned, ready); };
  if (auto st = co_await I.drive(mysql_stmt_close_start(&closed, owned), close); !st) co_return fail(std::move(st.error()));
  co_return out;
}

awaitable<Status> Connection::start(std::string_view sql) {
  Impl& I = *impl_;
  if (I.busy) co_return fail("connection busy with another statement");
  int rc = 0;
  MYSQL* m = I.m;
  auto cont = [&rc, m](int ready) { return mysql_real_query_cont(&rc, m, ready); };
  I.busy = true;
  if (auto s = co_await I.drive(mysql_real_query_start(&rc, m, sql.data(), sql.size()), cont); !s) co_return s;
  if (rc) {
    I.busy = false;
    co_return fail(conn_error(m));
  }
  I.first_pending = true;
  co_return Status{};
}

awaitable<Result<Step>> Connection::next() {
  Impl& I = *impl_;
  if (!I.busy) co_return Step::End;
  if (auto s = co_await I.free_result(); !s) co_return fail(std::move(s.error()));
  if (I.first_pending) {
    I.first_pending = false;
    co_return I.inspect();
  }
  if (!mysql_more_results(I.m)) {
    I.busy = false;
    co_return Step::End;
  }
  int rc = 0;
  MYSQL* m = I.m;
  auto cont = [&rc, m](int ready) { return mysql_next_result_cont(&rc, m, ready); };
  if (auto s = co_await I.drive(mysql_next_result_start(&rc, m), cont); !s) co_return fail(std::move(s.error()));
  if (rc > 0) {
    I.busy = false;  // an error ends the batch; the session itself stays usable
    co_return fail(conn_error(m));
  }
  if (rc < 0) {
    I.busy = false;
    co_return Step::End;
  }
  co_return I.inspect();
}

awaitable<Result<std::optional<std::span<const std::optional<std::string_view>>>>> Connection::fetch() {
  using Out = std::optional<std::span<const std::optional<std::string_view>>>;
  Impl& I = *impl_;
  if (!I.res) co_return Out{};
  MYSQL_ROW row = nullptr;
  MYSQL_RES* r = I.res;
  auto cont = [&row, r](int ready) { return mysql_fetch_row_cont(&row, r, ready); };
  if (auto s = co_await I.drive(mysql_fetch_row_start(&row, r), cont); !s) co_return fail(std::move(s.error()));
  if (!row) {
    if (mysql_errno(I.m)) {
      I.broken = true;
      co_return fail(conn_error(I.m));
    }
    co_return Out{};
  }
  const unsigned long* lengths = mysql_fetch_lengths(r);
  for (std::size_t c = 0; c < I.row.size(); ++c) {
    if (row[c]) I.row[c].emplace(row[c], lengths[c]);
    else I.row[c].reset();
  }
  co_return Out{std::span<const std::optional<std::string_view>>(I.row)};
}

awaitable<Status> Connection::execute(std::string_view sql) {
  if (auto s = co_await start(sql); !s) co_return s;
  for (;;) {
    auto step = co_await next();
    if (!step) co_return fail(std::move(step.error()));
    if (*step == Step::End) co_return Status{};
  }
}

const std::vector<Field>& Connection::fields() const { return impl_->fields; }
uint64_t Connection::affected_rows() const { return impl_->affected; }

unsigned Connection::server_status() const {
  unsigned status = 0;
  mariadb_get_infov(impl_->m, MARIADB_CONNECTION_SERVER_STATUS, &status);
  return status;
}

std::string Connection::quote_literal(std::string_view text) const {
  std::string out(text.size() * 2 + 3, '\0');
  out[0] = '\'';
  unsigned long n = mysql_real_escape_string(impl_->m, out.data() + 1, text.data(), static_cast<unsigned long>(text.size()));
  if (n == static_cast<unsigned long>(-1)) n = 0;  // only for a character set the client cannot use
  out.resize(n + 1);
  out.push_back('\'');
  return out;
}

bool Connection::is_mariadb() const { return mariadb_connection(impl_->m) != 0; }
uint32_t Connection::server_version() const { return static_cast<uint32_t>(mysql_get_server_version(impl_->m)); }
unsigned long Connection::thread_id() const { return mysql_thread_id(impl_->m); }

bool Connection::lost() const {
  switch (mysql_errno(impl_->m)) {
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case ER_CONNECTION_KILLED:
    case ER_SERVER_SHUTDOWN:
      return true;
    default:
      return false;
  }
}

bool Connection::usable() const { return impl_ && !impl_->busy && !impl_->in_op && !impl_->broken; }

bool Connection::idle() const { return usable() && (server_status() & SERVER_STATUS_IN_TRANS) == 0; }

awaitable<Status> Connection::ping() {
  Impl& I = *impl_;
  int rc = 0;
  MYSQL* m = I.m;
  auto cont = [&rc, m](int ready) { return mysql_ping_cont(&rc, m, ready); };
  if (auto s = co_await I.drive(mysql_ping_start(&rc, m), cont); !s) co_return s;
  if (rc) {
    I.broken = true;
    co_return fail(conn_error(m));
  }
  co_return Status{};
}

Clock::time_point Connection::opened_at() const { return impl_->opened; }

}  // namespace pellox_connect::source::mysql

#include "source/postgres/connection.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "platform/socket_wait.hpp"
#include "runtime/blocking.hpp"
#include "runtime/log.hpp"

namespace pellox_connect::source::postgres {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

std::string trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

std::string decode_error(int col, std::string_view what) {
  return fmt::format("error decoding column {}: {}", col, what);
}

// Which Oid a parameter is sent with: untyped text lets the statement's cast decide.
constexpr Oid kInt8Oid = 20;

constexpr std::string_view kLogTarget = "pellox_connect::source::postgres";

// Server NOTICE and WARNING texts (RAISE NOTICE in ad-hoc SQL among them) go to the log, not
// to the process's standard error as libpq's default does.
void log_notice(void*, const char* message) {
  pellox_channel::log::debug(kLogTarget, "server notice", {{"message", trimmed(message)}});
}

}  // namespace

uint64_t PgResult::command_rows() const {
  const char* n = PQcmdTuples(r_.get());
  uint64_t v = 0;
  if (n && *n) std::from_chars(n, n + std::char_traits<char>::length(n), v);
  return v;
}

std::string result_error(const PgResult& r) {
  const char* severity = PQresultErrorField(r.get(), PG_DIAG_SEVERITY);
  const char* primary = PQresultErrorField(r.get(), PG_DIAG_MESSAGE_PRIMARY);
  if (!primary) return trimmed(PQresultErrorMessage(r.get()));
  std::string out = fmt::format("{}: {}", severity ? severity : "ERROR", primary);
  if (const char* detail = PQresultErrorField(r.get(), PG_DIAG_MESSAGE_DETAIL)) out += fmt::format("\nDETAIL: {}", detail);
  if (const char* hint = PQresultErrorField(r.get(), PG_DIAG_MESSAGE_HINT)) out += fmt::format("\nHINT: {}", hint);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Typed reads

Result<std::string> get_text(const PgResult& r, int row, int col) {
  if (r.is_null(row, col)) return fail(decode_error(col, "unexpected null"));
  return std::string(r.text(row, col));
}

std::optional<std::string> get_opt_text(const PgResult& r, int row, int col) {
  if (r.is_null(row, col)) return std::nullopt;
  return std::string(r.text(row, col));
}

Result<bool> get_bool(const PgResult& r, int row, int col) {
  if (r.is_null(row, col)) return fail(decode_error(col, "unexpected null"));
  auto t = r.text(row, col);
  if (t == "t") return true;
  if (t == "f") return false;
  return fail(decode_error(col, fmt::format("not a boolean: {}", t)));
}

namespace {
template <class T>
Result<T> parse_int(const PgResult& r, int row, int col) {
  auto t = r.text(row, col);
  T v{};
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return fail(decode_error(col, fmt::format("not an integer of the expected size: {}", t)));
  return v;
}
}  // namespace

Result<int64_t> get_i64(const PgResult& r, int row, int col) {
  if (r.is_null(row, col)) return fail(decode_error(col, "unexpected null"));
  return parse_int<int64_t>(r, row, col);
}

Result<std::optional<int32_t>> get_opt_i32(const PgResult& r, int row, int col) {
  if (r.is_null(row, col)) return std::optional<int32_t>{};
  auto v = parse_int<int32_t>(r, row, col);
  if (!v) return fail(std::move(v.error()));
  return std::optional<int32_t>(*v);
}

Result<float> get_f32(const PgResult& r, int row, int col) {
  if (r.is_null(row, col)) return fail(decode_error(col, "unexpected null"));
  std::string t(r.text(row, col));
  char* end = nullptr;
  float v = std::strtof(t.c_str(), &end);  // PostgreSQL writes NaN, Infinity, -Infinity
  if (t.empty() || end != t.c_str() + t.size()) return fail(decode_error(col, fmt::format("not a float: {}", t)));
  return v;
}

std::optional<std::vector<std::optional<std::string>>> parse_text_array(std::string_view s) {
  std::vector<std::optional<std::string>> out;
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') return std::nullopt;
  std::size_t i = 1, end = s.size() - 1;
  if (i == end) return out;
  for (;;) {
    std::string item;
    bool quoted = false;
    if (i < end && s[i] == '"') {
      quoted = true;
      ++i;
      for (;;) {
        if (i >= end) return std::nullopt;
        char c = s[i++];
        if (c == '"') break;
        if (c == '\\') {
          if (i >= end) return std::nullopt;
          c = s[i++];
        }
        item.push_back(c);
      }
    } else {
      while (i < end && s[i] != ',') {
        if (s[i] == '{' || s[i] == '"') return std::nullopt;  // nested arrays are not text lists
        item.push_back(s[i++]);
      }
    }
    if (!quoted && item == "NULL") out.emplace_back(std::nullopt);
    else out.emplace_back(std::move(item));
    if (i == end) return out;
    if (s[i] != ',') return std::nullopt;
    ++i;
  }
}

Result<std::vector<std::string>> get_text_array(const PgResult& r, int row, int col) {
  if (r.is_null(row, col)) return fail(decode_error(col, "unexpected null"));
  auto items = parse_text_array(r.text(row, col));
  if (!items) return fail(decode_error(col, fmt::format("not a text array: {}", r.text(row, col))));
  std::vector<std::string> out;
  out.reserve(items->size());
  for (auto& item : *items) {
    if (!item) return fail(decode_error(col, "unexpected null in array"));
    out.push_back(std::move(*item));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Secrets in connect errors

namespace {

void add_secret(std::vector<std::string>& out, std::string_view s) {
  if (!s.empty()) out.emplace_back(s);
}

std::vector<std::string> dsn_secrets(std::string_view dsn) {
  std::vector<std::string> out;
  // URL form: scheme://user:password@host...
  if (auto scheme = dsn.find("://"); scheme != std::string_view::npos) {
    auto rest = dsn.substr(scheme + 3);
    auto authority = rest.substr(0, rest.find_first_of("/?"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      auto userinfo = authority.substr(0, at);
      if (auto colon = userinfo.find(':'); colon != std::string_view::npos) add_secret(out, userinfo.substr(colon + 1));
    }
  }
  // What libpq itself reads as the password (decoded), when the DSN parses.
  char* err = nullptr;
  std::string copy(dsn);
  if (PQconninfoOption* opts = PQconninfoParse(copy.c_str(), &err)) {
    for (PQconninfoOption* o = opts; o->keyword; ++o) {
      if (std::string_view(o->keyword) == "password" && o->val) add_secret(out, o->val);
    }
    PQconninfoFree(opts);
  }
  if (err) PQfreemem(err);
  // key=value form that does not parse: the word after each "password=".
  for (std::size_t at = dsn.find("password"); at != std::string_view::npos; at = dsn.find("password", at + 1)) {
    auto tail = dsn.substr(at + 8);
    auto eq = tail.find_first_not_of(" \t");
    if (eq == std::string_view::npos || tail[eq] != '=') continue;
    auto value = tail.substr(eq + 1);
    value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
    if (!value.empty() && value.front() == '\'') value.remove_prefix(1);
    add_secret(out, value.substr(0, value.find_first_of(" \t'&")));
  }
  // Longest first, so that a secret containing another is masked whole.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return out;
}

}  // namespace

std::string mask_dsn_secrets(std::string text, std::string_view dsn) {
  for (const auto& secret : dsn_secrets(dsn)) {
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 8)) {
      text.replace(at, secret.size(), "********");
    }
  }
  return text;
}

std::string last_error_line(std::string_view text) {
  // What libpq says of a connection already gone, after the message that says why it went.
  static constexpr std::string_view kAfterwards[] = {"server closed the connection unexpectedly", "connection not open",
                                                     "invalid socket", "no connection to the server"};
  std::vector<std::string> messages;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    // A message's further lines (its explanation) begin with a tab.
    if (line.empty() || line.front() == '\t' || line.front() == ' ') continue;
    std::string m(line);
    // The server's "FATAL:  text", as libpq writes it, in the form of its other errors.
    if (auto colon = m.find(":  "); colon != std::string::npos && colon < 8 && m.substr(0, colon) == upper(m.substr(0, colon))) {
      m.erase(colon + 1, 1);
    }
    if (std::find(messages.begin(), messages.end(), m) == messages.end()) messages.push_back(std::move(m));
  }
  if (messages.empty()) return "connection to the server failed";
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const bool afterwards = std::find(std::begin(kAfterwards), std::end(kAfterwards), *it) != std::end(kAfterwards);
    if (!afterwards) return *it;
  }
  return messages.front();
}

// ---------------------------------------------------------------------------------------------
// Connection

struct Connection::Impl {
  PGconn* conn = nullptr;
  bool busy = false;  // a statement is in flight (its results are not all taken)
  Clock::time_point opened = Clock::now();
  // The open connection's socket, registered with the reactor once (libpq keeps it until the end).
  platform::SocketWatch watch;
  char* copied = nullptr;  // the row copy_row returned last
  ~Impl() {
    free_copied();
    watch.release();  // before libpq closes the socket
    if (conn) PQfinish(conn);
  }

  void free_copied() {
    if (copied) PQfreemem(copied);
    copied = nullptr;
  }

  // Connecting: libpq's whole account (each host tried, its hints).
  std::string connect_error() const { return trimmed(PQerrorMessage(conn)); }
  // Once open: libpq gathers a message for every call made after the server went, which says
  // nothing more; one line is the answer.
  std::string conn_error() const { return last_error_line(PQerrorMessage(conn)); }

  // Waits on libpq's socket through the awaiting coroutine's own reactor. While connecting,
  // libpq may close its socket and open another (the next address): each wait lends it anew.
  awaitable<Status> wait(platform::SocketWait type, bool connecting = false) {
    int fd = PQsocket(conn);
    if (fd < 0) co_return fail(conn_error());
    std::expected<void, std::string> lent;
    if (connecting) lent = co_await platform::wait_socket(fd, type);
    else lent = co_await watch.wait(fd, type);
    if (!lent) co_return fail(std::move(lent.error()));
    co_return Status{};
  }

  awaitable<Status> flush() {
    for (;;) {
      int r = PQflush(conn);
      if (r == 0) co_return Status{};
      if (r < 0) co_return fail(conn_error());
      if (auto w = co_await wait(platform::SocketWait::Write); !w) co_return w;
    }
  }

  // What already waits in the socket is read before any wait: while the server streams rows,
  // most reads find data, and a wait costs a wake-up of the reactor.
  awaitable<Result<PgResult>> get_result() {
    while (PQisBusy(conn)) {
      if (!PQconsumeInput(conn)) co_return fail(conn_error());
      if (!PQisBusy(conn)) break;
      if (auto w = co_await wait(platform::SocketWait::Read); !w) co_return fail(std::move(w.error()));
      if (!PQconsumeInput(conn)) co_return fail(conn_error());
    }
    PgResult r(PQgetResult(conn));
    if (!r) busy = false;
    co_return r;
  }

  // Takes and drops every remaining result of the statement in flight.
  awaitable<Status> drain() {
    while (busy) {
      auto r = co_await get_result();
      if (!r) co_return fail(std::move(r.error()));
      if (*r && (r->status() == PGRES_COPY_OUT || r->status() == PGRES_COPY_IN || r->status() == PGRES_COPY_BOTH)) {
        co_return fail("COPY is not supported on this connection");
      }
    }
    co_return Status{};
  }

  awaitable<Status> send(std::string_view sql, std::span<const Param> params, bool simple, bool single_row) {
    if (busy) co_return fail("connection busy with another statement");
    std::string text(sql);
    int ok;
    if (simple) {
      ok = PQsendQuery(conn, text.c_str());
    } else {
      std::vector<std::string> values;
      std::vector<const char*> ptrs;
      std::vector<Oid> types;
      values.reserve(params.size());
      for (const auto& p : params) {
        if (const auto* s = std::get_if<std::string>(&p.value)) {
          values.push_back(*s);
          types.push_back(0);
        } else {
          values.push_back(std::to_string(std::get<int64_t>(p.value)));
          types.push_back(kInt8Oid);
        }
      }
      for (const auto& v : values) ptrs.push_back(v.c_str());
      ok = PQsendQueryParams(conn, text.c_str(), static_cast<int>(params.size()), types.data(), ptrs.data(),
                             nullptr, nullptr, 0);
    }
    if (!ok) co_return fail(conn_error());
    busy = true;
    if (single_row) PQsetSingleRowMode(conn);
    co_return co_await flush();
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

awaitable<Result<Connection>> Connection::open(std::string dsn) {
  auto impl = std::make_unique<Impl>();
  impl->conn = PQconnectStart(dsn.c_str());
  if (!impl->conn) co_return fail("out of memory allocating a PostgreSQL connection");
  // Failing at once means the DSN did not parse: the only errors that quote it.
  if (PQstatus(impl->conn) == CONNECTION_BAD) co_return fail(mask_dsn_secrets(impl->connect_error(), dsn));
  PQsetNoticeProcessor(impl->conn, log_notice, nullptr);
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  for (;;) {
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED) co_return fail(impl->connect_error());
    auto w = co_await impl->wait(st == PGRES_POLLING_READING ? platform::SocketWait::Read : platform::SocketWait::Write,
                                 true);
    if (!w) co_return fail(std::move(w.error()));
    st = PQconnectPoll(impl->conn);
  }
  if (PQsetnonblocking(impl->conn, 1) != 0) co_return fail(impl->conn_error());
  impl->opened = Clock::now();
  Connection conn(std::move(impl));
  // The server decodes every statement in the session's client encoding, which the DSN or
  // PGCLIENTENCODING may name: in SJIS or GBK a backslash or quote can end a multi-byte
  // character, so a batch would not be read as the read-mode check reads it, and results would
  // not be UTF-8.
  if (conn.parameter_status("client_encoding") != kUtf8) {
    if (auto s = co_await conn.execute("SET client_encoding = 'UTF8'"); !s) co_return fail(std::move(s.error()));
    if (auto e = conn.parameter_status("client_encoding"); e != kUtf8) co_return fail(client_encoding_error(e));
  }
  co_return conn;
}

std::string client_encoding_error(std::string_view encoding) {
  return fmt::format("the session's client_encoding is {}, not UTF8; the connector reads and sends UTF-8 only",
                     encoding.empty() ? "unknown" : encoding);
}

awaitable<Result<PgResult>> Connection::query(std::string_view sql, std::span<const Param> params) {
  if (auto s = co_await send_query(sql, params); !s) co_return fail(std::move(s.error()));
  co_return co_await take_query();
}

awaitable<Status> Connection::send_query(std::string_view sql, std::span<const Param> params) {
  co_return co_await impl_->send(sql, params, false, false);
}

awaitable<Result<PgResult>> Connection::take_query() {
  PgResult main;
  std::optional<std::string> error;
  for (;;) {
    auto r = co_await impl_->get_result();
    if (!r) co_return fail(std::move(r.error()));
    if (!*r) break;
    switch (r->status()) {
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY:
        if (!main) main = std::move(*r);
        break;
      case PGRES_COPY_OUT:
      case PGRES_COPY_IN:
      case PGRES_COPY_BOTH:
        co_return fail("COPY is not supported on this connection");
      default:
        if (!error) error = result_error(*r);
        break;
    }
  }
  if (error) co_return fail(std::move(*error));
  co_return main;
}

awaitable<Status> Connection::execute(std::string_view sql) {
  if (auto s = co_await impl_->send(sql, {}, true, false); !s) co_return fail(std::move(s.error()));
  std::optional<std::string> error;
  for (;;) {
    auto r = co_await impl_->get_result();
    if (!r) co_return fail(std::move(r.error()));
    if (!*r) break;
    auto st = r->status();
    if (st == PGRES_COPY_OUT || st == PGRES_COPY_IN || st == PGRES_COPY_BOTH) co_return fail("COPY is not supported on this connection");
    if (st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE || st == PGRES_NONFATAL_ERROR) {
      if (!error) error = result_error(*r);
    }
  }
  if (error) co_return fail(std::move(*error));
  co_return Status{};
}

awaitable<Status> Connection::start(std::string_view sql, std::span<const Param> params, bool simple) {
  co_return co_await impl_->send(sql, params, simple, true);
}

awaitable<Result<PgResult>> Connection::next() {
  auto r = co_await impl_->get_result();
  if (r && *r) {
    auto st = r->status();
    if (st == PGRES_COPY_OUT || st == PGRES_COPY_IN || st == PGRES_COPY_BOTH) {
      co_return fail("COPY is not supported on this connection");
    }
  }
  co_return r;
}

awaitable<Result<int>> Connection::start_copy_out(std::string_view sql) {
  if (auto s = co_await impl_->send(sql, {}, true, false); !s) co_return fail(std::move(s.error()));
  auto r = co_await impl_->get_result();
  if (!r) co_return fail(std::move(r.error()));
  if (*r && r->status() == PGRES_COPY_OUT) co_return r->columns();
  std::string error = *r ? result_error(*r) : std::string("the copy statement returned no result");
  if (*r && r->status() != PGRES_FATAL_ERROR) error = "the statement did not start a copy to the client";
  if (auto d = co_await impl_->drain(); !d) co_return fail(std::move(d.error()));
  co_return fail(std::move(error));
}

awaitable<Result<std::optional<std::string_view>>> Connection::copy_row() {
  Impl& I = *impl_;
  I.free_copied();
  bool read = false;  // the socket was read in this call: the next miss waits first
  for (;;) {
    char* row = nullptr;
    const int n = PQgetCopyData(I.conn, &row, 1);
    if (n > 0) {
      I.copied = row;
      std::string_view line(row, static_cast<std::size_t>(n));
      if (line.ends_with('\n')) line.remove_suffix(1);
      co_return std::optional<std::string_view>(line);
    }
    if (n == -1) break;  // the copy is done: its completion follows
    if (n == -2) co_return fail(I.conn_error());
    // No whole row in libpq's buffer: what the socket holds first, then a wait.
    if (read) {
      if (auto w = co_await I.wait(platform::SocketWait::Read); !w) co_return fail(std::move(w.error()));
    }
    if (!PQconsumeInput(I.conn)) co_return fail(I.conn_error());
    read = true;
  }
  std::optional<std::string> error;
  for (;;) {
    auto r = co_await I.get_result();
    if (!r) co_return fail(std::move(r.error()));
    if (!*r) break;
    if (r->status() != PGRES_COMMAND_OK && !error) error = result_error(*r);
  }
  if (error) co_return fail(std::move(*error));
  co_return std::optional<std::string_view>();
}

bool Connection::idle() const {
  return impl_ && !impl_->busy && PQstatus(impl_->conn) == CONNECTION_OK &&
         PQtransactionStatus(impl_->conn) == PQTRANS_IDLE;
}

PGTransactionStatusType Connection::transaction_status() const {
  return impl_ ? PQtransactionStatus(impl_->conn) : PQTRANS_UNKNOWN;
}

awaitable<void> Connection::cancel_statement() {
  if (!impl_ || !impl_->busy) co_return;
  PGcancel* cancel = PQgetCancel(impl_->conn);
  if (!cancel) co_return;
  using namespace asio::experimental::awaitable_operators;
  // PQcancel blocks (a connection of its own to the server): on the blocking pool, which frees
  // the request whether or not anyone still waits for it.
  auto work = [cancel]() -> std::string {
    char error[256] = {};
    const int sent = PQcancel(cancel, error, sizeof error);
    PQfreeCancel(cancel);
    return sent ? std::string() : trimmed(error);
  };
  asio::steady_timer limit(co_await asio::this_coro::executor, kCancelLimit);
  auto outcome = co_await (pellox_channel::runtime::spawn_blocking(std::move(work)) ||
                           limit.async_wait(asio::use_awaitable));
  std::string error;
  if (outcome.index() == 1) {
    error = fmt::format("no answer within {}s", kCancelLimit.count());
  } else if (auto& sent = std::get<0>(outcome); !sent) {
    error = sent.error().message;
  } else {
    error = std::move(*sent);
  }
  if (!error.empty()) pellox_channel::log::warn(kLogTarget, "cancel request not sent", {{"error", error}});
}

awaitable<Status> Connection::ping() { co_return co_await execute(""); }

Clock::time_point Connection::opened_at() const { return impl_->opened; }

std::string_view Connection::parameter_status(const char* name) const {
  const char* v = impl_ ? PQparameterStatus(impl_->conn, name) : nullptr;
  return v ? std::string_view(v) : std::string_view();
}

}  // namespace pellox_connect::source::postgres

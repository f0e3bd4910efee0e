#include "source/sqlserver/connection.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

// sybdb.h and sybfront.h define macros (TRUE, FAIL, ...): kept to this file.
#include <sybfront.h>
#include <sybdb.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "platform/cert_store.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "protocol/reports.hpp"
#include "runtime/blocking.hpp"
#include "source/sqlserver/browser.hpp"
#include "source/sqlserver/tls_probe.hpp"

namespace pellox_connect::source::sqlserver {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// db-lib's read waits end every second (queries) and every three seconds (logins) with a call
// of the error handler, which keeps waiting unless the call is being cancelled: that is how a
// blocked call is stopped. A connect to the address that just answered our own connect gets
// the same three seconds.
constexpr int kQueryTick = 1;
constexpr int kLoginTick = 3;

// Types db-lib reports that sybdb.h does not name.
constexpr int kGuidType = 36;
constexpr int kUdtType = 240;
constexpr int kNVarCharType = 231;
constexpr int kXmlType = 241;

std::string os_error(const boost::system::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

// ---------------------------------------------------------------------------------------------
// Per-connection FreeTDS configuration: one file of sections, one section per distinct set of
// settings, named by a hash of its text. FreeTDS reads the file on every login.

class FreeTdsConfig {
 public:
  static FreeTdsConfig& get() {
    static FreeTdsConfig instance;
    return instance;
  }

  Result<std::string> section(const std::string& body) {
    std::lock_guard lock(mutex_);
    if (dir_.empty()) return fail("cannot create a private folder for the SQL Server client's configuration");
    std::string name = fmt::format("pellox-{:016x}", std::hash<std::string>{}(body));
    if (sections_.emplace(name, body).second) {
      std::string text;
      for (const auto& [n, b] : sections_) text += "[" + n + "]\n" + b;
      std::string tmp = path_ + ".tmp";
      {
        std::ofstream out(tmp, std::ios::trunc);
        out << text;
        if (!out) return fail("cannot write the SQL Server client's configuration");
      }
      if (std::rename(tmp.c_str(), path_.c_str()) != 0) return fail("cannot write the SQL Server client's configuration");
    }
    return name;
  }

  // A CA file FreeTDS can read: GnuTLS takes PEM only, so a DER certificate gets a PEM copy.
  // Read as the connector reads its own files: a FIFO or device at the path fails, never hangs.
  Result<std::string> pem_ca(const std::string& path) {
    auto data = platform::read_file(path);
    if (!data) return fail(fmt::format("cannot read TrustServerCertificateCA file '{}': {}", path, data.error().message));
    if (data->find("-----BEGIN") != std::string::npos) return path;
    const std::string enc = protocol::file_data_base64(
        std::span(reinterpret_cast<const uint8_t*>(data->data()), data->size()));
    std::string pem = "-----BEGIN CERTIFICATE-----\n";
    for (std::size_t i = 0; i < enc.size(); i += 64) pem += enc.substr(i, 64) + "\n";
    pem += "-----END CERTIFICATE-----\n";
    std::lock_guard lock(mutex_);
    if (dir_.empty()) return fail("cannot create a private folder for the SQL Server client's configuration");
    std::string out = fmt::format("{}/ca-{:016x}.pem", dir_, std::hash<std::string>{}(pem));
    std::ofstream file(out, std::ios::trunc);
    file << pem;
    if (!file) return fail(fmt::format("cannot write a PEM copy of '{}'", path));
    return out;
  }

  // What the client is told to trust when the DSN names no CA: the TLS library's own system
  // default where that is the system's roots, else (Windows) a PEM copy of the system's root
  // store, made once per process.
  Result<std::string> system_ca() {
    std::lock_guard lock(mutex_);
    if (!system_ca_.empty()) return system_ca_;
    auto roots = platform::system_root_certificates_pem();
    if (!roots) return fail(fmt::format("cannot read the system's root certificates: {}", roots.error().message));
    if (!*roots) return system_ca_ = "system";
    if (dir_.empty()) return fail("cannot create a private folder for the SQL Server client's configuration");
    const std::string out = dir_ + "/system-roots.pem";
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    file << **roots;
    if (!file) return fail("cannot write a copy of the system's root certificates");
    return system_ca_ = out;
  }

  const std::string& path() const { return path_; }

 private:
  FreeTdsConfig() {
    if (auto d = platform::make_private_temp_folder("pellox-freetds-")) {
      dir_ = d->string();
      path_ = (*d / "freetds.conf").string();
      std::ofstream(path_) << "";
      // The folder is this process's own: it goes with the process, whichever way it ends
      // (the operator commands and the daemon's exits leave through platform::exit_now).
      std::snprintf(exit_dir_, sizeof exit_dir_, "%s", dir_.c_str());
      std::atexit(remove_folder);
      platform::on_exit_now(remove_folder);
    }
  }
  static void remove_folder() {
    std::error_code ec;
    std::filesystem::remove_all(exit_dir_, ec);
  }
  static inline char exit_dir_[4096] = {};
  std::mutex mutex_;
  std::string dir_;
  std::string path_;
  std::map<std::string, std::string> sections_;
  std::string system_ca_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

struct Connection::Shared {
  std::mutex mutex;  // one db-lib call at a time
  DBPROCESS* proc = nullptr;
  std::atomic<bool> busy{false};
  std::atomic<bool> cancel{false};       // stop the statement in flight
  std::atomic<bool> cancel_done{false};  // the server was told (or the connection is gone)
  std::atomic<bool> abandoned{false};    // the owner is gone: close when idle
  bool cancelling = false;
  int cancel_ticks = 0;
  enum class Phase { Idle, Results, Rows } phase = Phase::Idle;
  std::vector<ClientColumn> columns;
  std::vector<int> types;
  std::string server_error;  // the first server error of the current call
  int server_error_number = 0;
  std::string client_error;  // the first client error of the current call
  std::string section;       // the FreeTDS section, replaced in texts by `label`
  std::string label;         // host:port
  asio::ip::tcp::endpoint peer;  // where the login ended up

  ~Shared() {
    if (proc) dbclose(proc);
  }

  std::string error_text() const {
    if (!server_error.empty()) return server_error;
    if (!client_error.empty()) return client_error;
    return "the SQL Server client failed without a message";
  }
};

namespace {

using Shared = Connection::Shared;

thread_local Shared* t_current = nullptr;

struct Current {
  explicit Current(Shared* s) {
    t_current = s;
    s->server_error.clear();
    s->server_error_number = 0;
    s->client_error.clear();
  }
  ~Current() { t_current = nullptr; }
};

int on_error(DBPROCESS*, int, int dberr, int oserr, char* dberrstr, char* oserrstr) {
  Shared* s = t_current;
  if (dberr == SYBETIME) {
    if (!s) return INT_CONTINUE;
    if (!s->proc) return s->abandoned ? INT_CANCEL : INT_CONTINUE;  // a login
    if (!s->cancel && !s->cancelling) return INT_CONTINUE;
    // The statement is to stop: an attention (db-lib sends one), then a bounded wait for the
    // server to confirm it; a server that never does gets the connection closed.
    if (++s->cancel_ticks > kCancelGraceSeconds) return INT_CANCEL;
    return s->cancelling ? INT_CONTINUE : INT_TIMEOUT;
  }
  if (s && s->client_error.empty()) {
    std::string text = dberrstr ? dberrstr : "unknown SQL Server client error";
    if (!s->section.empty()) {
      for (std::size_t at = text.find(s->section); at != std::string::npos; at = text.find(s->section, at)) {
        text.replace(at, s->section.size(), s->label);
        at += s->label.size();
      }
    }
    if (oserr > 0 && oserrstr && *oserrstr && std::strcmp(oserrstr, "Success") != 0) text += fmt::format(" ({})", oserrstr);
    s->client_error = std::move(text);
  }
  return INT_CANCEL;
}

int on_message(DBPROCESS*, DBINT number, int, int severity, char* text, char*, char*, int) {
  Shared* s = t_current;
  if (s && severity > 10 && s->server_error.empty() && text) {
    s->server_error = text;
    s->server_error_number = static_cast<int>(number);
  }
  return 0;
}

void init_dblib() {
  static std::once_flag once;
  std::call_once(once, [] {
    dbinit();
    dberrhandle(on_error);
    dbmsghandle(on_message);
    dbsetlogintime(kLoginTick);
    dbsettime(kQueryTick);
    dbsetifile(const_cast<char*>(FreeTdsConfig::get().path().c_str()));
    dbsetmaxprocs(4096);
  });
}

// Tells the server to stop the statement in flight (an attention), waiting a bounded time for
// its confirmation. Caller holds s.mutex.
void finish_cancel(Shared& s) {
  if (s.proc && s.phase != Shared::Phase::Idle && !dbdead(s.proc)) {
    Current cur(&s);
    s.cancelling = true;
    dbcancel(s.proc);
    s.cancelling = false;
  }
  s.phase = Shared::Phase::Idle;
  s.cancel_done = true;
}

void close_now(Shared& s) {
  if (s.phase != Shared::Phase::Idle) finish_cancel(s);
  if (s.proc) {
    Current cur(&s);
    dbclose(s.proc);
    s.proc = nullptr;
  }
  s.cancel_done = true;
}

// db-lib calls are work done for a request: they take the request lane of the blocking pool,
// so they never hold up the connector's own state saves and name lookups.
constexpr auto kLane = pellox_channel::runtime::Lane::Request;

// The lane skips queued work whose awaiter has gone, so the cleanup of a cancelled or dropped
// connection goes as work of its own.
void clean_up_later(const std::shared_ptr<Shared>& s, bool close) {
  pellox_channel::runtime::detail::post_blocking(kLane, [s, close] {
    std::lock_guard lock(s->mutex);
    if (close) close_now(*s);
    else if (!s->cancel_done) finish_cancel(*s);
  });
}

void after_call(const std::shared_ptr<Shared>& s) {
  s->busy = false;
  if (s->cancel && !s->cancel_done) finish_cancel(*s);
  if (s->abandoned) close_now(*s);
}

// Runs fn(Shared&) -> Result<T> on the request lane. A cancelled caller goes on unwinding at
// once; the work it leaves stops the statement on the server (an attention) and ends within the
// grace, closing the connection when its owner has gone. `busy` is set by the work itself: work
// the lane skips never marks the connection busy, so its cleanup still runs.
template <class T, class F>
awaitable<Result<T>> blocking_call(std::shared_ptr<Shared> s, F fn) {
  auto work = [s, fn = std::move(fn)]() mutable -> Result<T> {
    std::lock_guard lock(s->mutex);
    s->busy = true;
    Result<T> r = fail("cancelled");
    if (!s->cancel && !s->abandoned) {
      if (!s->proc) {
        r = fail("the connection to SQL Server is closed");
      } else {
        Current cur(s.get());
        r = fn(*s);
      }
    }
    after_call(s);
    return r;
  };
  try {
    auto r = co_await pellox_channel::runtime::spawn_blocking(kLane, std::move(work));
    if (!r) co_return fail(std::move(r.error().message));
    co_return std::move(*r);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
  }
  s->cancel = true;
  if (!s->busy.load()) clean_up_later(s, false);
  throw boost::system::system_error(asio::error::operation_aborted);
}

// The TDS type name of a column as db-lib classifies it. db-lib reports the fixed and nullable
// forms apart but folds the character types (char, varchar, nchar, nvarchar) into one, the
// binary ones into one and text, ntext and xml into one; it delivers them all as UTF-8 text or
// bytes, so the Unicode names stand for the character class. A column's varying flag tells the
// fixed-length forms only when it is not nullable.
std::string server_type_name(int type, bool nullable, bool varying) {
  switch (type) {
    case SYBINT1: return nullable ? "intn" : "int1";
    case SYBINT2: return nullable ? "intn" : "int2";
    case SYBINT4: return nullable ? "intn" : "int4";
    case SYBINT8: return nullable ? "intn" : "int8";
    case SYBBIT: return nullable ? "bitn" : "bit";
    case SYBREAL: return nullable ? "floatn" : "float4";
    case SYBFLT8: return nullable ? "floatn" : "float8";
    case SYBMONEY: return "money";
    case SYBMONEY4: return nullable ? "money" : "money4";  // the nullable form of both is "money"
    case SYBDATETIME: return nullable ? "datetimen" : "datetime";
    case SYBDATETIME4: return nullable ? "datetimen" : "datetime4";
    case SYBDECIMAL: return "decimaln";
    case SYBNUMERIC: return "numericn";
    case kGuidType: return "guid";
    case SYBMSDATE: return "daten";
    case SYBMSTIME: return "timen";
    case SYBMSDATETIME2: return "datetime2";
    case SYBMSDATETIMEOFFSET: return "datetimeoffsetn";
    case kXmlType: return "xml";
    case SYBCHAR:
    case SYBVARCHAR: return varying ? "nvarchar" : "nchar";
    case SYBTEXT: return "text";
    case SYBIMAGE: return "image";
    case SYBBINARY:
    case SYBVARBINARY: return varying ? "bigvarbin" : "bigbinary";
    case kUdtType: return "udt";
    default: return "ssvariant";  // sql_variant (98), and any type db-lib does not name
  }
}

// The bytes of a DBNUMERIC magnitude for each precision (sign byte included).
constexpr uint8_t kNumericBytes[] = {1,  2,  2,  3,  3,  4,  4,  4,  5,  5,  6,  6,  6,  7,  7,  8,  8,  9,  9,  9,
                                     10, 10, 11, 11, 11, 12, 12, 13, 13, 14, 14, 14, 15, 15, 16, 16, 16, 17, 17};
constexpr int32_t kDays0001To1900 = 693595;

Value::Time time_of(const DBDATETIMEALL& d) { return Value::Time{d.time, 7}; }

Value decode(DBPROCESS* p, int col, int type) {
  BYTE* data = dbdata(p, col);
  const DBINT len = dbdatlen(p, col);
  if (!data) return Value{Value::Null{}};
  auto read = [&](auto& out) { std::memcpy(&out, data, sizeof out); };
  switch (type) {
    case SYBINT1: return Value{static_cast<uint8_t>(*data)};
    case SYBINT2: { int16_t v; read(v); return Value{v}; }
    case SYBINT4: { int32_t v; read(v); return Value{v}; }
    case SYBINT8: { int64_t v; read(v); return Value{v}; }
    case SYBREAL: { float v; read(v); return Value{v}; }
    case SYBFLT8: { double v; read(v); return Value{v}; }
    case SYBBIT: return Value{*data != 0};
    case SYBMONEY: {
      DBMONEY m;
      read(m);
      int64_t v = (static_cast<int64_t>(m.mnyhigh) << 32) | m.mnylow;
      return Value{static_cast<double>(v) / 10000.0};
    }
    case SYBMONEY4: { DBMONEY4 m; read(m); return Value{static_cast<double>(m.mny4) / 10000.0}; }
    case SYBDATETIME: {
      DBDATETIME d;
      read(d);
      return Value{Value::DateTime{d.dtdays, static_cast<uint32_t>(d.dttime)}};
    }
    case SYBDATETIME4: { DBDATETIME4 d; read(d); return Value{Value::SmallDateTime{d.days, d.minutes}}; }
    case SYBDECIMAL:
    case SYBNUMERIC: {
      DBNUMERIC n;
      std::memset(&n, 0, sizeof n);
      std::memcpy(&n, data, std::min<std::size_t>(sizeof n, static_cast<std::size_t>(len)));
      const uint8_t bytes = n.precision < sizeof kNumericBytes ? kNumericBytes[n.precision] : 17;
      UInt128 mag = 0;
      for (uint8_t k = 1; k < bytes; ++k) mag = (mag << 8) | n.array[k];
      Int128 v = static_cast<Int128>(mag);
      return Value{Value::Numeric{n.array[0] ? -v : v, n.scale}};
    }
    case kGuidType: {
      Value::Guid g;
      // Data1, Data2 and Data3 are host (little-endian) integers; the rest is in order.
      const uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
      for (int k = 0; k < 16; ++k) g.bytes[k] = data[order[k]];
      return Value{g};
    }
    case SYBBINARY:
    case SYBVARBINARY:
    case SYBIMAGE: return Value{std::vector<uint8_t>(data, data + len)};
    case SYBMSDATE: {
      DBDATETIMEALL d;
      read(d);
      return Value{Value::Date{d.date + kDays0001To1900}};
    }
    case SYBMSTIME: { DBDATETIMEALL d; read(d); return Value{time_of(d)}; }
    case SYBMSDATETIME2: {
      DBDATETIMEALL d;
      read(d);
      return Value{Value::DateTime2{Value::Date{d.date + kDays0001To1900}, time_of(d)}};
    }
    case SYBMSDATETIMEOFFSET: {
      DBDATETIMEALL d;
      read(d);
      return Value{Value::DateTimeOffset{Value::Date{d.date + kDays0001To1900}, time_of(d), d.offset}};
    }
    case kXmlType: return Value{Value::Xml{std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(len))}};
    case SYBCHAR:
    case SYBVARCHAR:
    case SYBTEXT: return Value{std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(len))};
    default:
      // sql_variant, CLR types (hierarchyid, geometry, geography) and any kind not listed: the
      // bytes the client holds. db-lib cannot convert them: its conversion reads a variant as a
      // structure of its own where it hands out the value's bytes, and knows no CLR type.
      return Value{std::vector<uint8_t>(data, data + std::max<DBINT>(len, 0))};
  }
}

void describe_result(Shared& s) {
  s.columns.clear();
  s.types.clear();
  const int n = dbnumcols(s.proc);
  for (int c = 1; c <= n; ++c) {
    DBCOL info;
    std::memset(&info, 0, sizeof info);
    info.SizeOfStruct = sizeof info;
    dbcolinfo(s.proc, CI_REGULAR, c, 0, &info);
    const int type = dbcoltype(s.proc, c);
    const char* name = dbcolname(s.proc, c);
    s.columns.push_back(ClientColumn{name ? name : "", server_type_name(type, info.Null != 0, info.VarLength != 0)});
    s.types.push_back(type);
  }
}

Result<Chunk> fetch(Shared& s, std::size_t max_rows) {
  Chunk out;
  for (;;) {
    if (s.phase == Shared::Phase::Idle) {
      out.end = true;
      return out;
    }
    if (s.phase == Shared::Phase::Results) {
      RETCODE rc = dbresults(s.proc);
      if (rc == NO_MORE_RESULTS) {
        s.phase = Shared::Phase::Idle;
        if (!s.server_error.empty()) return fail(s.error_text());
        out.end = true;
        return out;
      }
      if (rc == FAIL || !s.server_error.empty()) return fail(s.error_text());
      if (dbnumcols(s.proc) == 0) continue;  // a statement without a result set
      describe_result(s);
      s.phase = Shared::Phase::Rows;
      out.new_result = true;
      out.columns = s.columns;
      // The metadata alone is a chunk: the caller starts a new result set.
      return out;
    }
    while (out.rows.size() < std::max<std::size_t>(max_rows, 1)) {
      STATUS st = dbnextrow(s.proc);
      if (st == NO_MORE_ROWS) {
        s.phase = Shared::Phase::Results;
        if (!s.server_error.empty()) return fail(s.error_text());
        return out;
      }
      if (st == FAIL) return fail(s.error_text());
      if (st != REG_ROW) continue;
      std::vector<Value> row;
      row.reserve(s.types.size());
      for (std::size_t c = 0; c < s.types.size(); ++c) row.push_back(decode(s.proc, static_cast<int>(c + 1), s.types[c]));
      out.rows.push_back(std::move(row));
    }
    return out;
  }
}

// Results of an earlier statement still pending: stop them so a new one can start.
void make_idle(Shared& s) {
  if (s.phase != Shared::Phase::Idle && !dbdead(s.proc)) dbcancel(s.proc);
  s.phase = Shared::Phase::Idle;
}

bool is_empty(const Param& p) {
  return std::visit(
      [](const auto& v) {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, int64_t>) return false;
        else return v.empty();
      },
      p.value);
}

// db-lib sends a value of length 0 as NULL. An empty text or byte string is therefore declared
// with its value in front of the statement instead of being bound; an empty statement is a blank.
std::string empty_declarations(const std::vector<Param>& params) {
  std::string out;
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (!is_empty(params[i])) continue;
    const bool bytes = std::holds_alternative<std::vector<uint8_t>>(params[i].value);
    out += fmt::format("DECLARE @P{} {} = {}; ", i + 1, param_type(params[i]),
                       bytes ? "0x" : params[i].unicode ? "N''" : "''");
  }
  return out;
}

Status send_rpc(Shared& s, const std::string& sql, const std::vector<Param>& params) {
  make_idle(s);
  DBPROCESS* p = s.proc;
  std::string stmt = empty_declarations(params) + sql;
  if (stmt.empty()) stmt = " ";
  std::string decl;
  std::vector<std::string> names(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (is_empty(params[i])) continue;
    names[i] = fmt::format("@P{}", i + 1);
    decl += fmt::format("{}{} {}", decl.empty() ? "" : ", ", names[i], param_type(params[i]));
  }
  // db-lib keeps the list after a failure, and refuses the next call while it does.
  auto failed = [&] {
    dbrpcinit(p, "", DBRPCRESET);
    return fail(s.error_text());
  };
  // Texts go as nvarchar, converted from UTF-8 by db-lib; past 4000 characters as nvarchar(max).
  auto text_param = [&](const char* name, const std::string& value) {
    return dbrpcparam(p, name, 0, value.size() <= 4000 ? kNVarCharType : SYBNTEXT, -1, static_cast<DBINT>(value.size()),
                      reinterpret_cast<BYTE*>(const_cast<char*>(value.data())));
  };
  if (dbrpcinit(p, "sp_executesql", 0) == FAIL) return failed();
  if (text_param("@stmt", stmt) == FAIL) return failed();
  // db-lib keeps pointers to the values until the call is sent.
  std::vector<DBBIGINT> ints(params.size());
  if (!decl.empty() && text_param("@params", decl) == FAIL) return failed();
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (names[i].empty()) continue;
    RETCODE rc = std::visit(
        [&](const auto& v) -> RETCODE {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, int64_t>) {
            ints[i] = v;
            return dbrpcparam(p, names[i].c_str(), 0, SYBINT8, -1, -1, reinterpret_cast<BYTE*>(&ints[i]));
          } else if constexpr (std::is_same_v<V, std::string>) {
            return text_param(names[i].c_str(), v);
          } else {
            return dbrpcparam(p, names[i].c_str(), 0, v.size() <= 8000 ? SYBVARBINARY : SYBIMAGE, -1,
                              static_cast<DBINT>(v.size()), const_cast<BYTE*>(v.data()));
          }
        },
        params[i].value);
    if (rc == FAIL) return failed();
  }
  if (dbrpcsend(p) == FAIL) return failed();
  s.phase = Shared::Phase::Results;
  if (dbsqlok(p) == FAIL || !s.server_error.empty()) return fail(s.error_text());
  return {};
}

Status send_batch(Shared& s, const std::string& sql) {
  make_idle(s);
  if (dbcmd(s.proc, sql.c_str()) == FAIL) return fail(s.error_text());
  if (dbsqlsend(s.proc) == FAIL) return fail(s.error_text());
  s.phase = Shared::Phase::Results;
  if (dbsqlok(s.proc) == FAIL || !s.server_error.empty()) return fail(s.error_text());
  return {};
}

Result<Rows> drain_first(Shared& s) {
  Rows rows;
  bool seen = false;
  for (;;) {
    auto c = fetch(s, 4096);
    if (!c) return fail(std::move(c.error()));
    if (c->end) return rows;
    if (c->new_result) {
      if (seen) {
        // Later result sets are read and dropped.
        while (s.phase == Shared::Phase::Rows) {
          auto more = fetch(s, 4096);
          if (!more) return fail(std::move(more.error()));
        }
        continue;
      }
      seen = true;
    }
    if (seen) {
      for (auto& r : c->rows) rows.push_back(std::move(r));
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string param_type(const Param& p) {
  return std::visit(
      [&](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, int64_t>) return "bigint";
        else if constexpr (std::is_same_v<V, std::string>) {
          if (p.unicode) return v.size() <= 4000 ? "nvarchar(4000)" : "nvarchar(max)";
          return v.size() <= 8000 ? "varchar(8000)" : "varchar(max)";
        } else {
          return v.size() <= 8000 ? "varbinary(8000)" : "varbinary(max)";
        }
      },
      p.value);
}

std::string freetds_section(const std::string& host, uint16_t port, Encryption encryption, const std::string& ca_file) {
  std::string out;
  out += "\thost = " + host + "\n";
  out += "\tport = " + std::to_string(port) + "\n";
  out += "\ttds version = 7.4\n";
  out += "\tclient charset = UTF-8\n";
  // The server cuts large values (the MAX types, text, image) to the session's TEXTSIZE, 4 KiB
  // unless the client sets one: FreeTDS sets it at login from this.
  out += "\ttext size = 2147483647\n";
  switch (encryption) {
    case Encryption::Required:
      out += "\tencryption = require\n";
      break;
    case Encryption::LoginOnly:
      out += "\tencryption = request\n";
      break;
    case Encryption::Off:
      out += "\tencryption = off\n";
      break;
  }
  if (!ca_file.empty()) {
    out += "\tca file = " + ca_file + "\n";
    out += "\tcheck certificate hostname = yes\n";
  }
  return out;
}

Connection::Connection(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    Connection gone(std::move(*this));
    shared_ = std::move(o.shared_);
  }
  return *this;
}

Connection::~Connection() {
  if (!shared_) return;
  auto s = std::move(shared_);
  s->abandoned = true;
  s->cancel = true;
  if (!s->busy.load()) clean_up_later(s, true);
}

int Connection::last_error_number() const { return shared_ ? shared_->server_error_number : 0; }

int Connection::socket_fd() const { return shared_ && shared_->proc ? dbiordesc(shared_->proc) : -1; }

awaitable<Status> Connection::start(std::string sql, std::vector<Param> params) {
  auto fn = [sql = std::move(sql), params = std::move(params)](Shared& s) -> Status { return send_rpc(s, sql, params); };
  co_return co_await blocking_call<void>(shared_, std::move(fn));
}

awaitable<Status> Connection::start_batch(std::string sql) {
  auto fn = [sql = std::move(sql)](Shared& s) -> Status { return send_batch(s, sql); };
  co_return co_await blocking_call<void>(shared_, std::move(fn));
}

awaitable<Result<Chunk>> Connection::next(std::size_t max_rows) {
  auto fn = [max_rows](Shared& s) { return fetch(s, max_rows); };
  co_return co_await blocking_call<Chunk>(shared_, std::move(fn));
}

awaitable<Result<Rows>> Connection::query(std::string sql, std::vector<Param> params) {
  auto fn = [sql = std::move(sql), params = std::move(params)](Shared& s) -> Result<Rows> {
    if (auto st = send_rpc(s, sql, params); !st) return fail(std::move(st.error()));
    return drain_first(s);
  };
  co_return co_await blocking_call<Rows>(shared_, std::move(fn));
}

awaitable<Status> Connection::batch(std::string sql) {
  auto fn = [sql = std::move(sql)](Shared& s) -> Status {
    if (auto st = send_batch(s, sql); !st) return st;
    for (;;) {
      auto c = fetch(s, 4096);
      if (!c) return fail(std::move(c.error()));
      if (c->end) return {};
    }
  };
  co_return co_await blocking_call<void>(shared_, std::move(fn));
}

// ---------------------------------------------------------------------------------------------

namespace {

struct LoginPlan {
  DsnSettings settings;
  config::SqlServerAuth auth;
  std::string section;
  std::string label;
};

Status login(Shared& s, const LoginPlan& plan) {
  LOGINREC* l = dblogin();
  if (!l) return fail("out of memory preparing a SQL Server login");
  const auto& st = plan.settings;
  switch (plan.auth.mode) {
    case config::SqlServerAuth::Mode::Sql:
      if (st.integrated && st.user.empty() && st.password.empty()) {
        DBSETLNETWORKAUTH(l, TRUE);
      } else if (st.integrated) {
        // Integrated security with a user or password: Windows (NTLM) authentication with them.
        std::string user = st.user.find('\\') == std::string::npos ? "\\" + st.user : st.user;
        DBSETLUSER(l, user.c_str());
        DBSETLPWD(l, st.password.c_str());
        DBSETLNTLMV2(l, TRUE);
      } else {
        DBSETLUSER(l, st.user.c_str());
        DBSETLPWD(l, st.password.c_str());
      }
      break;
    case config::SqlServerAuth::Mode::Integrated:
      DBSETLNETWORKAUTH(l, TRUE);
      break;
    case config::SqlServerAuth::Mode::Windows: {
      // FreeTDS speaks NTLM for a user written domain\user; an empty domain keeps the "\".
      const std::string& u = plan.auth.user;
      std::string user = u.find('\\') == std::string::npos ? "\\" + u : u;
      DBSETLUSER(l, user.c_str());
      DBSETLPWD(l, plan.auth.password.c_str());
      DBSETLNTLMV2(l, TRUE);
      break;
    }
  }
  if (!st.application_name.empty()) DBSETLAPP(l, st.application_name.c_str());
  if (!st.database.empty()) DBSETLDBNAME(l, st.database.c_str());
  if (st.read_only_intent) DBSETLREADONLY(l, TRUE);
  DBSETLCHARSET(l, "UTF-8");
  s.section = plan.section;
  s.label = plan.label;
  DBPROCESS* p = dbopen(l, plan.section.c_str());
  dbloginfree(l);
  if (!p) return fail(s.error_text());
  s.proc = p;
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  // socklen_t is signed on Windows (a negative length casts past the capacity).
  if (::getpeername(dbiordesc(p), reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
      static_cast<std::size_t>(len) <= s.peer.capacity()) {
    std::memcpy(s.peer.data(), &peer, static_cast<std::size_t>(len));
    s.peer.resize(static_cast<std::size_t>(len));
  }
  return {};
}

std::string untrusted_text(std::string client, const Untrusted& why, bool own_ca) {
  const char* remedy = why.wrong_name ? "or name the server in the DSN as its certificate does"
                       : own_ca       ? "or name the CA that signed it in TrustServerCertificateCA"
                                      : "or install a certificate the system trusts";
  return fmt::format("{}: the server's certificate is not trusted ({}; set TrustServerCertificate=true in the DSN, {})",
                     client, why.reason, remedy);
}

tcp::endpoint plain(tcp::endpoint e) {
  if (e.address().is_v6() && e.address().to_v6().is_v4_mapped())
    return tcp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, e.address().to_v6()), e.port());
  return e;
}

awaitable<Result<std::vector<tcp::endpoint>>> resolve(const std::string& host, uint16_t port) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
  if (rec) co_return fail(os_error(rec));
  std::vector<tcp::endpoint> out;
  for (const auto& entry : results) out.push_back(plain(entry.endpoint()));
  if (out.empty()) co_return fail("could not resolve to any address");
  co_return out;
}

awaitable<Result<tcp::socket>> connect_direct(const std::vector<tcp::endpoint>& endpoints) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code last;
  for (const auto& endpoint : endpoints) {
    tcp::socket sock(ex);
    auto [ec] = co_await sock.async_connect(endpoint, kTuple);
    if (ec) {
      last = ec;
      continue;
    }
    boost::system::error_code nd;
    sock.set_option(tcp::no_delay(true), nd);
    if (nd) co_return fail(os_error(nd));
    co_return std::move(sock);
  }
  co_return fail(os_error(last));
}

}  // namespace

awaitable<Result<Connection>> connect(std::string dsn, config::SqlServerAuth auth) {
  init_dblib();
  auto settings = read_dsn(dsn);
  if (!settings) co_return fail(mask_dsn_secrets(std::move(settings.error()), dsn));
  const ServerAddress address = parse_server(dsn);
  // The client's reading of the server value (quotes honoured) decides where it connects.
  const ServerAddress client_address = parse_server("server=" + settings->server);
  std::string host = client_address.host;
  if (host.empty() || host == ".") host = "localhost";
  uint16_t port = client_address.port.value_or(client_address.instance ? 1434 : 1433);

  std::vector<tcp::endpoint> expected;
  tcp::endpoint reached;  // the address that took a connection
  // The named-instance path needs an instance in the client's reading too: a server value that
  // only the connector's unquoted reading sees (inside another key's quotes) names none.
  if (address.instance && !address.port && client_address.instance) {
    auto stream = co_await connect_instance(host, *client_address.instance);
    if (!stream) {
      co_return fail(fmt::format(
          "SQL Browser lookup for instance '{}' on host '{}' failed: {}. Hardened servers commonly disable SQL Browser "
          "(UDP 1434); if so, give the instance's static TCP port explicitly in the DSN instead, e.g. "
          "`Server=tcp:{},1433` (substitute the port the instance actually listens on).",
          *address.instance, address.host, stream.error(), address.host));
    }
    port = stream->remote_endpoint().port();
    reached = plain(stream->remote_endpoint());
    expected.push_back(reached);
    if (auto more = co_await resolve(host, port)) expected.insert(expected.end(), more->begin(), more->end());
  } else {
    // The client logs in on a connection of its own: this one proves the address and gives the
    // runtime's own error texts.
    auto endpoints = co_await resolve(host, port);
    if (!endpoints) co_return fail(std::move(endpoints.error()));
    auto stream = co_await connect_direct(*endpoints);
    if (!stream) co_return fail(std::move(stream.error()));
    boost::system::error_code ec;
    reached = plain(stream->remote_endpoint(ec));
    expected = std::move(*endpoints);
  }

  // Files are read and written off the runtime threads.
  struct Section {
    std::string name;
    std::string ca;  // the CA file the client validates with; empty: none
  };
  auto write_section = [host, port, encryption = settings->encryption, ca_file = settings->trust_ca_file,
                        trust_all = settings->trust_server_certificate]() -> Result<Section> {
    std::string ca;
    if (ca_file) {
      auto pem = FreeTdsConfig::get().pem_ca(*ca_file);
      if (!pem) return fail(std::move(pem.error()));
      ca = std::move(*pem);
    } else if (!trust_all) {
      auto system = FreeTdsConfig::get().system_ca();
      if (!system) return fail(std::move(system.error()));
      ca = std::move(*system);
    }
    auto name = FreeTdsConfig::get().section(freetds_section(host, port, encryption, ca));
    if (!name) return fail(std::move(name.error()));
    return Section{std::move(*name), encryption == Encryption::Off ? std::string() : std::move(ca)};
  };
  auto section = co_await pellox_channel::runtime::spawn_blocking(kLane, std::move(write_section));
  if (!section) co_return fail(std::move(section.error().message));
  if (!*section) co_return fail(std::move(section->error()));
  const std::string validated_with = (*section)->ca;
  const bool own_ca = settings->trust_ca_file.has_value();
  const bool encrypt_all = settings->encryption == Encryption::Required;

  LoginPlan plan{std::move(*settings), std::move(auth), std::move((*section)->name), fmt::format("{}:{}", host, port)};
  auto s = std::make_shared<Shared>();
  auto work = [s, plan = std::move(plan)]() -> Status {
    std::lock_guard lock(s->mutex);
    s->busy = true;
    Status r = fail("cancelled");
    if (!s->abandoned) {
      Current cur(s.get());
      r = login(*s, plan);
    }
    s->busy = false;
    if (s->abandoned) close_now(*s);
    return r;
  };
  try {
    auto r = co_await pellox_channel::runtime::spawn_blocking(kLane, std::move(work));
    if (!r) co_return fail(std::move(r.error().message));
    if (!*r) {
      std::string text = std::move(r->error());
      // A login that fails without a word from the server may have failed at TLS, which the
      // client does not say: the certificate is checked again to name the remedy.
      if (s->server_error.empty() && !validated_with.empty() && reached.port() != 0) {
        if (auto reason = co_await untrusted_certificate(reached, host, validated_with, encrypt_all))
          text = untrusted_text(std::move(text), *reason, own_ca);
      }
      co_return fail(mask_dsn_secrets(std::move(text), dsn));
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) {
      s->abandoned = true;
      if (!s->busy.load()) clean_up_later(s, true);
    }
    throw;
  }
  // FreeTDS follows a server's routing request (a redirection) on its own; the connection is
  // refused when it ended up anywhere but the address the DSN names.
  const tcp::endpoint peer = plain(s->peer);
  if (std::find(expected.begin(), expected.end(), peer) == expected.end()) {
    Connection refused(std::move(s));
    const std::string at = peer.address().is_v6() ? fmt::format("[{}]", peer.address().to_string()) : peer.address().to_string();
    co_return fail(fmt::format("Server requested a connection to an alternative address: `{}:{}`", at, peer.port()));
  }
  co_return Connection(std::move(s));
}

}  // namespace pellox_connect::source::sqlserver

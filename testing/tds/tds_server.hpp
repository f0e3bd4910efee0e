// A SQL Server peer for the SQL Server driver's tests: a TDS 7.4 server on loopback that logs
// clients in (SQL logins and NTLM), answers the catalogue and extract statements the driver sends
// from a small in-memory table model, answers other SQL from scripts, honours attention packets,
// and records every request; and a fake SQL Browser on UDP. Plaintext only (no TLS).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pellox_testing::tds {

// One value of the model. Which fields count depends on the column's type:
// integers, bit, money (scaled by 10000) -> i; real/float -> f; character and xml types -> s (UTF-8);
// binary types -> s (raw bytes); uniqueidentifier -> s (36-character text); decimal -> s (text
// "-12.34"); date -> days (from 0001-01-01); time -> ns; datetime2 -> days + ns;
// datetimeoffset -> days + ns (UTC) + offset (minutes); datetime -> days (from 1900-01-01) + i
// (1/300 s ticks); smalldatetime -> days (from 1900-01-01) + i (minutes); CLR types (hierarchyid,
// geometry, geography) -> s (the serialised bytes); sql_variant -> the fields of its base type, with
// `base` the column that types it (its type, length, precision and scale).
struct Column;
struct Value {
  bool null = false;
  int64_t i = 0;
  double f = 0;
  std::string s;
  int32_t days = 0;
  int64_t ns = 0;
  int16_t offset = 0;
  std::shared_ptr<const Column> base;

  static Value Null() { return Value{.null = true}; }
  static Value Int(int64_t v) { return Value{.i = v}; }
  static Value Float(double v) { return Value{.f = v}; }
  static Value Text(std::string v) { return Value{.s = std::move(v)}; }
  static Value Bytes(std::string v) { return Value{.s = std::move(v)}; }
  static Value Date(int32_t days) { return Value{.days = days}; }
  static Value Time(int64_t ns) { return Value{.ns = ns}; }
  static Value DateTime2(int32_t days, int64_t ns) { return Value{.days = days, .ns = ns}; }
  static Value Offset(int32_t days, int64_t utc_ns, int16_t minutes) {
    return Value{.days = days, .ns = utc_ns, .offset = minutes};
  }
  static Value DateTime(int32_t days1900, int64_t ticks) { return Value{.i = ticks, .days = days1900}; }
  static Value Variant(const Column& base, Value v);
};

// Days from 0001-01-01 of a civil date; and from 1900-01-01. Inline: tests built where the
// server is not (Windows) use them too.
inline int32_t days_from_0001(int y, int m, int d) {
  // Days from 1970-01-01 (Howard Hinnant's algorithm), then shifted to 0001-01-01.
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t from_1970 = static_cast<int64_t>(era) * 146097 + static_cast<int64_t>(doe) - 719468;
  return static_cast<int32_t>(from_1970 + 719162);
}

inline int32_t days_from_1900(int y, int m, int d) { return days_from_0001(y, m, d) - days_from_0001(1900, 1, 1); }

struct Column {
  std::string name;
  std::string type;  // sys.types name: int, nvarchar, datetime2, ...
  int length = 0;    // catalogue byte length; -1 for MAX
  int precision = 0;
  int scale = 0;  // time, datetime2, datetimeoffset: 0 with precision 0 is the default scale 7
  bool nullable = true;
  bool identity = false;
  bool computed = false;
  std::optional<std::string> default_value;
  std::optional<std::string> comment;
};

inline Value Value::Variant(const Column& base, Value v) {
  v.base = std::make_shared<const Column>(base);
  return v;
}

struct Index {
  std::string name;
  std::vector<std::string> columns;   // key columns in key order
  std::vector<std::string> included;  // included (non-key) columns
  bool unique = false;
  bool primary = false;
  bool filtered = false;
  bool disabled = false;
  std::string type_desc = "NONCLUSTERED";
};

struct ForeignKey {
  std::string name;
  std::vector<std::string> columns;
  std::string ref_schema;
  std::string ref_table;
  std::vector<std::string> ref_columns;
  std::optional<std::string> on_delete = "NO_ACTION";
  std::optional<std::string> on_update = "NO_ACTION";
};

struct Table {
  std::string schema;
  std::string name;
  std::vector<Column> columns;
  std::vector<std::vector<Value>> rows;
  std::vector<Index> indexes;
  std::vector<ForeignKey> foreign_keys;
  std::vector<std::pair<std::string, std::string>> checks;
  std::optional<std::string> comment;
  std::optional<int64_t> approx_rows;  // default: the row count
  std::optional<int64_t> size_bytes;   // default: NULL
};

// A column of a scripted result set: its name, type and typing as for the model.
struct ResultSet {
  std::vector<Column> columns;
  std::vector<std::vector<Value>> rows;
};

// One step of a scripted answer, sent in order. Commit and Begin act on the session's
// transaction as COMMIT and BEGIN TRAN inside dynamic SQL would, where no lexer sees them.
struct Step {
  enum Kind { Rows, Error, Info, Done, Stall, Deaf, Commit, Begin } kind = Rows;
  ResultSet result;  // Rows
  int number = 0;    // Error/Info
  int severity = 16;
  std::string message;
  uint64_t count = 0;  // Done: rows affected
};

struct Script {
  std::vector<Step> steps;
  static Script rows(ResultSet r) { return Script{{Step{.kind = Step::Rows, .result = std::move(r)}}}; }
  static Script error(int number, std::string message, int severity = 16) {
    return Script{{Step{.kind = Step::Error, .number = number, .severity = severity, .message = std::move(message)}}};
  }
  // Waits until an attention packet arrives (or the server stops), then answers it.
  static Script stall() { return Script{{Step{.kind = Step::Stall}}}; }
  // Waits until released (or the session ends), answering nothing meanwhile, an attention
  // included: a server that has stopped answering.
  static Script deaf() { return Script{{Step{.kind = Step::Deaf}}}; }
};

// A parameter of an RPC as the client sent it, or one declared with its value ahead of the
// statement ("DECLARE @P2 nvarchar(4000) = N'';"), which the statement reads alike.
struct Param {
  std::string name;
  uint8_t type = 0;  // the TDS type byte
  bool null = false;
  int64_t i = 0;
  std::string s;  // text (UTF-8) or bytes
  std::string declared_type;  // as @params or the DECLARE gives it ("nvarchar(4000)")
  bool declared = false;      // by a DECLARE ahead of the statement, not sent
};

struct Request {
  enum Kind { Batch, Rpc, Attention } kind = Batch;
  int session = 0;
  std::string sql;  // batch text, or the @stmt of sp_executesql without the DECLAREs ahead of it
  bool sql_null = false;  // @stmt sent as NULL
  std::string params_decl;
  std::vector<Param> params;  // @P1, @P2, ... in their order
  std::string proc;  // RPC procedure ("sp_executesql" for ProcID 10)
};

struct LoginRecord {
  int session = 0;
  std::string user;
  std::string password;
  std::string database;
  std::string app_name;
  std::string host_name;
  bool read_only_intent = false;
  bool integrated = false;  // SSPI requested
  std::string ntlm_domain;
  std::string ntlm_user;
  uint32_t tds_version = 0;
  uint8_t prelogin_encryption = 0;
  bool tls = false;  // the login came through TLS
};

struct Options {
  // SQL logins accepted; empty: any user and password.
  std::map<std::string, std::string> logins;
  std::string database = "master";
  std::string version = "Microsoft SQL Server 2022 (RTM) - 16.0.1000.6 (X64) (pellox test server)";
  // Answer the login with a routing ENVCHANGE (a redirection request) to this host and port.
  std::string redirect_host;
  uint16_t redirect_port = 1433;
  // Every statement's answer starts this late (for time-out tests); 0: at once.
  std::chrono::milliseconds delay{0};
  // A server older than SQL Server 2016: CURRENT_TRANSACTION_ID() is not a known function.
  bool no_transaction_id = false;
  // A certificate (PEM) and its key: the login goes through TLS, as a server without a
  // certificate of its own offers it (the rest of the session in the clear). Empty: no TLS.
  std::string tls_cert_pem;
  std::string tls_key_pem;
};

class Server {
 public:
  explicit Server(Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1," + std::to_string(port_); }

  void add_table(Table t);
  // Table rows are changed in place by tests between reads.
  void with_tables(const std::function<void(std::vector<Table>&)>& fn);
  // Answer to a statement that the model does not decide: exact text match (batches and
  // sp_executesql statements alike).
  void script(std::string sql, Script s);
  // Answers every statement whose text contains `fragment` (after exact scripts).
  void script_containing(std::string fragment, Script s);

  std::vector<Request> requests() const;
  std::vector<LoginRecord> logins() const;
  // Requests whose text contains `fragment`.
  std::vector<Request> requests_containing(const std::string& fragment) const;
  int sessions_opened() const;
  int sessions_closed() const;
  // Waits (up to `limit`) until `pred` holds over the recorded state; true when it does.
  bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Ends any stall at once, as if the statement had finished.
  void release_stalls();
  // Bytes written to clients, all sessions together.
  int64_t bytes_sent() const;
  // Writes that found a client's receive window shut: the client had stopped reading.
  int zero_window_waits() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

// The SQL Browser's unicast instance request (0x04 + instance name) answered on UDP.
class Browser {
 public:
  // instances: name -> the TCP port to report. A name not listed gets no answer.
  explicit Browser(std::map<std::string, uint16_t> instances, std::string host_name = "TESTHOST");
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;
  uint16_t port() const { return port_; }
  // Replace the reply of one instance by raw bytes (after the 3-byte header).
  void set_raw_reply(std::string instance, std::string body);
  // A datagram sent to the asker ahead of every reply: from the browser's own socket, or from
  // another one (another sender, as a host not asked would be).
  void add_decoy(std::string datagram, bool other_sender);
  int requests() const { return requests_.load(); }

 private:
  void loop();
  int fd_ = -1;
  int other_fd_ = -1;
  uint16_t port_ = 0;
  std::string host_name_;
  mutable std::mutex mutex_;
  std::map<std::string, uint16_t> instances_;
  std::map<std::string, std::string> raw_;
  std::vector<std::pair<std::string, bool>> decoys_;
  std::atomic<int> requests_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace pellox_testing::tds

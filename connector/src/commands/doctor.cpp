/*
 * Prints a report on whether the connector could work from this machine, and turns it into the
 * command's result. run() goes through the configuration, the outbound connection, the filesystem
 * roots and the chosen database connections in that order, and the checks write to one shared
 * Report that counts failures and warnings. check_config() also picks the URL that the outbound
 * check then uses. Network and database steps run through within(), so one that hangs costs its
 * time limit and not the whole report. Failed checks do not stop the later ones; they turn into an
 * error at the end.
 */
#include "commands/doctor.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "commands/output.hpp"
#include "config/local_config_guard.hpp"
#include "platform/platform.hpp"
#include "rebind_guard.hpp"
#include "runtime/blocking.hpp"
#include "runtime/log.hpp"
#include "runtime/task.hpp"
#include "source/engines.hpp"
#include "source/registry.hpp"
#include "source/sqlserver/dsn.hpp"
#include "text/unicode_space.hpp"
#include "transport/url.hpp"

namespace pellox_connect::commands::doctor {

namespace {

namespace asio = boost::asio;
namespace protocol = pellox_channel::protocol;
namespace runtime = pellox_channel::runtime;
using tcp = asio::ip::tcp;
using pellox_channel::transport::client::shown_url;
using asio::experimental::awaitable_operators::operator||;

template <class T>
using Result = std::expected<T, std::string>;

// The report as it is printed: check lines count failures and warnings. A failed write is kept
// and ends the printing, so the command can report it instead of a verdict nobody saw.
class Report {
 public:
  void ok(std::string_view text) { print(fmt::format("  [ ok ] {}\n", text)); }
  void warn(std::string_view text) {
    // Counted even when printing has already stopped, so the totals cover the checks and not just
    // the lines that were shown.
    ++warnings_;
    print(fmt::format("  [warn] {}\n", text));
  }
  void fail(std::string_view text) {
    ++failures_;
    print(fmt::format("  [FAIL] {}\n", text));
  }
  void detail(std::string_view text) { print(fmt::format("       {}\n", text)); }
  // Nine blanks, the width of "  [ ok ] ", so items line up with the text of the check above them.
  void item(std::string_view text) { print(fmt::format("         {}\n", text)); }
  // Names, paths, server versions and error texts come from pushed maps and database servers:
  // control characters in them are shown escaped, so none reaches the operator's terminal as one.
  void print(std::string_view text) {
    if (!written_) return;
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
      // Works line by line so that the report's own line breaks stay while the text between them
      // is escaped. When no newline is left, find() gives npos and min() turns it into the end of
      // the text.
      const std::size_t end = std::min(text.find('\n', at), text.size());
      shown += pellox_channel::log::escape(text.substr(at, end - at));
      if (end < text.size()) shown += '\n';
      at = end + 1;
    }
    written_ = write_stdout(shown);
  }

  uint64_t failures() const { return failures_; }
  uint64_t warnings() const { return warnings_; }
  const Result<void>& written() const { return written_; }

 private:
  uint64_t failures_ = 0;
  uint64_t warnings_ = 0;
  // Starts out as success. The first failed write replaces it, and print() then does nothing more.
  Result<void> written_;
};

// Runs `op` as a task of its own and waits at most `limit` for it. Past the limit the task is
// aborted and left behind, never awaited: an operation stuck in a lookup or a driver call cannot
// hold the report (the process ends without waiting for it).
template <class T>
asio::awaitable<std::optional<T>> within(std::chrono::nanoseconds limit, asio::awaitable<T> op) {
  auto ex = co_await asio::this_coro::executor;
  // Shared between the waiter and the task, because a task left behind may still store its result
  // after this function has returned.
  auto slot = std::make_shared<std::optional<T>>();
  // The lambda captures nothing and takes what it needs as parameters. Those are kept in the
  // coroutine's frame, while captures would vanish with the lambda object.
  auto body = [](asio::awaitable<T> op, std::shared_ptr<std::optional<T>> slot) -> asio::awaitable<void> {
    *slot = co_await std::move(op);
  };
  auto job = runtime::spawn_task(asio::make_strand(ex), protocol::Uuid{}, body(std::move(op), slot));
  asio::steady_timer timer(ex);
  timer.expires_after(limit);
  auto finished = job.join();
  auto expired = timer.async_wait(asio::use_awaitable);
  // The first of the two to finish wins, and the other wait is cancelled. Index 0 is the task and
  // index 1 the timer.
  auto first = co_await (std::move(finished) || std::move(expired));
  if (first.index() == 1) {
    job.abort();
    co_return std::nullopt;
  }
  co_return std::move(*slot);
}

std::string error_text(const boost::system::error_code& ec) {
  // Operating system errors go through the platform's own text; other categories, such as those of
  // the resolver, describe themselves.
  if (ec.category() == boost::system::system_category()) return platform::os_error_text(ec.value());
  return ec.message();
}

// A TCP connection to host:port, closed at once. The lookup runs on the blocking pool, so a
// resolver that never answers is left behind by the time limit.
asio::awaitable<Result<void>> tcp_connect(std::string host, uint16_t port) {
  // Takes copies of the host and the port, because the lookup may still be running when the
  // coroutine that started it is gone. The resolver's synchronous call needs an io_context to
  // exist but not to run, so a local one is enough.
  auto lookup = [host, port]() -> Result<tcp::resolver::results_type> {
    asio::io_context local;
    tcp::resolver resolver(local);
    boost::system::error_code ec;
    auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec) return std::unexpected(error_text(ec));
    return results;
  };
  auto resolved = co_await runtime::spawn_blocking(std::move(lookup));
  // Two layers of failure: the outer one is that the blocking job did not deliver, the inner one
  // is the error of the lookup itself.
  if (!resolved) co_return std::unexpected(resolved.error().message);
  if (!*resolved) co_return std::unexpected(resolved->error());
  tcp::socket socket(co_await asio::this_coro::executor);
  // Tries the resolved addresses one after another until one accepts, so a host with several
  // addresses fails only when all of them do. The error comes back as a value here and not as an
  // exception.
  auto [ec, endpoint] = co_await asio::async_connect(socket, resolved->value(), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(error_text(ec));
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return Result<void>{};
}

std::string sorted_names(const auto& map) {
  std::string out;
  for (const auto& [name, _] : map) {  // std::map: ascending byte order
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

std::string_view kind_label(config::Engine engine) { return source::engine_name(engine); }

// Reports on the loaded settings and opens no connection. `url_to_test` is an output: it receives
// the configured URL, or the target of a pending rebind if there is one.
void check_config(Report& report, const config::Config& config, std::string& url_to_test) {
  report.print("pellox-connect doctor\n=====================\n\n[config]\n");
  url_to_test = config.url;
  if (auto marker = rebind_guard::peek()) {
    report.ok(fmt::format("channel url: {}", shown_url(marker->target_url)));
    report.detail(marker->confirmed
                      ? fmt::format("rebind override (confirmed); configured base: {}", shown_url(config.url))
                      : fmt::format("rebind override (on trial; reverts to the configured URL if it can't enroll); "
                                    "configured base: {}",
                                    shown_url(config.url)));
    // The outbound check has to test the address now in force, which during a rebind is not the
    // configured one.
    url_to_test = marker->target_url;
  } else {
    report.ok(fmt::format("channel url: {}", shown_url(config.url)));
  }
  report.detail(fmt::format("state path: {}", platform::path_text(config.state_path)));
  report.detail(fmt::format("enrollment token: {}", config.enrollment_token ? "present (used only until enrolled)"
                                                                            : "none (fine if already enrolled)"));
  if (auto summary = local_config_guard::summary()) {
    std::vector<std::string> parts;
    if (summary->connections) parts.push_back(fmt::format("connections ({})", *summary->connections));
    if (summary->filesystems) parts.push_back(fmt::format("filesystems ({})", *summary->filesystems));
    std::string list;
    // Joins what is present: with both maps overridden, the text reads like "connections (3) and
    // filesystems (1)".
    for (const auto& p : parts) list += (list.empty() ? "" : " and ") + p;
    report.warn(fmt::format("remote local-config override active for {} \u2014 /etc config is shadowed for those maps; "
                            "`pellox-connect local-config clear` reverts",
                            list));
  }
  if (!config.connections.empty()) {
    report.ok(fmt::format("connections: {}", sorted_names(config.connections)));
  } else {
    report.warn("no connections configured (config.json `connections` / connections.json missing/empty)");
  }
  for (const config::SkippedMember& s : config.skipped_members) {
    const auto found = config.connections.find(s.connection);
    const std::string_view kind = found == config.connections.end() ? "" : kind_label(found->second.engine);
    report.warn(fmt::format("connection '{}': member `{}` is no key of a {} connection and is skipped",
                            s.connection, s.member, kind));
  }
  if (!config.filesystems.empty()) {
    report.ok(fmt::format("filesystems: {}", sorted_names(config.filesystems)));
  } else {
    report.detail("filesystems: none (fs:browse / fs:copy not advertised)");
  }
}

asio::awaitable<void> check_egress(Report& report, const std::string& url, const Settings& settings) {
  report.print("\n[egress]\n");
  auto split = split_host_port(url);
  if (!split) {
    report.fail(fmt::format("bad channel url '{}': {}", shown_url(url), split.error()));
    co_return;
  }
  const auto& [host, port] = *split;
  auto connected = co_await within(settings.egress, tcp_connect(host, port));
  // The outer optional is empty on a timeout, and the inner result holds the error of a connection
  // that failed in time. The order of the tests matters, since the inner one may be read only when
  // the outer has a value.
  if (!connected) {
    report.fail(fmt::format("timeout connecting to {}:{} (firewall/proxy blocking outbound 443?)", host, port));
  } else if (!*connected) {
    report.fail(fmt::format("cannot reach {}:{}: {}", host, port, connected->error()));
  } else {
    report.ok(fmt::format("TCP connect to {}:{} ok", host, port));
  }
}

// Three steps with a message each: the path must resolve with its links followed, it must be a
// folder, and it must open for listing. The first that fails ends the check of this root; the
// others are still checked.
void check_root(Report& report, const std::string& name, const config::FilesystemRoot& root) {
  report.print(fmt::format("\n[filesystem: {}]\n", name));
  const std::string configured = platform::path_text(root.path);
  std::error_code ec;
  auto canonical = std::filesystem::canonical(root.path, ec);
  if (ec) {
    report.fail(fmt::format("{}: {}", configured, platform::os_error_text(ec)));
    return;
  }
  if (!std::filesystem::is_directory(canonical, ec)) {
    report.fail(fmt::format("{} is not a directory", configured));
    return;
  }
  // Opening the listing is what shows the read permission: a folder can exist and still refuse it
  // to this account.
  std::filesystem::directory_iterator it(canonical, ec);
  if (ec) {
    report.fail(fmt::format("{} exists but is not readable by this service account: {}", configured,
                            platform::os_error_text(ec)));
    return;
  }
  uint64_t count = 0;
  // Counts the direct entries and does not descend. Advancing with an error code does not throw;
  // on an error the iterator becomes the end and the loop stops.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) ++count;
  report.ok(fmt::format("{} readable ({} top-level entr(ies))", configured, count));
}

std::string_view auth_label(config::SqlServerAuth::Mode mode) {
  switch (mode) {
    case config::SqlServerAuth::Mode::Integrated:
      return "integrated (SSPI)";
    case config::SqlServerAuth::Mode::Windows:
      return "windows (NTLM)";
    case config::SqlServerAuth::Mode::Sql:
      break;
  }
  // Serves the Sql mode, and would also catch a value outside the enumeration, so the function
  // returns text on each path. The two functions below are built the same way.
  return "sql";
}

std::string_view query_label(config::QueryAccess access) {
  switch (access) {
    case config::QueryAccess::None:
      return "none";
    case config::QueryAccess::Write:
      return "write";
    case config::QueryAccess::Read:
      break;
  }
  return "read";
}

// Used for a table name without a dot: `orders` means `dbo.orders` on SQL Server and
// `public.orders` on PostgreSQL. MySQL has no schema level apart from the database itself, so its
// default is empty.
std::string_view default_schema(config::Engine engine) {
  switch (engine) {
    case config::Engine::SqlServer:
      return "dbo";
    case config::Engine::MySql:
      return "";
    case config::Engine::Postgres:
      break;
  }
  return "public";
}

// The first line of the version text, trimmed.
std::string server_line(const std::string& version) {
  std::string_view line = version;
  if (auto nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Version text that is not valid UTF-8 is shown as an empty string.
  return std::string(pellox_channel::text::trim_unicode_space(platform::is_utf8(line) ? line : std::string_view{}));
}

asio::awaitable<void> check_columns(Report& report, const config::Connection& connection, const std::string& table_arg,
                                    const Settings& settings) {
  std::string schema, table;
  // Splits at the first dot, so `a.b.c` means the schema `a` and the table `b.c`.
  if (auto dot = table_arg.find('.'); dot != std::string::npos) {
    schema = table_arg.substr(0, dot);
    table = table_arg.substr(dot + 1);
  } else {
    schema = std::string(default_schema(connection.engine));
    table = table_arg;
  }
  report.detail(fmt::format("columns for {}.{}:", schema, table));
  auto listed = co_await within(settings.columns, source::describe_columns(connection, schema, table));
  if (!listed) {
    report.fail("timeout listing columns");
    co_return;
  }
  if (!*listed) {
    report.fail(fmt::format("list columns: {}", listed->error()));
    co_return;
  }
  const auto& columns = listed->value();
  // Holds pointers into the column list, which stays unchanged until the function ends.
  std::vector<const protocol::ColumnDescription*> keyed;
  std::string candidates;
  for (const auto& c : columns) {
    std::string marks;
    if (c.pk_position) {
      marks += fmt::format("  [pk{}]", *c.pk_position);
      keyed.push_back(&c);
    }
    if (c.cursor_candidate) {
      marks += "  [cursor]";
      candidates += (candidates.empty() ? "" : ", ") + c.name;
    }
    report.item(fmt::format("- {} ({}{}){}", c.name, c.data_type, c.nullable ? " null" : " not-null", marks));
  }
  // A key's column order can differ from the table's. If the table lists `b` as key part 2 before
  // `a` as key part 1, the items keep the table's order and the key is shown as "a, b".
  std::stable_sort(keyed.begin(), keyed.end(), [](auto* a, auto* b) { return *a->pk_position < *b->pk_position; });
  std::string key;
  for (auto* c : keyed) key += (key.empty() ? "" : ", ") + c->name;
  if (!key.empty()) {
    report.ok(fmt::format("primary key: {}", key));
  } else {
    // A missing key or cursor column is a warning and not a failure, so it leaves the command's
    // result alone.
    report.warn(fmt::format("no primary key on {}.{}; upsert sync + safe non-unique cursors need one", schema, table));
  }
  if (!candidates.empty()) {
    report.ok(fmt::format("cursor candidates: {}", candidates));
  } else {
    report.warn(fmt::format("no cursor-candidate column on {}.{}; incremental sync needs int/timestamp/rowversion",
                            schema, table));
  }
}

asio::awaitable<void> check_connection(Report& report, const std::string& name, const config::Connection& connection,
                                       const std::optional<std::string>& table_arg, const Settings& settings) {
  std::string auth;
  if (connection.engine == config::Engine::SqlServer) auth = fmt::format("  auth={}", auth_label(connection.auth.mode));
  report.print(fmt::format("\n[connection: {}]  kind={}{}  query={}\n", name, kind_label(connection.engine), auth,
                           query_label(connection.query)));
  if (connection.engine == config::Engine::SqlServer) {
    // Printed before the probe, so the note is there even when the connection then times out.
    if (auto note = source::sqlserver::browser_lookup_note(connection.dsn)) report.print(fmt::format("       {}\n", *note));
  }
  auto probed = co_await within(settings.probe, source::probe_connection(connection));
  if (!probed) {
    report.fail("timeout connecting/querying (is the database reachable from this box?)");
    co_return;
  }
  if (!*probed) {
    report.fail(probed->error());
    co_return;
  }
  report.ok("connected");
  report.detail(fmt::format("server: {}", server_line(probed->value().version)));
  const auto& tables = probed->value().tables;
  if (!tables.empty()) {
    report.ok(fmt::format("{} table(s) visible", tables.size()));
    // Lists at most ten tables: with 25 visible there are ten items and then "... and 15 more".
    for (std::size_t i = 0; i < tables.size() && i < 10; ++i) {
      report.item(fmt::format("- {}.{} (~{} rows)", tables[i].schema, tables[i].name, tables[i].approx_rows));
    }
    if (tables.size() > 10) report.item(fmt::format("... and {} more", tables.size() - 10));
  } else {
    report.warn("0 tables visible \u2014 check the login's read privileges");
  }
  // Reached only after a successful probe, so a dead connection is reported once and does not use
  // up the column time limit as well.
  if (table_arg) co_await check_columns(report, connection, *table_arg, settings);
}

}  // namespace

// Gives the host and the port to connect to. From an authority such as `user@host:8443` it returns
// `host` and 8443; without a port the scheme decides between 80 and 443. Schemes are compared
// exactly as written, in lower case.
std::expected<std::pair<std::string, uint16_t>, std::string> split_host_port(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::unexpected(std::string("missing scheme"));
  std::string_view scheme = url.substr(0, sep);
  uint16_t port = 0;
  if (scheme == "ws" || scheme == "http") {
    port = 80;
  } else if (scheme == "wss" || scheme == "https") {
    port = 443;
  } else {
    return std::unexpected(fmt::format("unsupported scheme '{}'", scheme));
  }
  std::string_view authority = url.substr(sep + 3);
  // The host part ends at the first slash or question mark; with neither, the rest of the URL is
  // taken whole.
  authority = authority.substr(0, authority.find_first_of("/?"));
  // Uses the last '@', because the user part before it may contain one too.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);

  std::string_view host;
  std::optional<std::string_view> port_text;
  // An IPv6 address has colons of its own, so its brackets are matched first and the port is
  // looked for only behind them. The host is returned without the brackets.
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("malformed IPv6 authority"));
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (rest.starts_with(':')) port_text = rest.substr(1);
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  } else {
    host = authority;
  }
  if (port_text) {
    std::string_view digits = *port_text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    uint32_t value = 0;
    // A colon with nothing after it, or with just a plus sign, is a bad port and does not fall
    // back to the default.
    bool valid = !digits.empty();
    for (char c : digits) {
      // The range is tested after each digit, so the number never gets past 655359 and cannot wrap
      // in 32 bits. "65535" passes, and "70000" is refused at its fifth digit.
      if (c < '0' || c > '9' || (value = value * 10 + static_cast<uint32_t>(c - '0')) > 65535) {
        valid = false;
        break;
      }
    }
    if (!valid) return std::unexpected(fmt::format("bad port '{}'", *port_text));
    port = static_cast<uint16_t>(value);
  }
  return std::pair<std::string, uint16_t>(std::string(host), port);
}

asio::awaitable<std::expected<void, std::string>> run(config::Config config, cli::DoctorArgs args,
                                                      Settings settings) {
  // Refused before anything is printed. Later code relies on it: the loop over all connections
  // passes the table on, and here it is known to be empty in that case.
  if (args.table && !args.connection) co_return std::unexpected(std::string("--table requires --connection <ref>"));
  Report report;
  std::string url_to_test;
  check_config(report, config, url_to_test);
  co_await check_egress(report, url_to_test, settings);
  // Checks run one after another, so the report keeps a fixed order and the time limits of slow
  // sources add up.
  for (const auto& [name, root] : config.filesystems) check_root(report, name, root);

  if (args.connection) {
    auto it = config.connections.find(*args.connection);
    if (it == config.connections.end()) {
      // An unknown name counts as a failed check, so the sections already printed stay and the
      // command still ends in an error.
      report.fail(fmt::format("--connection '{}' is not in connections.json", *args.connection));
    } else {
      co_await check_connection(report, it->first, it->second, args.table, settings);
    }
  } else {
    for (const auto& [name, connection] : config.connections) {
      co_await check_connection(report, name, connection, args.table, settings);
    }
  }

  report.print("\n=====================\n");
  // With failures no verdict is printed here, because the returned error carries the counts.
  if (report.failures() == 0) {
    report.print(report.warnings() ? fmt::format("ok with {} warning(s)\n", report.warnings())
                                   : std::string("all checks passed\n"));
  }
  // Tested after the last print and before the failures, so a report that could not be written in
  // full is returned as that error, whatever the checks found.
  if (!report.written()) co_return report.written();
  if (report.failures() != 0) {
    co_return std::unexpected(fmt::format("{} check(s) failed, {} warning(s)", report.failures(), report.warnings()));
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace pellox_connect::commands::doctor

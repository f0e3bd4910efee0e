// `pellox-connect doctor` as the operator runs it: the whole report, byte for byte, for a good
// setup and for one where every kind of check fails, and its verdicts and exit statuses.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "control_plane/control_plane.hpp"
#include "e2e/connector_env.hpp"
#include "pg/pg_fixture.hpp"
#include "process/process.hpp"
#include "silent_port.hpp"

using pellox_testing::ConnectorEnv;
using pellox_testing::ControlPlane;

namespace {

const std::string kExe = PELLOX_CONNECT_EXE;

std::string with_database(const std::string& dsn, const std::string& db) {
  return dsn.substr(0, dsn.rfind('/') + 1) + db;
}

// Gives each test a fresh database with two known tables, made through the executable's own query
// command. Tests choose a config with write_connections, run doctor, and compare its output with
// text put together by config_section, egress_ok and probe_ok from the same fields that went into
// the config.
class DoctorCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    dsn = pellox_testing::pg::dsn_from_env();
    ASSERT_FALSE(dsn.empty()) << pellox_testing::pg::kMissingDsn;
    // A database of its own, so the report's table list is known exactly.
    db = fmt::format("doctor_{}", ::getpid());
    // The new database cannot be connected to before it exists, so this first config points at the
    // DSN's own database. CREATE DATABASE is sent alone because PostgreSQL refuses it inside a
    // transaction block.
    env.write_config(cp.url(), "", R"("connections": {"setup": {"kind": "postgres", "dsn": ")" + dsn + R"("}})");
    auto created = env.run(kExe, {"query", "--connection", "setup", "--write", "CREATE DATABASE " + db});
    ASSERT_EQ(created.status, 0) << created.err;
    write_connections(R"("setup": {"kind": "postgres", "dsn": ")" + with_database(dsn, db) + R"(", "query": "write"})");
    // keyed has a primary key and two columns that can serve as cursors; loose has neither, which
    // is what brings out the two warnings in the column test.
    auto tables = env.run(kExe, {"query", "--connection", "setup", "--write",
                                 "CREATE TABLE keyed (id integer PRIMARY KEY, updated_at timestamptz NOT NULL, "
                                 "note text); CREATE TABLE loose (note text, data bytea)"});
    ASSERT_EQ(tables.status, 0) << tables.err;
    auto version = env.run(kExe, {"query", "--connection", "setup", "SELECT version()"});
    ASSERT_EQ(version.status, 0) << version.err;
    // Drops the first line of the output, the column heading, and then the final newline, which
    // leaves the bare server text that the report must repeat.
    server = version.out.substr(version.out.find('\n') + 1);
    server.pop_back();
  }
  void TearDown() override {
    // The test has replaced the config by now, and PostgreSQL cannot drop the database a session
    // is connected to, so the connection goes back to the DSN's own. FORCE ends sessions still
    // open on the test's database. GoogleTest runs this even after a failed SetUp, hence IF
    // EXISTS.
    env.write_config(cp.url(), "", R"("connections": {"setup": {"kind": "postgres", "dsn": ")" + dsn + R"("}})");
    env.run(kExe, {"query", "--connection", "setup", "--write", "DROP DATABASE IF EXISTS " + db + " WITH (FORCE)"});
  }
  // config.json with the test control plane's URL, a token, and these connections and roots.
  void write_connections(const std::string& connections, const std::string& filesystems = "",
                         const std::string& url = "") {
    // Both arguments are the inside of a JSON object, without its braces. An empty url stands for
    // the control plane's, and the token is what makes the report say that one is present.
    std::string extra = R"("connections": {)" + connections + "}";
    if (!filesystems.empty()) extra += R"(, "filesystems": {)" + filesystems + "}";
    env.write_config(url.empty() ? cp.url() : url, "tok-1", extra);
  }
  // Yields one JSON member, name included, so callers join several with a comma. Doubled braces
  // are how fmt writes a literal one.
  std::string pg(const std::string& name, const std::string& access = "read") const {
    return fmt::format(R"("{}": {{"kind": "postgres", "dsn": "{}", "query": "{}"}})", name, with_database(dsn, db),
                       access);
  }
  // Fits only reports on the control plane's own URL. filesystems is a whole report line with its
  // indent and newline, while connections is just the list of names.
  std::string config_section(const std::string& connections, const std::string& filesystems) const {
    return fmt::format(
        "pellox-connect doctor\n=====================\n\n[config]\n"
        "  [ ok ] channel url: {}\n"
        "       state path: {}\n"
        "       enrollment token: present (used only until enrolled)\n"
        "  [ ok ] connections: {}\n{}",
        cp.url(), env.state_path().string(), connections, filesystems);
  }
  std::string egress_ok() const {
    return fmt::format("\n[egress]\n  [ ok ] TCP connect to 127.0.0.1:{} ok\n", cp.port());
  }
  // One approx value serves both tables, as the fixture analyses neither.
  std::string probe_ok(const std::string& name, const std::string& access) const {
    return fmt::format(
        "\n[connection: {}]  kind=postgres  query={}\n"
        "  [ ok ] connected\n"
        "       server: {}\n"
        "  [ ok ] 2 table(s) visible\n"
        "         - public.keyed (~{} rows)\n"
        "         - public.loose (~{} rows)\n",
        name, access, server, approx, approx);
  }

  ControlPlane cp;
  ConnectorEnv env;
  // db carries the process id, so test processes running side by side on one server do not
  // collide. Tests within a process reuse the name one after another, which relies on TearDown's
  // drop.
  std::string dsn, db, server;
  std::string approx = "-1";  // a table never analysed has no estimate
};

TEST_F(DoctorCommand, GoodSetupPassesEveryCheck) {
  // beta is written first but alpha is expected first, both in the list and in the probes: the
  // report goes by name, not by order in the file.
  write_connections(pg("beta", "write") + ", " + pg("alpha"));
  auto r = env.run(kExe, {"doctor"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, config_section("alpha, beta", "       filesystems: none (fs:browse / fs:copy not advertised)\n") +
                       egress_ok() + probe_ok("alpha", "read") + probe_ok("beta", "write") +
                       "\n=====================\nall checks passed\n");
}

TEST_F(DoctorCommand, TableColumnsWithKeysAndCursors) {
  write_connections(pg("alpha"));
  auto keyed = env.run(kExe, {"doctor", "--connection", "alpha", "--table", "keyed"});
  EXPECT_EQ(keyed.status, 0) << keyed.err;
  // The bare name keyed must be found as public.keyed. id is both the key and a cursor candidate,
  // while the text column is neither.
  EXPECT_TRUE(keyed.out.ends_with(probe_ok("alpha", "read") +
                                  "       columns for public.keyed:\n"
                                  "         - id (integer not-null)  [pk1]  [cursor]\n"
                                  "         - updated_at (timestamp with time zone not-null)  [cursor]\n"
                                  "         - note (text null)\n"
                                  "  [ ok ] primary key: id\n"
                                  "  [ ok ] cursor candidates: id, updated_at\n"
                                  "\n=====================\nall checks passed\n"))
      << keyed.out;

  auto loose = env.run(kExe, {"doctor", "--connection", "alpha", "--table", "public.loose"});
  EXPECT_EQ(loose.status, 0) << loose.err;
  // Warnings alone keep the exit status at 0 and only change the closing line, here to a count of
  // 2.
  EXPECT_TRUE(loose.out.ends_with(
      "       columns for public.loose:\n"
      "         - note (text null)\n"
      "         - data (bytea null)\n"
      "  [warn] no primary key on public.loose; upsert sync + safe non-unique cursors need one\n"
      "  [warn] no cursor-candidate column on public.loose; incremental sync needs int/timestamp/rowversion\n"
      "\n=====================\nok with 2 warning(s)\n"))
      << loose.out;

  auto missing = env.run(kExe, {"doctor", "--connection", "alpha", "--table", "nope"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.out.find("  [FAIL] list columns: table public.nope not found or has no columns\n"),
            std::string::npos)
      << missing.out;
  // With a failed check the verdict moves from the report to standard error, and the exit status
  // becomes 1.
  EXPECT_EQ(missing.err, "error: 1 check(s) failed, 0 warning(s)\n");
}

TEST_F(DoctorCommand, EveryKindOfFailureIsReportedAndTheReportGoesOn) {
  // The report must show a timeout, so this port may neither complete the connection nor refuse
  // it.
  pellox_testing::SilentPort blackhole;
  blackhole.fill();
  const std::string url = fmt::format("wss://127.0.0.1:{}/v1/connect/channel", blackhole.port());
  // One root for each outcome: an empty folder, which is readable with 0 entries, a path that is
  // not created, and a plain file.
  std::filesystem::create_directories(env.root() / "empty");
  pellox_testing::write_file(env.root() / "file.txt", "x");
  const std::string refused = fmt::format(R"("refused": {{"kind": "postgres", "dsn": "{}"}})",
                                          with_database(dsn, db).replace(dsn.find(':', 12) + 1, 32, "wrong-password"));
  write_connections(refused + ", " + pg("alpha"),
                    fmt::format(R"("a_empty": {{"path": "{0}/empty"}}, "b_missing": {{"path": "{0}/missing"}},)"
                                R"( "c_file": {{"path": "{0}/file.txt"}})",
                                env.root().string()),
                    url);
  // The run has to sit out the connect timeout, so it gets a longer limit.
  auto r = env.run(kExe, {"doctor"}, std::chrono::seconds(120));
  EXPECT_EQ(r.status, 1);
  const std::string root = env.root().string();
  // The hint speaks of port 443 whatever port was tried. Filesystem sections come before the
  // connection probes.
  const std::string expected_head = fmt::format(
      "pellox-connect doctor\n=====================\n\n[config]\n"
      "  [ ok ] channel url: {0}\n"
      "       state path: {1}\n"
      "       enrollment token: present (used only until enrolled)\n"
      "  [ ok ] connections: alpha, refused\n"
      "  [ ok ] filesystems: a_empty, b_missing, c_file\n"
      "\n[egress]\n"
      "  [FAIL] timeout connecting to 127.0.0.1:{2} (firewall/proxy blocking outbound 443?)\n"
      "\n[filesystem: a_empty]\n"
      "  [ ok ] {3}/empty readable (0 top-level entr(ies))\n"
      "\n[filesystem: b_missing]\n"
      "  [FAIL] {3}/missing: No such file or directory (os error 2)\n"
      "\n[filesystem: c_file]\n"
      "  [FAIL] {3}/file.txt is not a directory\n",
      url, env.state_path().string(), blackhole.port(), root);
  // alpha is still probed in full after the earlier failures, and the refused connection comes
  // last.
  EXPECT_TRUE(r.out.starts_with(expected_head + probe_ok("alpha", "read") +
                                "\n[connection: refused]  kind=postgres  query=read\n  [FAIL] "))
      << r.out;
  EXPECT_NE(r.out.find("password authentication failed"), std::string::npos) << r.out;
  // The reason for the refusal must be shown, but not the password that was tried.
  EXPECT_EQ(r.out.find("wrong-password"), std::string::npos) << "the DSN's password is shown:\n" << r.out;
  EXPECT_TRUE(r.out.ends_with("\n=====================\n")) << r.out;
  // The four are the egress timeout, the missing root, the root that is a file, and the refused
  // login; the empty folder passes.
  EXPECT_EQ(r.err, "error: 4 check(s) failed, 0 warning(s)\n");
}

TEST_F(DoctorCommand, ArgumentsAndLookups) {
  const uint16_t port = pellox_testing::closed_port();
  write_connections(pg("alpha"), "", fmt::format("ws://127.0.0.1:{}/x", port));
  // Wrong arguments are rejected before the report starts, so standard output stays empty.
  auto table_alone = env.run(kExe, {"doctor", "--table", "keyed"});
  EXPECT_EQ(table_alone.status, 1);
  EXPECT_EQ(table_alone.out, "");
  EXPECT_EQ(table_alone.err, "error: --table requires --connection <ref>\n");

  auto unknown = env.run(kExe, {"doctor", "--connection", "nope"});
  EXPECT_EQ(unknown.status, 1);
  // Nothing follows the failed lookup but the closing rule: alpha, though configured, is not
  // probed when another name was asked for. The refused egress connection is the second failure
  // counted.
  EXPECT_TRUE(unknown.out.ends_with(fmt::format("       filesystems: none (fs:browse / fs:copy not advertised)\n"
                                                "\n[egress]\n"
                                                "  [FAIL] cannot reach 127.0.0.1:{}: Connection refused (os error 111)\n"
                                                "  [FAIL] --connection 'nope' is not in connections.json\n"
                                                "\n=====================\n",
                                                port)))
      << unknown.out;
  EXPECT_EQ(unknown.err, "error: 2 check(s) failed, 0 warning(s)\n");

  // A named instance without a port is found through the SQL Browser: the report says so before the probe.
  write_connections(R"("mssql": {"kind": "sql_server", "dsn": "Server=127.0.0.1\\PELLOX;User Id=u;Password=p"})", "",
                    fmt::format("ws://127.0.0.1:{}/x", port));
  auto named = env.run(kExe, {"doctor", "--connection", "mssql"}, std::chrono::seconds(120));
  EXPECT_EQ(named.status, 1);
  // The text after "failed: " is left out of the comparison, so the cause may vary. The doubled
  // backslash in the config is JSON's escape for a single one, which parts host from instance.
  EXPECT_NE(named.out.find("\n[connection: mssql]  kind=sql_server  auth=sql  query=read\n"
                           "       instance 'PELLOX' on '127.0.0.1' -> resolving TCP port via SQL Browser (UDP 1434)\n"
                           "  [FAIL] SQL Browser lookup for instance 'PELLOX' on host '127.0.0.1' failed: "),
            std::string::npos)
      << named.out << named.err;

  // With no config to read there is nothing to report on, so only an error appears.
  env.env()["PELLOX_CONNECT_CONFIG"] = (env.root() / "absent.json").string();
  auto no_config = env.run(kExe, {"doctor"});
  EXPECT_EQ(no_config.status, 1);
  EXPECT_EQ(no_config.out, "");
  EXPECT_TRUE(no_config.err.starts_with("error: ")) << no_config.err;
}

}  // namespace

// The SQL Server driver through FreeTDS against the TDS test server: login and its failures,
// the named-instance path through a fake SQL Browser, the catalogue, the readers, ad-hoc
// queries in read mode and a time-out that cancels the statement on the server.
// Where the test server cannot decide an answer (ad-hoc SQL), the test scripts it.
#include <sys/stat.h>

#include <chrono>
#include <span>

#include <fmt/core.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "env_dir.hpp"
#include "pg/pg_test.hpp"
#include "source/engines.hpp"
#include "source/query.hpp"
#include "source/registry.hpp"
#include "source/sqlserver/browser.hpp"
#include "source/sqlserver/catalog.hpp"
#include "source/sqlserver/connection.hpp"
#include "source/sqlserver/planning.hpp"
#include "source/sqlserver/query.hpp"
#include "source/sqlserver/read_only.hpp"
#include "tds/tds_server.hpp"
#include "tds/tds_test.hpp"
#include "tls/test_pki.hpp"

namespace source = pellox_connect::source;
namespace config = pellox_connect::config;
namespace protocol = pellox_channel::protocol;
namespace mssql = pellox_connect::source::sqlserver;
namespace tds = pellox_testing::tds;
using pellox_testing::pg::drain;
using pellox_testing::pg::run;
using protocol::Cell;
using protocol::Cursor;
using protocol::QueryMode;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

using tds::column;
using tds::events;
using Tds = tds::TdsTest;

TEST_F(Tds, LogsInWithTheDsnSettingsAndReadOnlyIntent) {
  EXPECT_TRUE(source::engine_built(config::Engine::SqlServer));
  auto conn = run(mssql::connect(dsn("Database=shop;Application Name=pellox;ApplicationIntent=ReadOnly"), {}));
  ASSERT_TRUE(conn) << conn.error();
  auto logins = server.logins();
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].user, "sa");
  EXPECT_EQ(logins[0].password, "s3cret");
  EXPECT_EQ(logins[0].database, "shop");
  EXPECT_EQ(logins[0].app_name, "pellox");
  EXPECT_TRUE(logins[0].read_only_intent);
  EXPECT_EQ(logins[0].tds_version, 0x74000004u);
}

TEST_F(Tds, LoginFailuresKeepTheServersTextAndMaskThePassword) {
  auto refused = run(mssql::connect("Server=127.0.0.1," + std::to_string(server.port()) + ";User Id=sa;Password=wrong", {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Login failed for user 'sa'.");

  auto bad_bool = run(mssql::connect(dsn("Encrypt=maybe"), {}));
  ASSERT_FALSE(bad_bool);
  EXPECT_EQ(bad_bool.error(), "Connection string: Not a valid boolean");

  auto both = run(mssql::connect(dsn("TrustServerCertificate=true;TrustServerCertificateCA=/x.pem"), {}));
  ASSERT_FALSE(both);
  EXPECT_THAT(both.error(), HasSubstr("cannot both be set"));

  auto unterminated = run(mssql::connect("Server=x;Password='s3cret", {}));
  ASSERT_FALSE(unterminated);
  EXPECT_THAT(unterminated.error(), ::testing::Not(HasSubstr("s3cret")));

  // The server offers no TLS: a DSN that requires it is refused by the client itself.
  auto tls = run(mssql::connect(dsn("Encrypt=true"), {}));
  EXPECT_FALSE(tls);

  auto nobody = run(mssql::connect("Server=127.0.0.1,1;User Id=sa;Password=x", {}));
  ASSERT_FALSE(nobody);
  EXPECT_THAT(nobody.error(), HasSubstr("os error"));
}

// A server without a certificate of its own offers TLS for the login with a self-signed one; the
// client that does not trust it reports only that the connection failed, so the connector names
// the remedy, by what failed.
TEST_F(Tds, LoginTlsThatFailsValidationNamesTheRemedy) {
  auto tls_server = [](const pellox_testing::TestPki& pki) {
    auto o = options();
    o.tls_cert_pem = pki.server_cert_pem;
    o.tls_key_pem = pki.server_key_pem;
    return std::make_unique<tds::Server>(o);
  };
  pellox_testing::TempDir dir, other_dir;
  const auto pki = pellox_testing::make_test_pki({"localhost"}, {"127.0.0.1"});
  const auto other = pellox_testing::make_test_pki({"db.example"});
  pellox_testing::write_test_pki(pki, dir.path());
  pellox_testing::write_test_pki(other, other_dir.path());
  const std::string ca = "TrustServerCertificateCA=" + (dir.path() / "ca.pem").string();
  const std::string other_ca = "TrustServerCertificateCA=" + (other_dir.path() / "ca.pem").string();
  auto local = tls_server(pki);
  auto named_otherwise = tls_server(other);

  for (const std::string& extra : {std::string("TrustServerCertificate=true"), ca}) {
    auto conn = run(mssql::connect(dsn_of(*local, extra), {}));
    EXPECT_TRUE(conn) << extra << ": " << conn.error();
  }
  auto logins = local->logins();
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_TRUE(logins[0].tls);
  EXPECT_EQ(logins[0].password, "s3cret");

  const std::string prefix = "the server's certificate is not trusted (";
  const std::string remedy = "; set TrustServerCertificate=true in the DSN, or ";
  struct Case {
    std::string dsn;
    std::string want;
  };
  const Case cases[] = {
      {dsn_of(*local), remedy + "install a certificate the system trusts)"},
      {dsn_of(*local, other_ca), remedy + "name the CA that signed it in TrustServerCertificateCA)"},
      {dsn_of(*named_otherwise, other_ca), "IP address mismatch" + remedy + "name the server in the DSN as its certificate does)"},
  };
  for (const auto& c : cases) {
    auto refused = run(mssql::connect(c.dsn, {}));
    ASSERT_FALSE(refused) << c.dsn;
    EXPECT_THAT(refused.error(), HasSubstr(prefix)) << c.dsn;
    EXPECT_THAT(refused.error(), ::testing::EndsWith(c.want)) << c.dsn;
  }
  // What the server refuses keeps the server's words.
  auto wrong = run(mssql::connect("Server=tcp:127.0.0.1," + std::to_string(local->port()) +
                                  ";User Id=sa;Password=wrong;TrustServerCertificate=true", {}));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "Login failed for user 'sa'.");
}

// A server that answers the login with a routing request names another address. FreeTDS follows
// it by itself; the connection that ends up there is refused and closed, never used.
TEST_F(Tds, ALoginAnsweredWithARedirectionFails) {
  auto options = Tds::options();
  options.redirect_host = "127.0.0.1";
  options.redirect_port = server.port();
  tds::Server redirecting(options);
  auto conn = run(mssql::connect(dsn_of(redirecting), {}));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error(), "Server requested a connection to an alternative address: `127.0.0.1:" +
                              std::to_string(server.port()) + "`");
  EXPECT_EQ(redirecting.logins().size(), 1u);
  EXPECT_TRUE(server.wait_for([&] { return server.sessions_closed() == server.sessions_opened(); }));
  EXPECT_TRUE(statements(server).empty());
}

TEST_F(Tds, WindowsAuthenticationIsNtlmWithTheDomainSplitOff) {
  config::SqlServerAuth auth;
  auth.mode = config::SqlServerAuth::Mode::Windows;
  auth.user = "CORP\\alice";
  auth.password = "pw";
  auto conn = run(mssql::connect(dsn(), auth));
  ASSERT_TRUE(conn) << conn.error();
  auth.user = "bob";
  auto bare = run(mssql::connect(dsn(), auth));
  ASSERT_TRUE(bare) << bare.error();
  auto logins = server.logins();
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_TRUE(logins[0].integrated);
  EXPECT_EQ(logins[0].ntlm_domain, "CORP");
  EXPECT_EQ(logins[0].ntlm_user, "alice");
  EXPECT_EQ(logins[1].ntlm_domain, "");
  EXPECT_EQ(logins[1].ntlm_user, "bob");
}

// What the client reads decides where it goes and how it logs in: quoted values hold ";" and
// quotes, the last of a repeated key counts, and a server value that only the connector's
// unquoted reading sees (inside another key's quotes) sends no SQL Browser lookup.
TEST_F(Tds, HostileConnectionStringsConnectWhereTheClientReadsThem) {
  auto options = Tds::options();
  options.logins = {{"o'neil", "p;w'd=\"x\""}};
  tds::Server strict(options);
  tds::Browser browser({{"SALES", strict.port()}});
  mssql::set_browser_port(browser.port());
  const std::string at = "tcp:127.0.0.1," + std::to_string(strict.port());
  const std::string dsns[] = {
      "Server=" + at + ";User Id='o''neil';Password='p;w''d=\"x\"'",
      "Server=nowhere.invalid;Server=" + at + ";User Id=o'neil;Password=wrong;PWD=\"p;w'd=\"\"x\"\"\"",
      "Application Name='x;Server=127.0.0.1\\SALES';Server=" + at + ";User Id=o'neil;Password='p;w''d=\"x\"'",
  };
  for (const auto& dsn : dsns) {
    auto conn = run(mssql::connect(dsn, {}));
    EXPECT_TRUE(conn) << dsn << ": " << conn.error();
  }
  EXPECT_EQ(browser.requests(), 0);
  ASSERT_EQ(strict.logins().size(), 3u);
  EXPECT_EQ(strict.logins()[2].app_name, "x;Server=127.0.0.1\\SALES");
  mssql::set_browser_port(1434);
}

// The CA file is read as the connector reads its own files: a FIFO there fails at once instead
// of holding a thread; a DER certificate gets a PEM copy, since the client takes PEM only.
TEST_F(Tds, TheCaFileIsReadOnlyAsARegularFile) {
  pellox_testing::TempDir dir;
  const std::string fifo = (dir / "ca.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string der = (dir / "ca.der").string();
  pellox_testing::write_file(der, std::string("\x30\x82\x01\x0a\x02\x01\x00", 7));
  const std::string missing = (dir / "none.pem").string();

  auto from_fifo = run(mssql::connect(dsn("TrustServerCertificateCA=" + fifo), {}));
  ASSERT_FALSE(from_fifo);
  EXPECT_EQ(from_fifo.error(), "cannot read TrustServerCertificateCA file '" + fifo + "': not a regular file");
  auto from_missing = run(mssql::connect(dsn("TrustServerCertificateCA=" + missing), {}));
  ASSERT_FALSE(from_missing);
  EXPECT_EQ(from_missing.error(),
            "cannot read TrustServerCertificateCA file '" + missing + "': No such file or directory (os error 2)");
  // The test server offers no TLS, so the login goes on in the clear ("encrypt" false).
  auto from_der = run(mssql::connect(dsn("TrustServerCertificateCA=" + der), {}));
  EXPECT_TRUE(from_der) << from_der.error();
}

TEST_F(Tds, NamedInstanceThroughTheSqlBrowser) {
  tds::Browser browser({{"SALES", server.port()}});
  mssql::set_browser_port(browser.port());
  auto conn = run(mssql::connect("Server=127.0.0.1\\SALES;User Id=sa;Password=s3cret", {}));
  ASSERT_TRUE(conn) << conn.error();
  EXPECT_EQ(browser.requests(), 1);

  auto missing = run(mssql::connect("Server=127.0.0.1\\NOPE;User Id=sa;Password=s3cret", {}));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), StartsWith("SQL Browser lookup for instance 'NOPE' on host '127.0.0.1' failed: "));
  EXPECT_THAT(missing.error(), HasSubstr("`Server=tcp:127.0.0.1,1433`"));

  browser.set_raw_reply("ODD", "ServerName;X;InstanceName;ODD;np;\\\\x\\pipe;;");
  auto no_port = run(mssql::connect("Server=127.0.0.1\\ODD;User Id=sa;Password=s3cret", {}));
  ASSERT_FALSE(no_port);
  EXPECT_THAT(no_port.error(), HasSubstr("names no TCP port for instance 'ODD'"));
  mssql::set_browser_port(1434);
}

// Any datagram may reach the asking socket within its second: only a reply (0x05) from the
// browser asked names the port. Decoys ahead of the reply point at another server.
TEST_F(Tds, TheSqlBrowserReplyCountsOnlyFromTheHostAskedAndAsAReply) {
  tds::Server impostor(options());
  tds::Browser browser({{"SALES", server.port()}});
  const std::string body = "ServerName;EVIL;InstanceName;SALES;tcp;" + std::to_string(impostor.port()) + ";;";
  std::string reply = "\x05";
  reply.push_back(static_cast<char>(body.size()));
  reply.push_back('\0');
  browser.add_decoy(reply + body, true);               // another sender
  browser.add_decoy("\x04" + reply.substr(1) + body, false);  // not a reply
  mssql::set_browser_port(browser.port());
  auto conn = run(mssql::connect("Server=127.0.0.1\\SALES;User Id=sa;Password=s3cret", {}));
  mssql::set_browser_port(1434);
  ASSERT_TRUE(conn) << conn.error();
  EXPECT_EQ(server.logins().size(), 1u);
  EXPECT_TRUE(impostor.logins().empty());
  EXPECT_EQ(impostor.sessions_opened(), 0);
}

TEST_F(Tds, CatalogueListsDescribesAndPlansFromTheModel) {
  auto t = events(4);
  t.columns.push_back(column("note", "varchar", true, -1));
  t.columns.back().comment = "free text";
  t.columns.push_back(column("price", "decimal", true));
  t.columns.back().precision = 10;
  t.columns.back().scale = 2;
  t.columns.back().default_value = "((0))";
  t.indexes.push_back(tds::Index{.name = "UX_tag", .columns = {"tag"}, .unique = true});
  t.foreign_keys.push_back(tds::ForeignKey{.name = "FK_a", .columns = {"id"}, .ref_schema = "dbo", .ref_table = "other",
                                           .ref_columns = {"oid"}, .on_delete = "CASCADE", .on_update = "NO_ACTION"});
  t.checks = {{"CK_b", "([id]>(0))"}};
  t.comment = "";
  for (auto& r : t.rows) {
    r.push_back(tds::Value::Null());
    r.push_back(tds::Value::Null());
  }
  server.add_table(t);
  auto reg = registry();

  auto tables = run(reg.list_tables("ms"));
  ASSERT_TRUE(tables) << tables.error();
  ASSERT_EQ(tables->size(), 1u);
  EXPECT_EQ((*tables)[0], (protocol::TableSummary{"dbo", "events", 4}));

  auto cols = run(reg.list_columns("ms", "dbo", "events"));
  ASSERT_TRUE(cols) << cols.error();
  ASSERT_EQ(cols->size(), 5u);
  const auto& id = (*cols)[0];
  EXPECT_EQ(id.data_type, "int");
  EXPECT_EQ(id.pk_position, 1u);
  EXPECT_EQ(id.unique, true);
  EXPECT_EQ(id.identity, true);
  EXPECT_EQ(id.numeric_precision, 10);
  EXPECT_EQ(id.numeric_scale, 0);
  EXPECT_TRUE(id.cursor_candidate);
  const auto& tag = (*cols)[2];
  EXPECT_EQ(tag.max_length, 20);
  EXPECT_EQ(tag.unique, true);
  EXPECT_FALSE(tag.cursor_candidate);
  EXPECT_EQ(tag.pk_position, std::nullopt);
  const auto& note = (*cols)[3];
  EXPECT_EQ(note.max_length, -1);
  EXPECT_EQ(note.comment, "free text");
  EXPECT_EQ(note.numeric_precision, std::nullopt);
  EXPECT_EQ((*cols)[4].default_value, "((0))");
  EXPECT_EQ((*cols)[4].numeric_scale, 2);

  auto desc = run(reg.describe_table("ms", "dbo", "events"));
  ASSERT_TRUE(desc) << desc.error();
  EXPECT_EQ(desc->comment, "");
  EXPECT_EQ(desc->approx_rows, 4);
  EXPECT_EQ(desc->size_bytes, std::nullopt);
  EXPECT_EQ(desc->columns, *cols);
  ASSERT_EQ(desc->indexes.size(), 2u);
  EXPECT_EQ(desc->indexes[0].name, "PK_events");
  EXPECT_TRUE(desc->indexes[0].primary);
  EXPECT_EQ(desc->indexes[0].kind, "CLUSTERED");
  ASSERT_EQ(desc->foreign_keys.size(), 1u);
  EXPECT_EQ(desc->foreign_keys[0].on_delete, "CASCADE");
  EXPECT_EQ(desc->foreign_keys[0].on_update, "NO ACTION");
  EXPECT_EQ(desc->check_constraints, (std::vector<protocol::CheckConstraint>{{"CK_b", "([id]>(0))"}}));

  auto missing = run(reg.describe_table("ms", "dbo", "nope"));
  EXPECT_EQ(missing.error(), "table dbo.nope not found");
  auto missing_cols = run(reg.list_columns("ms", "dbo", "nope"));
  EXPECT_EQ(missing_cols.error(), "table dbo.nope not found or has no columns");

  auto probe = run(source::probe_connection(connection()));
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_THAT(probe->version, HasSubstr("SQL Server 2022"));
  EXPECT_EQ(probe->tables.size(), 1u);
}

TEST_F(Tds, ObjectNamesAreQuotedSoADottedNameCannotResolveAnotherTable) {
  // Schema "a" with table "b.c", and a schema "b" with a table "c": an unquoted "a.b.c" would
  // be read as database a, schema b, table c.
  tds::Table dotted;
  dotted.schema = "a";
  dotted.name = "b.c";
  dotted.columns = {column("mine", "int")};
  tds::Table other;
  other.schema = "b";
  other.name = "c";
  other.columns = {column("theirs", "int")};
  server.add_table(dotted);
  server.add_table(other);
  auto reg = registry();
  auto cols = run(reg.list_columns("ms", "a", "b.c"));
  ASSERT_TRUE(cols) << cols.error();
  ASSERT_EQ(cols->size(), 1u);
  EXPECT_EQ((*cols)[0].name, "mine");
}

TEST_F(Tds, FilteredAndDisabledUniqueIndexesDoNotMakeACursorUnique) {
  auto t = events(6);
  t.indexes.push_back(tds::Index{.name = "UX_at_filtered", .columns = {"at"}, .unique = true, .filtered = true});
  t.indexes.push_back(tds::Index{.name = "UX_at_disabled", .columns = {"at"}, .unique = true, .disabled = true});
  server.add_table(t);
  auto r = reader("at");
  ASSERT_TRUE(r);
  const auto& plan = dynamic_cast<mssql::IncrementalReader&>(*r).plan();
  ASSERT_EQ(plan.keyset_columns.size(), 2u);  // at, then the primary key id
  EXPECT_EQ(plan.order_by, "[at] ASC, [id] ASC");
  // Every row arrives once, ties included, across pages of 2.
  auto d = drain(*r, std::nullopt, 2);
  ASSERT_TRUE(d.status) << d.status.error();
  std::vector<int64_t> ids;
  for (const auto& b : d.batches)
    for (const auto& row : b.rows) ids.push_back(std::get<int64_t>(row[0].value));
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 3, 4, 5, 6}));
}

TEST_F(Tds, SnapshotBatchesAndTheReadUncommittedBatch) {
  server.add_table(events(10));
  protocol::Pacing pacing;
  pacing.read_uncommitted = true;
  pacing.max_dop = 0;
  auto r = reader(std::nullopt, std::vector<std::string>{"tag", "id"}, pacing);
  ASSERT_TRUE(r);
  auto d = drain(*r, std::nullopt, 4);
  ASSERT_TRUE(d.status) << d.status.error();
  ASSERT_EQ(d.batches.size(), 3u);
  EXPECT_EQ(d.batches[0].rows.size(), 4u);
  EXPECT_EQ(d.batches[2].rows.size(), 2u);
  EXPECT_TRUE(d.batches[2].last);
  EXPECT_EQ(d.batches[0].columns[0], (protocol::ResultColumn{"tag", "nvarchar", "VARCHAR"}));
  EXPECT_EQ(d.batches[0].rows[0], (protocol::Row{Cell::text("t1"), Cell::integer(1)}));
  EXPECT_EQ(d.batches[0].rows[2], (protocol::Row{Cell::null(), Cell::integer(3)}));
  // The isolation level goes as a plain batch, so that it holds for the session.
  auto iso = server.requests_containing("READ UNCOMMITTED");
  ASSERT_EQ(iso.size(), 1u);
  EXPECT_EQ(iso[0].kind, tds::Request::Batch);
  auto select = server.requests_containing("SELECT [tag], [id] FROM [dbo].[events] OPTION (MAXDOP 0)");
  ASSERT_EQ(select.size(), 1u);
  EXPECT_EQ(select[0].kind, tds::Request::Rpc);
}

TEST_F(Tds, IncrementalResumesFromAKeysetCursorWithTies) {
  server.add_table(events(7));
  auto r = reader("at", std::vector<std::string>{"tag"});
  ASSERT_TRUE(r);
  auto first = drain(*r, std::nullopt, 3, 1);  // stop after one batch, as a stopped job would
  ASSERT_EQ(first.batches.size(), 1u);
  auto saved = first.batches[0].cursor;
  ASSERT_TRUE(saved);
  EXPECT_EQ(protocol::fmt_cursor(*saved),
            protocol::fmt_cursor(Cursor{Cursor::Keyset{{{"at", {protocol::CursorScalar::Timestamp{"2024-03-07 0:00:02.0"}}},
                                                        {"id", {protocol::CursorScalar::Integer{3}}}}}}));
  const std::size_t before = server.requests().size();
  auto rest = drain(*reader("at", std::vector<std::string>{"tag"}), saved, 3);
  ASSERT_TRUE(rest.status) << rest.status.error();
  std::vector<int64_t> ids;
  for (const auto& b : rest.batches)
    for (const auto& row : b.rows) ids.push_back(std::get<int64_t>(row[2].value));
  // The saved row comes again (the first page of a call is ">="), then the rest in order.
  EXPECT_EQ(ids, (std::vector<int64_t>{3, 4, 5, 6, 7}));
  std::vector<tds::Request> pages;
  auto all = server.requests();
  for (std::size_t i = before; i < all.size(); ++i)
    if (all[i].sql.starts_with("SELECT TOP (3) [tag], [at], [id] FROM [dbo].[events] WHERE")) pages.push_back(all[i]);
  ASSERT_GE(pages.size(), 2u);
  EXPECT_THAT(pages[0].sql, HasSubstr("WHERE (([at] > @P1) OR ([at] = @P1 AND [id] > @P2) OR ([at] = @P1 AND [id] = @P2))"));
  // Bound at full width, while the cursor above keeps the cell's form.
  EXPECT_EQ(pages[0].params[0].s, "2024-03-07T00:00:02.0");
  EXPECT_THAT(pages[1].sql, ::testing::Not(HasSubstr("[id] = @P2))")));
}

// dbo.<name>: at (datetime2), k (a text of `type`, the primary key); rows as (hour, k).
tds::Table notes(std::string name, std::string type, const std::vector<std::pair<int, std::string>>& rows) {
  tds::Table t;
  t.schema = "dbo";
  t.name = std::move(name);
  t.columns = {column("at", "datetime2"), column("k", std::move(type), false, 40)};
  t.indexes.push_back(tds::Index{.name = "PK_" + t.name, .columns = {"k"}, .unique = true, .primary = true});
  for (const auto& [hour, k] : rows)
    t.rows.push_back({tds::Value::DateTime2(tds::days_from_0001(2024, 3, 7), hour * 3600 * 1000000000LL), tds::Value::Text(k)});
  return t;
}

// Extracts one row a page by "at" (and the key k after it).
class TextKeys : public Tds {
 protected:
  // The keys shipped, without the blanks char pads them with.
  std::vector<std::string> paged(tds::Table t) {
    const std::string name = t.name;
    server.add_table(std::move(t));
    auto r = reader("at", std::nullopt, {}, name);
    if (!r) return {};
    auto d = drain(*r, std::nullopt, 1);
    EXPECT_TRUE(d.status) << d.status.error();
    std::vector<std::string> out;
    for (const auto& b : d.batches) {
      for (const auto& row : b.rows) {
        std::string k = std::get<std::string>(row[1].value);
        out.push_back(k.substr(0, k.find_last_not_of(' ') + 1));
      }
    }
    return out;
  }
};

// The pages after the first: their tie-breaker parameter (@P2) as the server read it.
std::vector<tds::Param> tie_breakers(const tds::Server& server, const std::string& table) {
  std::vector<tds::Param> out;
  for (const auto& r : server.requests_containing("FROM [dbo].[" + table + "] WHERE"))
    if (r.params.size() == 2) out.push_back(r.params[1]);
  return out;
}

// db-lib sends a value of length 0 as NULL: a tie-breaker holding '' at a page boundary would
// compare [k] > NULL, and the rows tied with it would be lost while the extract succeeds.
TEST_F(TextKeys, EmptyTextTieBreakersAreSentAsEmptyTexts) {
  const std::vector<std::pair<int, std::string>> rows = {{10, ""}, {10, "a"}, {11, "z"}};
  for (const char* type : {"nvarchar", "varchar"}) {
    const std::string table = std::string("notes_") + type;
    EXPECT_EQ(paged(notes(table, type, rows)), (std::vector<std::string>{"", "a", "z"})) << type;
    auto params = tie_breakers(server, table);
    ASSERT_FALSE(params.empty());
    EXPECT_FALSE(params[0].null);
    EXPECT_EQ(params[0].s, "");
    EXPECT_TRUE(params[0].declared);
  }
  for (const auto& r : server.requests()) EXPECT_FALSE(r.sql_null) << r.sql;
}

// The server compares a varchar column with an nvarchar value under Unicode rules, while the
// column's ORDER BY uses its own: rows between the two orders would fall between pages.
TEST_F(TextKeys, TextTieBreakersAreBoundWithTheKeyColumnsOwnType) {
  const std::vector<std::pair<int, std::string>> rows = {{10, "a-c"}, {10, "ab"}, {10, "ac"}, {11, "z"}};
  const std::pair<const char*, const char*> cases[] = {{"varchar", "varchar(8000)"}, {"nvarchar", "nvarchar(4000)"},
                                                       {"char", "varchar(8000)"}, {"nchar", "nvarchar(4000)"}};
  for (const auto& [type, bound] : cases) {
    const std::string table = std::string("keys_") + type;
    EXPECT_EQ(paged(notes(table, type, rows)), (std::vector<std::string>{"a-c", "ab", "ac", "z"})) << type;
    auto params = tie_breakers(server, table);
    ASSERT_FALSE(params.empty());
    for (const auto& p : params) EXPECT_EQ(p.declared_type, bound) << type;
  }
}

// Empty names and an empty ad-hoc text reach the server as empty texts, never as NULL.
TEST_F(Tds, EmptyTextNamesAndStatementsAreSentAsEmptyTexts) {
  server.add_table(events(2));
  auto reg = registry();
  auto cols = run(reg.list_columns("ms", "dbo", ""));
  EXPECT_FALSE(cols);
  auto desc = run(reg.describe_table("ms", "", "events"));
  EXPECT_FALSE(desc);
  auto conn = run(mssql::connect(dsn(), {}));
  ASSERT_TRUE(conn) << conn.error();
  auto unique = run(mssql::cursor_is_unique(*conn, "dbo", "events", ""));
  ASSERT_TRUE(unique) << unique.error();
  EXPECT_FALSE(*unique);
  for (auto mode : {QueryMode::Write, QueryMode::Read}) {
    auto q = run(source::query_with_budget(connection(), "", mode, 10, 5000));
    EXPECT_TRUE(q) << q.error();
  }
  int empties = 0;
  for (const auto& r : server.requests()) {
    if (r.kind != tds::Request::Rpc) continue;
    EXPECT_FALSE(r.sql_null);
    for (const auto& p : r.params) {
      EXPECT_FALSE(p.null) << r.sql;
      empties += p.s.empty();
    }
  }
  EXPECT_GE(empties, 3);
  EXPECT_EQ(server.requests_containing("DECLARE").size(), 0u);  // read by the server as parameters
}

TEST_F(Tds, TieBreakersThatCannotBeCarriedAreRefusedAtPlanning) {
  auto t = events(2);
  t.columns.push_back(column("flag", "bit"));
  t.indexes[0].columns = {"flag"};
  for (auto& row : t.rows) row.push_back(tds::Value::Int(1));
  server.add_table(t);
  protocol::JobSpec job;
  job.source = protocol::SqlServerSource{{"ms", "dbo", "events", std::string("at"), std::nullopt}};
  auto reg = registry();
  auto r = run(reg.open_extract(job));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("keyset column 'flag' on dbo.events has type 'bit'"));
}

TEST_F(Tds, ReadModeRunsInARolledBackTransactionAndRefusesItsEscapes) {
  tds::ResultSet rs{{column("n", "int")}, {{tds::Value::Int(1)}, {tds::Value::Int(2)}}};
  server.script("SELECT n FROM t", tds::Script::rows(rs));
  auto ok = run(source::query_with_budget(connection(), "SELECT n FROM t", QueryMode::Read, 10, 5000));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->rows, (std::vector<protocol::Row>{{Cell::integer(1)}, {Cell::integer(2)}}));
  EXPECT_EQ(ok->columns[0].source_type, "int4");
  EXPECT_EQ(ok->rows_affected, std::nullopt);
  EXPECT_THAT(Tds::statements(server),
              ::testing::ElementsAre("BEGIN TRAN", "SELECT CURRENT_TRANSACTION_ID()", "SELECT n FROM t",
                                     "SELECT @@TRANCOUNT, CURRENT_TRANSACTION_ID()", "IF @@TRANCOUNT > 0 ROLLBACK TRAN"));

  // SQL Server ends a binary constant at its first character that is not a hex digit, a money
  // constant (a currency sign and digits) at its first non-digit, and takes an exponent without
  // digits into a float constant: the word after each is a statement of its own.
  const auto sent = Tds::statements(server).size();
  for (const char* sql : {"COMMIT; DELETE FROM t", "select 1; rollback", "SAVE TRAN x", "begin  transaction", "SELECT 1 COMMIT",
                          "SET IMPLICIT_TRANSACTIONS ON", "set xact_abort on; insert t values (1)",
                          "SELECT 0x1ROLLBACK DELETE FROM t", "SELECT 0xROLLBACK", "SELECT $1ROLLBACK DELETE FROM t",
                          "SELECT $COMMIT", "SELECT $1.5COMMIT", "SELECT \u20ac2COMMIT", "SELECT a\u00a3COMMIT",
                          "SELECT 1eROLLBACK DELETE FROM t", "SELECT 1.5E+COMMIT", "SELECT .5e-ROLLBACK"}) {
    auto refused = run(source::query_with_budget(connection(), sql, QueryMode::Read, 10, 5000));
    ASSERT_FALSE(refused) << sql;
    EXPECT_THAT(refused.error(), StartsWith("read-mode query refused: statement")) << sql;
  }
  EXPECT_EQ(Tds::statements(server).size(), sent) << "a refused batch reaches no server";
  // Quoted, bracketed and commented words are not statements; constants that end where the
  // server ends them leave no word behind.
  for (const char* sql : {"SELECT 'COMMIT' AS [rollback] -- commit", "SELECT 1 /* begin tran /* nested */ commit */",
                          "SELECT 0x1ACE, 0xC0FFEE + 1, $12.50, -$1, \u00a35, 1e5, 2.5E-3, x$COMMIT FROM t",
                          "SELECT 0x1ACOMMIT"}) {
    EXPECT_EQ(mssql::read_mode_refusal(sql), std::nullopt) << sql;
  }
}

struct RefusalCase {
  const char* sql;
  const char* label;  // nullptr: allowed
};

// Each batch is refused with its label in the text `pattern` (its {} the label), or allowed.
void expect_refusals(std::span<const RefusalCase> cases, std::string_view pattern) {
  for (const auto& c : cases) {
    auto r = mssql::read_mode_refusal(c.sql);
    if (!c.label) {
      EXPECT_EQ(r, std::nullopt) << c.sql;
      continue;
    }
    ASSERT_TRUE(r) << c.sql;
    EXPECT_THAT(*r, HasSubstr(fmt::format(fmt::runtime(pattern), c.label))) << c.sql;
  }
}

// SQL Server has no read-only transaction: a stored procedure, or a trigger it fires, may commit
// where no reading of the batch sees it. Read mode runs none, but for a few system procedures
// that only read the catalogue, by their own names.
TEST(SqlServerReadMode, StoredProceduresAreRefused) {
  const RefusalCase cases[] = {
      {"EXEC dbo.report @day = '2024-01-01'", "EXEC dbo.report"},
      {"execute [dbo].[report]", "EXEC [dbo].[report]"},
      {"EXEC @rc = report 1", "EXEC report"},
      {"SELECT 1; EXEC master..xp_cmdshell 'x'", "EXEC master..xp_cmdshell"},
      {"INSERT INTO t EXEC dbo.rows_of", "EXEC dbo.rows_of"},
      {"EXEC #temp_proc", "EXEC #temp_proc"},
      {"EXEC @proc N'COMMIT'", "EXEC @proc"},
      {"dbo.report 1, 2", "dbo.report"},
      {"[report]", "[report]"},
      {"report", "report"},
      {"EXEC('EXEC dbo.report')", "EXEC 'EXEC dbo.report'"},
      {"EXEC sp_executesql N'dbo.report'", "sp_executesql 'dbo.report'"},
      // Another spelling, or another schema, can name a procedure of the database's own.
      {"EXEC SP_HELP 't'", "EXEC SP_HELP"},
      {"EXEC dbo.sp_help 't'", "EXEC dbo.sp_help"},
      {"EXEC dbo.sp_executesql N'SELECT 1'", "EXEC dbo.sp_executesql"},
      {"EXEC sp_help 't'", nullptr},
      {"sp_helptext 'dbo.v'", nullptr},
      {"EXEC sys.sp_columns @table_name = 't'; EXEC [sys].[sp_pkeys] 't'", nullptr},
      {"EXEC sp_executesql N'SELECT @p', N'@p int', @p = 1", nullptr},
      {"EXECUTE AS USER = 'reader'; SELECT 1; REVERT", nullptr},
      {"done: SELECT 1", nullptr},
      {"WITH c AS (SELECT 1 AS n) SELECT n FROM c", nullptr},
      {"SELECT 1; report", nullptr},  // not first: not a call, and the server refuses it anyway
  };
  expect_refusals(cases,
                  "(`{}`) runs a stored procedure, which may commit the read-only transaction the batch runs in; send "
                  "it in write mode (the connection needs \"query\": \"write\")");
  // Dynamic SQL run on another server is out of the transaction's reach.
  EXPECT_THAT(mssql::read_mode_refusal("EXEC ('SELECT 1') AT [linked]").value_or(""), HasSubstr("(`EXEC AT`)"));
}

// Dynamic SQL: a literal text is checked with the same rule, any other text is refused; COMMIT
// as a name stays allowed.
TEST(SqlServerReadMode, DynamicSqlIsCheckedOrRefused) {
  const RefusalCase cases[] = {
      {"EXEC('COMMIT')", "EXEC 'COMMIT'"},
      {"exec ('SELECT 1; ROLLBACK')", "EXEC 'ROLLBACK'"},
      {"EXECUTE('BEGIN TRAN')", "EXEC 'BEGIN TRAN'"},
      {"EXEC('ROLL'+'BACK')", "EXEC 'ROLLBACK'"},
      {"EXEC (N'COM' + N'MIT')", "EXEC 'COMMIT'"},
      {"EXEC(@s)", "EXEC of a text that cannot be checked"},
      {"EXEC('SELECT 1' + @s)", "EXEC of a text that cannot be checked"},
      {"EXEC('EXEC(''COMMIT'')')", "EXEC 'EXEC 'COMMIT''"},
      {"EXEC sp_executesql N'COMMIT'", "sp_executesql 'COMMIT'"},
      {"SELECT 1; EXECUTE sys.sp_executesql @stmt = N'SET XACT_ABORT ON'", "sp_executesql 'SET XACT_ABORT'"},
      {"EXEC @rc = [sys].[sp_executesql] N'SAVE TRAN x'", "sp_executesql 'SAVE TRAN'"},
      {"sp_executesql N'COMMIT'", "sp_executesql 'COMMIT'"},
      {"EXEC sp_executesql @sql", "sp_executesql of a text that cannot be checked"},
      {"EXEC sp_executesql @stmt = @sql, N'@p int', @p = 1", "sp_executesql of a text that cannot be checked"},
      {"EXEC sp_prepexec @h OUTPUT, NULL, N'SELECT 1'", "sp_prepexec of a text that cannot be checked"},
      {"EXEC('SELECT 1')", nullptr},
      {"EXEC sp_executesql N'SELECT @p', N'@p int', @p = 1", nullptr},
      {"EXECUTE AS USER = 'reader'; SELECT 1; REVERT", nullptr},
      {"SELECT [COMMIT], \"COMMIT\" FROM t", nullptr},
      {"SELECT 'EXEC(@s)'", nullptr},
  };
  expect_refusals(cases, "(`{}`) would end, nest or change the read-only transaction");
}

// A trigger can end or replace the transaction where no lexer sees it; the check after the batch
// does, on a current server by the transaction's id and on one older than 2016 (no
// CURRENT_TRANSACTION_ID()) by a savepoint the batch cannot name, also when the batch failed
// afterwards (T-SQL raises 3609 when a trigger ended the transaction).
TEST_F(Tds, ReadModeCatchesDynamicSqlThatEndsOrReplacesItsTransaction) {
  auto old_options = options();
  old_options.no_transaction_id = true;
  tds::Server old(old_options);
  using K = tds::Step::Kind;
  struct Escape {
    std::string sql;
    std::vector<K> steps;
    std::string current;  // what shows it on a current server
    std::string older;    // on an older one
  };
  const Escape escapes[] = {
      {"INSERT INTO ends_it VALUES (1); DELETE FROM t", {K::Commit}, "@@TRANCOUNT was 0 afterwards, not 1",
       "@@TRANCOUNT was 0 afterwards, not 1"},
      {"INSERT INTO replaces_it VALUES (1); DELETE FROM t", {K::Commit, K::Begin},
       "another transaction had taken its place afterwards", "its savepoint was gone afterwards"},
      {"INSERT INTO nests_it VALUES (1); DELETE FROM t", {K::Begin}, "@@TRANCOUNT was 2 afterwards, not 1",
       "@@TRANCOUNT was 2 afterwards, not 1"},
      {"INSERT INTO ends_it_and_fails VALUES (1)", {K::Commit, K::Error}, "@@TRANCOUNT was 0 afterwards, not 1",
       "@@TRANCOUNT was 0 afterwards, not 1"},
  };
  for (const auto& e : escapes) {
    tds::Script script;
    for (K k : e.steps) {
      if (k == K::Error) {
        script.steps.push_back(
            tds::Step{.kind = k, .number = 3609, .message = "The transaction ended in the trigger. The batch has been aborted."});
      } else {
        script.steps.push_back(tds::Step{.kind = k});
      }
    }
    if (e.steps.back() != K::Error) script.steps.push_back(tds::Step{.kind = K::Done, .count = 1});
    for (tds::Server* s : {&server, &old}) {
      s->script(e.sql, script);
      auto r = run(source::query_with_budget(connection_to(*s), e.sql, QueryMode::Read, 10, 5000));
      ASSERT_FALSE(r) << e.sql;
      const std::string& why = s == &server ? e.current : e.older;
      EXPECT_EQ(r.error(), fmt::format(fmt::runtime(mssql::kEscapedTransaction), why)) << e.sql;
      EXPECT_EQ(statements(*s).back(), "IF @@TRANCOUNT > 0 ROLLBACK TRAN") << e.sql;
    }
  }

  // A batch that stays inside: on the older server the savepoint goes before and comes back after,
  // under a name of its own each run.
  old.script("SELECT 1", tds::Script::rows({{column("", "int")}, {{tds::Value::Int(1)}}}));
  std::vector<std::string> saves;
  for (int i = 0; i < 2; ++i) {
    auto before = statements(old).size();
    auto r = run(source::query_with_budget(connection_to(old), "SELECT 1", QueryMode::Read, 10, 5000));
    ASSERT_TRUE(r) << r.error();
    auto all = statements(old);
    std::vector<std::string> run_statements(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    ASSERT_EQ(run_statements.size(), 7u);
    EXPECT_EQ(run_statements[1], "SELECT CURRENT_TRANSACTION_ID()");
    EXPECT_THAT(run_statements[2], StartsWith("SAVE TRAN pellox_guard_"));
    EXPECT_EQ(run_statements[4], "SELECT @@TRANCOUNT");
    EXPECT_EQ(run_statements[5], "ROLLBACK TRAN " + run_statements[2].substr(10));
    saves.push_back(run_statements[2]);
  }
  EXPECT_NE(saves[0], saves[1]);
}

// A timed-out query is reported at once; the work it leaves behind cancels the statement on the
// server (an attention) and then closes the connection.
TEST_F(Tds, ATimedOutQueryIsCancelledOnTheServerBehindItsAnswer) {
  server.script("WAITFOR DELAY '01:00'", tds::Script::stall());
  auto r = run(source::query_with_budget(connection(), "WAITFOR DELAY '01:00'", QueryMode::Write, 10, 1000));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), source::timeout_message(1000));
  EXPECT_TRUE(server.wait_for([&] {
    auto all = server.requests();
    return !all.empty() && all.back().kind == tds::Request::Attention;
  }));
  EXPECT_TRUE(server.wait_for([&] { return server.sessions_closed() == server.sessions_opened(); }));
}

// A server that has stopped answering holds up neither the answer (it comes while the attention
// is still unanswered and the connection open) nor, for ever, the work left behind: it gives up
// within its grace and closes the connection, freeing its place on the request lane.
TEST_F(Tds, ATimedOutQueryAgainstADeafServerAnswersWithoutWaitingForIt) {
  server.script("WAITFOR DELAY '01:00'", tds::Script::deaf());
  auto r = run(source::query_with_budget(connection(), "WAITFOR DELAY '01:00'", QueryMode::Write, 10, 1000));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), source::timeout_message(1000));
  EXPECT_LT(server.sessions_closed(), server.sessions_opened());
  EXPECT_TRUE(server.wait_for([&] { return server.sessions_closed() == server.sessions_opened(); }));
  EXPECT_FALSE(server.requests_containing("WAITFOR").empty());
  auto all = server.requests();
  EXPECT_EQ(all.back().kind, tds::Request::Attention);
}

// A text past 4000 bytes cannot go as nvarchar(4000): it goes as nvarchar(max), not as varchar
// (which the server refuses for a statement and reads in its own code page for a value).
TEST_F(Tds, LongAdHocTextsGoAsUnicode) {
  for (std::size_t size : {3990u, 4000u, 4001u, 70000u}) {
    std::string sql = "SELECT N'é日' /*";
    sql += std::string(size - sql.size() - 2, 'x') + "*/";
    ASSERT_EQ(sql.size(), size);
    server.script(sql, tds::Script::rows({{column("", "int")}, {{tds::Value::Int(1)}}}));
    auto r = run(source::query_with_budget(connection(), sql, QueryMode::Write, 10, 10000));
    ASSERT_TRUE(r) << size << ": " << r.error();
    EXPECT_EQ(server.requests().back().sql, sql);
  }
}

TEST_F(Tds, QueryKeepsTheLastResultSetEvenWithoutRows) {
  tds::Script two;
  two.steps.push_back(tds::Step{.kind = tds::Step::Rows, .result = {{column("a", "int")}, {{tds::Value::Int(1)}}}});
  two.steps.push_back(tds::Step{.kind = tds::Step::Rows, .result = {{column("b", "nvarchar", true, 10)}, {}}});
  server.script("SELECT a; SELECT b", two);
  auto r = run(source::query_with_budget(connection(), "SELECT a; SELECT b", QueryMode::Write, 10, 5000));
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->columns.size(), 1u);
  EXPECT_EQ(r->columns[0].name, "b");
  EXPECT_TRUE(r->rows.empty());

  server.script("SELECT broken", tds::Script::error(207, "Invalid column name 'broken'."));
  auto e = run(source::query_with_budget(connection(), "SELECT broken", QueryMode::Write, 10, 5000));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "Invalid column name 'broken'.");
}

}  // namespace

namespace {

// Names with brackets, blanks, dots and letters beyond Latin-1 reach the server intact on every
// path: catalogue statements (as parameters), extract statements and ad-hoc SQL (as text).
TEST_F(Tds, NamesWithBracketsAndUnicodeReachEveryPath) {
  tds::Table t;
  t.schema = "sales ]x.y";
  t.name = "Größe ]表";
  t.columns = {column("id ]", "int"), column("名前", "nvarchar", true, 40), column("at", "datetime2")};
  t.indexes.push_back(tds::Index{.name = "PK ]表", .columns = {"id ]"}, .unique = true, .primary = true});
  for (int i = 1; i <= 5; ++i)
    t.rows.push_back({tds::Value::Int(i), tds::Value::Text("名" + std::to_string(i)),
                      tds::Value::DateTime2(tds::days_from_0001(2024, 1, 1), (i / 2) * 1000000000LL)});
  server.add_table(t);
  auto reg = registry();

  auto tables = run(reg.list_tables("ms"));
  ASSERT_TRUE(tables) << tables.error();
  EXPECT_EQ(*tables, (std::vector<protocol::TableSummary>{{t.schema, t.name, 5}}));
  auto cols = run(reg.list_columns("ms", t.schema, t.name));
  ASSERT_TRUE(cols) << cols.error();
  ASSERT_EQ(cols->size(), 3u);
  EXPECT_EQ((*cols)[0].name, "id ]");
  EXPECT_EQ((*cols)[0].pk_position, 1u);
  EXPECT_EQ((*cols)[1].name, "名前");
  auto desc = run(reg.describe_table("ms", t.schema, t.name));
  ASSERT_TRUE(desc) << desc.error();
  ASSERT_EQ(desc->indexes.size(), 1u);
  EXPECT_EQ(desc->indexes[0].name, "PK ]表");

  auto snap = reader(std::nullopt, std::vector<std::string>{"名前"}, {}, t.name, t.schema);
  ASSERT_TRUE(snap);
  auto all = drain(*snap, std::nullopt, 10);
  ASSERT_TRUE(all.status) << all.status.error();
  ASSERT_EQ(all.batches.size(), 1u);
  EXPECT_EQ(all.batches[0].rows.size(), 5u);
  EXPECT_EQ(all.batches[0].rows[0][0], Cell::text("名1"));

  // "at" has ties, so the keyset goes on to the primary key "id ]".
  auto inc = reader("at", std::vector<std::string>{"名前"}, {}, t.name, t.schema);
  ASSERT_TRUE(inc);
  auto pages = drain(*inc, std::nullopt, 2);
  ASSERT_TRUE(pages.status) << pages.status.error();
  std::vector<std::string> names;
  for (const auto& b : pages.batches)
    for (const auto& row : b.rows) names.push_back(std::get<std::string>(row[0].value));
  EXPECT_EQ(names, (std::vector<std::string>{"名1", "名2", "名3", "名4", "名5"}));
  EXPECT_FALSE(server.requests_containing("ORDER BY [at] ASC, [id ]]] ASC").empty());

  auto q = run(source::query_with_budget(connection(), "SELECT [名前] FROM [sales ]]x.y].[Größe ]]表]", QueryMode::Read, 10, 5000));
  ASSERT_TRUE(q) << q.error();
  EXPECT_EQ(q->columns[0].name, "名前");
  EXPECT_EQ(q->rows.size(), 5u);
}

}  // namespace


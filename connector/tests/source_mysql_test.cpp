// The MySQL driver's pure parts: the DSN reader, names and types, cursor timestamps, cells, the
// keyset predicate and the read-mode statement rule.
#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "protocol/json.hpp"
#include "source/engines.hpp"
#include "source/mysql/catalog.hpp"
#include "source/mysql/query.hpp"
#include "source/mysql/read_only.hpp"
#include "source/mysql/readers.hpp"
#include "source/mysql/types.hpp"

namespace my = pellox_connect::source::mysql;
namespace protocol = pellox_channel::protocol;
namespace json = pellox_channel::protocol::json;
using protocol::Cell;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {
// The test server's kind (MariaDB 10.11), and a MySQL 8.0.
const pellox_connect::source::sql::MySqlServer kMariaDb{true, 101106};
const pellox_connect::source::sql::MySqlServer kMySql8{false, 80036};
}  // namespace

TEST(MySqlDriver, IsBuilt) { EXPECT_TRUE(pellox_connect::source::engine_built(pellox_connect::config::Engine::MySql)); }

TEST(MySqlDsn, ReadsEveryPartPercentDecoded) {
  auto d = my::parse_dsn("mysql://us%40er:p%40ss%3Aw%2Frd@db.example:3307/sh%20op?ssl-mode=VERIFY_IDENTITY&ssl-ca=%2Fca.pem&charset=UTF8MB4");
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_EQ(d->host, "db.example");
  EXPECT_EQ(d->port, 3307);
  EXPECT_EQ(d->user, "us@er");
  EXPECT_EQ(d->password, "p@ss:w/rd");
  EXPECT_EQ(d->database, "sh op");
  EXPECT_EQ(d->ssl_mode, my::SslMode::VerifyIdentity);
  EXPECT_EQ(d->ssl_ca, "/ca.pem");

  auto plain = my::parse_dsn("mariadb://root@[::1]");
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ(plain->host, "::1");
  EXPECT_EQ(plain->port, 3306);
  EXPECT_FALSE(plain->password.has_value());
  EXPECT_FALSE(plain->database.has_value());
  EXPECT_FALSE(plain->ssl_mode.has_value());

  auto sock = my::parse_dsn("mysql://u:@/db?socket=%2Frun%2Fmysqld.sock");
  ASSERT_TRUE(sock.has_value()) << sock.error();
  EXPECT_EQ(sock->host, "");
  EXPECT_EQ(sock->password, "");
  EXPECT_EQ(sock->socket, "/run/mysqld.sock");
}

TEST(MySqlDsn, RefusalsNeverQuoteTheSecret) {
  for (const char* bad : {"postgres://u:s3cret@h/db", "mysql://u:s3cret@h:0/db", "mysql://u:s3cret@h:70000/db",
                          "mysql://u:s3cret@h:12ab/db", "mysql://u:s3cret@h/a/b", "mysql://u:s3cret@h/db?sslmode=off",
                          "mysql://u:s3cret@h/db?ssl_mode=required", "mysql://u:s3cret@h/db#x", "u:s3cret@h/db",
                          "mysql://u:s3c ret@h/db"}) {
    auto d = my::parse_dsn(bad);
    ASSERT_FALSE(d.has_value()) << bad;
    EXPECT_THAT(d.error(), ::testing::StartsWith("invalid MySQL DSN: ")) << bad;
    EXPECT_THAT(d.error(), Not(HasSubstr("s3c"))) << bad;
  }
  // The connector reads every value as UTF-8; gbk and the like would also hide quotes from read mode.
  for (const char* charset : {"latin1", "gbk", "big5", "sjis", "utf8", "utf8mb3", ""}) {
    auto d = my::parse_dsn(fmt::format("mysql://u@h/db?charset={}", charset));
    ASSERT_FALSE(d.has_value()) << charset;
    EXPECT_EQ(d.error(), "invalid MySQL DSN: the charset option must be utf8mb4 (every connection is opened as utf8mb4); remove it");
  }
  EXPECT_EQ(my::parse_dsn("mysql://u@h/db?bogus=1").error(),
            "invalid MySQL DSN: unknown option 'bogus' (known: ssl-mode, ssl-ca, ssl-cert, ssl-key, socket, charset)");
  // Masked where the DSN shows it; the same characters in a server's message are that message's.
  EXPECT_EQ(my::mask_dsn_secrets("bad mysql://u:p%40ss@h/db and u:p%40ss@h", "mysql://u:p%40ss@h/db"),
            "bad mysql://u:********@h/db and u:********@h");
  EXPECT_EQ(my::mask_dsn_secrets("ERROR 1049 (42000): Unknown database 'e'", "mysql://u:e@h/e"),
            "ERROR 1049 (42000): Unknown database 'e'");
  EXPECT_EQ(my::mask_dsn_secrets("denied for p@ss", "mysql://u:p%40ss@h/db"), "denied for p@ss");
}

TEST(MySqlTypes, NamesAndKinds) {
  EXPECT_EQ(my::quote_ident("a`b"), "`a``b`");
  EXPECT_EQ(my::quote_ident(""), "``");
  struct Case {
    const char* type;
    const char* land;
    my::KeyKind key;
    my::CursorKind cursor;
  } cases[] = {
      {"int", "BIGINT", my::KeyKind::Integer, my::CursorKind::Integer},
      {"integer", "BIGINT", my::KeyKind::Other, my::CursorKind::Integer},
      {"bigint", "BIGINT", my::KeyKind::Integer, my::CursorKind::Integer},
      {"bit", "BIGINT", my::KeyKind::Other, my::CursorKind::Unsupported},
      {"year", "BIGINT", my::KeyKind::Other, my::CursorKind::Unsupported},
      {"decimal", "DOUBLE", my::KeyKind::Other, my::CursorKind::Unsupported},
      {"DECIMAL", "VARCHAR", my::KeyKind::Other, my::CursorKind::Unsupported},
      {"decimal(10,2)", "VARCHAR", my::KeyKind::Other, my::CursorKind::Unsupported},
      {"date", "DATE", my::KeyKind::DateTime, my::CursorKind::DateTime},
      {"timestamp", "TIMESTAMP", my::KeyKind::DateTime, my::CursorKind::DateTime},
      {"time", "VARCHAR", my::KeyKind::Other, my::CursorKind::Unsupported},
      {"varbinary", "VARCHAR", my::KeyKind::Bytes, my::CursorKind::Unsupported},
      {"json", "VARCHAR", my::KeyKind::Other, my::CursorKind::Unsupported},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(my::land_type(c.type), c.land) << c.type;
    EXPECT_EQ(my::key_kind(c.type), c.key) << c.type;
    EXPECT_EQ(my::cursor_kind(c.type), c.cursor) << c.type;
  }
  EXPECT_EQ(my::result_column("Amount", "DECIMAL"), (protocol::ResultColumn{"Amount", "DECIMAL", "VARCHAR"}));
  EXPECT_EQ(my::select_expr("p", "blob"), "HEX(`p`)");
  EXPECT_EQ(my::select_expr("p", "text"), "`p`");
  EXPECT_EQ(my::select_expr("f", "bit"), "CAST(`f` AS UNSIGNED)");
  EXPECT_EQ(my::keyset_placeholder(my::KeyKind::DateTime, "date"), "CAST(? AS DATE)");
  EXPECT_EQ(my::keyset_placeholder(my::KeyKind::DateTime, "timestamp"), "CAST(? AS DATETIME(6))");
  EXPECT_EQ(my::keyset_placeholder(my::KeyKind::Bytes, "blob"), "UNHEX(?)");
  EXPECT_EQ(my::keyset_placeholder(my::KeyKind::Other, "varchar"), "?");
}

TEST(MySqlTypes, TimestampLiteralsKeepTheZoneApart) {
  struct Case {
    const char* in;
    const char* datetime;
    std::optional<std::string> offset;
  } cases[] = {
      {"2024-05-01T10:20:30.123456789Z", "2024-05-01 10:20:30.123456", "+00:00"},
      {"2024-05-01T10:20:30+02:00", "2024-05-01 10:20:30", "+02:00"},
      {"2024-05-01 10:20:30 -05:00", "2024-05-01 10:20:30", "-05:00"},
      {"2024-05-01T10:20:30+0530", "2024-05-01 10:20:30", "+05:30"},
      {"2024-05-01T10:20:30-3", "2024-05-01 10:20:30", "-03:00"},
      {"2024-05-01", "2024-05-01", std::nullopt},
      {"2024-05-01 10:20:30.5", "2024-05-01 10:20:30.5", std::nullopt},
      {"2024-05-01T10:20:30", "2024-05-01 10:20:30", std::nullopt},
      {"2024-05-01t10:20:30", "2024-05-01t10:20:30", std::nullopt},
      {"2024-05-01T10:20:30.", "2024-05-01 10:20:30.", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = my::timestamp_literal(c.in);
    EXPECT_EQ(t.datetime, c.datetime) << c.in;
    EXPECT_EQ(t.offset, c.offset) << c.in;
  }
}

TEST(MySqlTypes, TextCellsByTheClientsTypeName) {
  struct Case {
    const char* type;
    std::string value;
    Cell cell;
  } cases[] = {
      {"BIGINT UNSIGNED", "18446744073709551615", Cell::text("18446744073709551615")},
      {"INT", "+7", Cell::integer(7)},
      {"INT", "-", Cell::text("-")},
      {"INT", "", Cell::text("")},
      {"YEAR", "2024", Cell::integer(2024)},
      {"BOOLEAN", "2", Cell::text("2")},
      {"BOOLEAN", "1", Cell::boolean(true)},
      {"DOUBLE", "abc", Cell::text("abc")},
      {"DOUBLE", "inf", Cell::text("inf")},
      {"FLOAT", "-1.5e3", Cell::float64(-1500)},
      {"DECIMAL", "12.50", Cell::decimal("12.50")},
      {"DATETIME", "2024-01-02 03:04:05", Cell::timestamp("2024-01-02 03:04:05")},
      {"BLOB", std::string("\x0a\xff", 2), Cell::bytes({0x0a, 0xff})},
      {"BIT", std::string("\x02\x01", 2), Cell::bytes({0x02, 0x01})},
      {"VARCHAR", "caf\xc3", Cell::text("caf\xEF\xBF\xBD")},
      {"TIME", "-838:59:59", Cell::text("-838:59:59")},
      // Spatial values: the server's SRID, then WKB (little or big endian), as WKT.
      {"GEOMETRY", std::string("\0\0\0\0\x01\x01\0\0\0", 9) + std::string("\0\0\0\0\0\0\xf0\x3f", 8) +
                       std::string("\0\0\0\0\0\0\0\x40", 8),
       Cell::text("POINT(1 2)")},
      {"GEOMETRY", std::string("\0\0\0\0\x00\0\0\0\x01", 9) + std::string("\xbf\xf8\0\0\0\0\0\0", 8) +
                       std::string("\x3f\xb9\x99\x99\x99\x99\x99\x9a", 8),
       Cell::text("POINT(-1.5 0.1)")},
      {"GEOMETRY", std::string("\0\0\0\0\x01\x07\0\0\0\0\0\0\0", 13), Cell::text("GEOMETRYCOLLECTION EMPTY")},
      {"GEOMETRY", std::string("\0\0\0\0\x01\x01\0\0\0\0", 10), Cell::bytes({0, 0, 0, 0, 1, 1, 0, 0, 0, 0})},
  };
  for (const auto& c : cases) EXPECT_EQ(my::text_to_cell(c.type, c.value), c.cell) << c.type << " " << c.value;
}

TEST(MySqlTypes, LossyStringReplacesEachInvalidSequence) {
  EXPECT_EQ(my::lossy_string("ok \xc3\xa9"), "ok \xc3\xa9");
  EXPECT_EQ(my::lossy_string("a\xffz"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(my::lossy_string("\xe2\x82"), "\xEF\xBF\xBD");           // a cut sequence: one replacement
  EXPECT_EQ(my::lossy_string("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
  EXPECT_EQ(my::lossy_string("\xf0\x9f\x98\x80"), "\xf0\x9f\x98\x80");
}

TEST(MySqlTypes, JsonCells) {
  auto doc = json::Document::parse(R"({"b": 1, "big": 18446744073709551615, "arr": [1,2], "o": {"k": null}, "s": "x"})");
  ASSERT_TRUE(doc.has_value());
  std::vector<protocol::ResultColumn> cols{{"a", "int", "BIGINT"}, {"b", "int", "BIGINT"}, {"big", "bigint", "BIGINT"},
                                           {"arr", "json", "VARCHAR"}, {"o", "json", "VARCHAR"}, {"s", "text", "VARCHAR"}};
  EXPECT_EQ(my::row_cells(cols, doc->root()),
            (protocol::Row{Cell::null(), Cell::integer(1), Cell::float64(18446744073709551615.0), Cell::text("[1,2]"),
                           Cell::text("{\"k\":null}"), Cell::text("x")}));
}

TEST(MySqlTypes, RowFolds) {
  auto tables = my::tables_from_rows({{"db", "t", std::nullopt}, {"db", "\xff", "0"}, {"db", "u", "42"}});
  ASSERT_EQ(tables.size(), 3u);
  EXPECT_EQ(tables[0].approx_rows, -1);
  EXPECT_EQ(tables[1].name, "\xEF\xBF\xBD");
  EXPECT_EQ(tables[1].approx_rows, 0);
  EXPECT_EQ(tables[2].approx_rows, 42);
  auto cols = my::extract_columns_from_rows({{"a", "int", "YES"}, {"b", "varchar", "NO"}, {"c", "int", "yes"}});
  EXPECT_EQ(std::get<2>(cols[0]), true);
  EXPECT_EQ(std::get<2>(cols[1]), false);
  EXPECT_EQ(std::get<2>(cols[2]), false);
}

TEST(MySqlCatalog, DefaultsAndGeneratedColumnsOfBothServers) {
  EXPECT_EQ(my::mariadb_default("NULL"), std::nullopt);
  EXPECT_EQ(my::mariadb_default("'NULL'"), "NULL");
  EXPECT_EQ(my::mariadb_default("'it''s'"), "it's");
  EXPECT_EQ(my::mariadb_default("'a\\\\b'"), "a\\b");
  EXPECT_EQ(my::mariadb_default("''"), "");
  EXPECT_EQ(my::mariadb_default("current_timestamp()"), "current_timestamp()");
  EXPECT_EQ(my::mariadb_default("1"), "1");
  EXPECT_TRUE(my::extra_is_generated("VIRTUAL GENERATED"));
  EXPECT_TRUE(my::extra_is_generated("STORED GENERATED"));
  EXPECT_FALSE(my::extra_is_generated("DEFAULT_GENERATED"));
  EXPECT_FALSE(my::extra_is_generated("DEFAULT_GENERATED on update CURRENT_TIMESTAMP"));
  EXPECT_FALSE(my::extra_is_generated("auto_increment"));
}

TEST(MySqlReaders, KeysetPredicateIsWrittenOut) {
  EXPECT_EQ(my::keyset_predicate_sql({"`a`", "`b`"}, {"?", "?"}, ">"), "(`a` > ? OR (`a` = ? AND `b` > ?))");
  EXPECT_EQ(my::keyset_predicate_sql({"`a`", "`b`", "`c`"}, {"CAST(? AS DATE)", "?", "UNHEX(?)"}, ">="),
            "(`a` > CAST(? AS DATE) OR (`a` = CAST(? AS DATE) AND `b` > ?) OR (`a` = CAST(? AS DATE) AND `b` = ? AND "
            "`c` >= UNHEX(?)))");

  my::IncrementalPlan p;
  p.schema = "s";
  p.table = "t";
  p.cursor_column = "at";
  p.json_expr = "JSON_OBJECT()";
  p.order_by = "`at` ASC, `k` ASC";
  p.keyset_columns = {{"at", "CAST(? AS DATETIME(6))", my::KeyKind::DateTime, "datetime"},
                      {"k", "?", my::KeyKind::Other, "decimal"}};
  protocol::Cursor c{protocol::Cursor::Keyset{{{"k", protocol::CursorScalar{protocol::CursorScalar::Text{"12345678901234567890123456789004"}}},
                                               {"at", protocol::CursorScalar{protocol::CursorScalar::Timestamp{"2024-05-01T10:20:30.1234567"}}}}}};
  auto q = my::page_query(p, c, false, 10);
  EXPECT_EQ(q.sql,
            "SELECT CAST(JSON_OBJECT() AS CHAR) FROM `s`.`t` WHERE (`at` > CAST(? AS DATETIME(6)) OR (`at` = CAST(? AS "
            "DATETIME(6)) AND `k` > ?)) ORDER BY `at` ASC, `k` ASC LIMIT 10");
  const auto at = my::Param::text("2024-05-01 10:20:30.123456");
  EXPECT_EQ(q.params, (std::vector<my::Param>{at, at, my::Param::decimal("12345678901234567890123456789004")}));

  // A keyset missing one of its columns starts from the table's beginning.
  protocol::Cursor partial{protocol::Cursor::Keyset{{{"at", protocol::CursorScalar{protocol::CursorScalar::Timestamp{"2024-05-01"}}}}}};
  EXPECT_EQ(my::page_query(p, partial, true, 5).sql, "SELECT CAST(JSON_OBJECT() AS CHAR) FROM `s`.`t` ORDER BY `at` ASC, `k` ASC LIMIT 5");

  // Without keyset columns the cursor's variant decides the predicate, not the column's type.
  p.keyset_columns.clear();
  p.order_by = "`at` ASC";
  auto i = my::page_query(p, protocol::Cursor{protocol::Cursor::Integer{7}}, true, 3);
  EXPECT_EQ(i.sql, "SELECT CAST(JSON_OBJECT() AS CHAR) FROM `s`.`t` WHERE `at` >= ? ORDER BY `at` ASC LIMIT 3");
  EXPECT_EQ(i.params, (std::vector<my::Param>{my::Param::integer(7)}));
  auto rv = my::page_query(p, protocol::Cursor{protocol::Cursor::RowVersion{{1, 2}}}, true, 3);
  EXPECT_TRUE(rv.params.empty());
}

TEST(MySqlReaders, CursorFromARow) {
  my::IncrementalPlan p;
  p.cursor_column = "id";
  p.cursor_kind = my::CursorKind::Integer;
  auto row = [](const char* text) { return *json::Document::parse(text); };
  auto doc = row(R"({"id": "12"})");
  EXPECT_EQ(my::next_cursor(p, doc.root(), std::nullopt).error(), "cursor value not an integer: \"12\"");
  doc = row(R"({"other": 1})");
  EXPECT_EQ(*my::next_cursor(p, doc.root(), protocol::Cursor{protocol::Cursor::Integer{3}}), (protocol::Cursor{protocol::Cursor::Integer{3}}));
  p.keyset_columns = {{"id", "?", my::KeyKind::Integer, "int"}, {"k", "UNHEX(?)", my::KeyKind::Bytes, "varbinary"},
                      {"n", "?", my::KeyKind::Other, "decimal"}, {"o", "?", my::KeyKind::Other, "varchar"}};
  doc = row(R"({"id": 4, "k": "0AFF", "n": 12345678901234567890123456789004, "o": null})");
  auto c = my::next_cursor(p, doc.root(), std::nullopt);
  ASSERT_TRUE(c.has_value()) << c.error();
  const auto& keys = std::get<protocol::Cursor::Keyset>((*c)->kind).keys;
  EXPECT_EQ(keys[1].value, (protocol::CursorScalar{protocol::CursorScalar::Text{"0AFF"}}));
  EXPECT_EQ(keys[2].value, (protocol::CursorScalar{protocol::CursorScalar::Text{"12345678901234567890123456789004"}}));
  EXPECT_EQ(keys[3].value, (protocol::CursorScalar{protocol::CursorScalar::Text{"null"}}));
  doc = row(R"({"k": "0AFF"})");
  EXPECT_EQ(my::next_cursor(p, doc.root(), std::nullopt).error(), "keyset column 'id' missing from row");
  // A TIMESTAMP value, read in the reader's UTC session, is an instant; a DATETIME's is not.
  p.keyset_columns.clear();
  p.cursor_column = "at";
  p.cursor_kind = my::CursorKind::DateTime;
  doc = row(R"({"at": "2024-11-03 05:30:00.000000"})");
  for (const auto& [type, text] : {std::pair<std::string, std::string>{"timestamp", "2024-11-03 05:30:00.000000Z"},
                                   {"datetime", "2024-11-03 05:30:00.000000"}}) {
    p.cursor_data_type = type;
    EXPECT_EQ(*my::next_cursor(p, doc.root(), std::nullopt), (protocol::Cursor{protocol::Cursor::Timestamp{text}}));
  }
}

TEST(MySqlQuery, StatementTimeoutSeconds) {
  EXPECT_EQ(my::seconds_text(30000), "30");
  EXPECT_EQ(my::seconds_text(1500), "1.5");
  EXPECT_EQ(my::seconds_text(1001), "1.001");
  EXPECT_EQ(my::seconds_text(60000), "60");
}

TEST(MySqlReadOnly, RefusesWhatEndsOrChangesTheTransaction) {
  for (const char* sql : {
           "COMMIT", "commit work", "SELECT 1; ROLLBACK", "BEGIN", "START TRANSACTION READ WRITE", "SAVEPOINT a",
           "SET autocommit = 1", "SET @@session.autocommit=1", "set SESSION TRANSACTION READ WRITE",
           "SET TRANSACTION READ WRITE", "SET @@tx_read_only = 0", "SET SESSION transaction_read_only = OFF",
           "SET STATEMENT max_statement_time=1 FOR COMMIT", "SET PASSWORD = 'x'", "XA START 'x'",
           "CREATE TABLE t (i int)", "DROP TABLE x", "ALTER TABLE t ADD c int", "TRUNCATE t", "RENAME TABLE a TO b",
           "LOCK TABLES t WRITE", "UNLOCK TABLES", "GRANT ALL ON *.* TO u", "ANALYZE TABLE t", "OPTIMIZE TABLE t",
           "FLUSH TABLES", "LOAD INDEX INTO CACHE t", "BEGIN NOT ATOMIC COMMIT; END", "IF 1 THEN COMMIT; END IF",
           "lbl: LOOP COMMIT; END LOOP lbl", "/*!COMMIT*/", "/*!50000 COMMIT */", "/*M!100100 COMMIT */",
           "SELECT 1 /*! ; COMMIT */", "PREPARE s FROM 'COMMIT'", "PREPARE s FROM 'COM' 'MIT'",
           "PREPARE s FROM @sql", "PREPARE s FROM CONCAT('COM','MIT')", "PREPARE s FROM X'434F4D4D4954'",
           "EXECUTE IMMEDIATE 'SET autocommit=1'", "EXECUTE IMMEDIATE @q",
           "PREPARE s FROM 'PREPARE t FROM ''COMMIT'''",
           // Read with backslash escapes off (NO_BACKSLASH_ESCAPES, which the batch may set itself),
           // the string ends at the backslash and the COMMIT is a statement.
           "SET sql_mode = 'NO_BACKSLASH_ESCAPES'; SELECT '\\'; COMMIT; SELECT '",
           "SELECT \"\\\"; COMMIT; SELECT \"",
           // Settings that change how the server reads the rest of the batch.
           "SET sql_mode = ''", "SET @@session.sql_mode = 'ANSI_QUOTES'", "SET SESSION SQL_MODE := 'ANSI'",
           "SET @x = 1, @@sql_mode = 'ANSI_QUOTES'", "SET STATEMENT sql_mode = '' FOR SELECT 1", "SET NAMES gbk",
           "SET NAMES DEFAULT", "SET NAMES utf8mb4, character_set_client = sjis", "SET CHARACTER SET big5",
           "SET CHARSET cp932", "SET character_set_connection = gb18030", "SET @@local.collation_connection = gbk_bin",
           "CALL p()", "call db.p", "SET STATEMENT max_statement_time = 1 FOR CALL p()",
       }) {
    auto r = my::read_mode_refusal(sql, kMariaDb);
    ASSERT_TRUE(r.has_value()) << sql;
    EXPECT_THAT(*r, HasSubstr("read-mode query refused")) << sql;
  }
  EXPECT_EQ(*my::read_mode_refusal("select 1; Set AutoCommit=0", kMariaDb),
            "read-mode query refused: statement 2 (`SET AUTOCOMMIT`) would end, nest or change the read-only transaction "
            "the batch runs in; send it in write mode");
  EXPECT_EQ(*my::read_mode_refusal("PREPARE s FROM 'SELECT 1; COMMIT'", kMariaDb),
            "read-mode query refused: statement 1 (`PREPARE FROM 'COMMIT'`) would end, nest or change the read-only "
            "transaction the batch runs in; send it in write mode");
}

TEST(MySqlReadOnly, LetsReadsAndLookalikesThrough) {
  for (const char* sql : {
           "SELECT 1", "SELECT 'COMMIT'", "SELECT `commit` FROM t", "SELECT 1 -- COMMIT", "SELECT 1 # COMMIT",
           "SELECT 1 /* COMMIT */", "SELECT * FROM t FOR UPDATE", "SELECT * FROM t LOCK IN SHARE MODE",
           "UPDATE t SET a = 1", "INSERT INTO t VALUES (1)", "SET @x = 1; SELECT @x", "SET NAMES utf8mb4",
           "SHOW TABLES", "EXPLAIN SELECT 1", "ANALYZE SELECT 1", "ANALYZE FORMAT=JSON SELECT 1",
           "PREPARE s FROM 'SELECT 1'; EXECUTE s", "EXECUTE IMMEDIATE 'SELECT ?' USING 1", "WITH a AS (SELECT 1) SELECT * FROM a",
           "SELECT 'it''s; COMMIT'", "DO SLEEP(0)", "SELECT 1 --COMMIT", "SELECT CASE WHEN 1 THEN 2 END",
           "SET @a := 1", "SELECT @a:=1", "SET NAMES 'utf8mb4' COLLATE utf8mb4_bin", "SET CHARACTER SET utf8mb4",
           "SET character_set_client = utf8mb4, @@collation_connection := 'utf8mb4_unicode_ci'",
           "SET @sql_mode = 1, @names = 2",
       }) {
    EXPECT_EQ(my::read_mode_refusal(sql, kMariaDb), std::nullopt) << sql;
  }
}

// A versioned comment is code or a comment as the server it goes to reads it: quotes in a
// skipped one mean nothing, and one the text and version leave open is refused.
TEST(MySqlReadOnly, VersionedCommentsAsTheServerReadsThem) {
  const pellox_connect::source::sql::MySqlServer unknown{};
  const std::string live = " ; COMMIT ; SET SESSION TRANSACTION READ WRITE ; INSERT INTO t VALUES (2) ; -- '";
  struct Case {
    std::string sql;
    pellox_connect::source::sql::MySqlServer server;
    std::optional<std::string> refused;  // the start of the refusal after "read-mode query refused: "
  } cases[] = {
      // Skipped, quote and all: the COMMIT after it is live.
      {"SELECT 1 /*!999999 ' */" + live, kMariaDb, "statement 2 (`COMMIT`)"},
      {"SELECT 1 /*M!999999 ' */" + live, kMariaDb, "statement 2 (`COMMIT`)"},
      {"SELECT 1 /*!12345678 ' */" + live, kMariaDb, "statement 2 (`COMMIT`)"},  // MariaDB: six digits
      {"SELECT 1 /*!101107 ' */" + live, kMariaDb, "statement 2 (`COMMIT`)"},
      {"SELECT 1 /*!50700 ' */" + live, kMariaDb, "statement 2 (`COMMIT`)"},  // MySQL 5.7 and on: skipped
      {"SELECT 1 /*!999999 /* */ ' */" + live, kMariaDb, "statement 2 (`COMMIT`)"},  // one comment inside
      {"SELECT 1 /*!50000 1 /*!999999 ' */ */" + live, kMariaDb, "statement 2 (`COMMIT`)"},
      {"SELECT 1 /*M!100000 ' */" + live, kMySql8, "statement 2 (`COMMIT`)"},  // not MySQL's form
      {"SELECT 1 /*!999999 ' */" + live, kMySql8, "statement 2 (`COMMIT`)"},
      // Code at the server's version or below (or without one).
      {"/*!50000 COMMIT */", kMariaDb, "statement 1 (`COMMIT`)"},
      {"/*M!50700 COMMIT */", kMariaDb, "statement 1 (`COMMIT`)"},
      {"/*!101106 COMMIT */", kMariaDb, "statement 1 (`COMMIT`)"},
      {"/*!80036 COMMIT */", kMySql8, "statement 1 (`COMMIT`)"},
      {"/*!50700 COMMIT */", kMySql8, "statement 1 (`COMMIT`)"},
      {"/*! COMMIT */", unknown, "statement 1 (`COMMIT`)"},
      // Hidden as the server hides them.
      {"SELECT 1 /*!999999 ; COMMIT */", kMariaDb, std::nullopt},
      {"SELECT 1 /*!50700 ; COMMIT */", kMariaDb, std::nullopt},
      {"SELECT 1 /*!999999 /* */ ; COMMIT */", kMariaDb, std::nullopt},
      {"SELECT 1 /*M!100000 ; COMMIT */", kMySql8, std::nullopt},
      {"SELECT 1 /*!80037 ; COMMIT */", kMySql8, std::nullopt},
      {"SELECT 1 /*!50000 + 1 */, 'a /*!50000 */'", kMariaDb, std::nullopt},
      {"SELECT /*!1000009 ' */ ; COMMIT ; -- '", kMariaDb, std::nullopt},  // version 100000, then code
      // Left open by the text and the server's version: refused, saying why.
      {"SELECT 1 /*!99997 ' */ ' ; COMMIT ; -- ", kMariaDb, "statement 1 holds the versioned comment `/*!99997`"},
      {"SELECT 1 /*!800360 ' */ ' ; COMMIT ; -- ", kMySql8, "statement 1 holds the versioned comment `/*!800360`"},
      {"/*!50000 SELECT 1 ; SELECT 2 */* ' */ ; COMMIT ; -- '", kMariaDb,
       "statement 1 holds the versioned comment `/*!50000`"},
      {"SELECT 1 /*!50000 ' */ ' ; COMMIT ; -- ", unknown, "statement 1 holds the versioned comment `/*!50000`"},
      {"SELECT 1; /*M!1 */", unknown, "statement 2 holds the versioned comment `/*M!1`"},
      {"PREPARE s FROM 'SELECT 1 /*!99997 x */'", kMariaDb, "statement 1 (`PREPARE FROM of a text that cannot"},
  };
  for (const auto& c : cases) {
    auto r = my::read_mode_refusal(c.sql, c.server);
    if (!c.refused) {
      EXPECT_EQ(r, std::nullopt) << c.sql;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.sql;
    EXPECT_THAT(*r, ::testing::StartsWith("read-mode query refused: " + *c.refused)) << c.sql;
  }
  EXPECT_EQ(*my::read_mode_refusal("SELECT 1 /*!99997 x */", kMariaDb),
            "read-mode query refused: statement 1 holds the versioned comment `/*!99997`, which this check cannot read "
            "as the server will (MariaDB runs it as code on a Galera node and skips it elsewhere); send it in write "
            "mode, or without the comment");
}

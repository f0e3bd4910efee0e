// The PostgreSQL driver's pure parts: land types, cursor kinds, quoting, cells, page statements,
// cursor derivation and the planning steps that need no server.
#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "source/postgres/catalog.hpp"
#include "source/postgres/connection.hpp"
#include "source/postgres/planning.hpp"
#include "source/postgres/query.hpp"
#include "source/postgres/readers.hpp"
#include "source/postgres/types.hpp"

namespace pg = pellox_connect::source::postgres;
namespace protocol = pellox_channel::protocol;
using protocol::Cell;
using protocol::Cursor;
using protocol::CursorKey;
using protocol::CursorScalar;

namespace {

// A row text and its reading; the reading refers to the text, so neither moves.
class ParsedRow {
 public:
  explicit ParsedRow(std::string text) : text_(std::move(text)) {
    if (auto s = row_.parse(text_); !s) ADD_FAILURE() << text_ << ": " << s.error();
  }
  ParsedRow(const ParsedRow&) = delete;
  ParsedRow& operator=(const ParsedRow&) = delete;
  const pg::RowJson& root() const { return row_; }

 private:
  std::string text_;
  pg::RowJson row_;
};

ParsedRow parse(std::string text) { return ParsedRow(std::move(text)); }

Cell cell_of(std::string text) {
  ParsedRow d("{\"v\": " + text + "}");
  auto v = d.root().find("v");
  if (!v) return Cell::text("<no value>");
  return pg::json_to_cell(*v);
}

}  // namespace

TEST(PostgresTypes, LandTypesMatchOnlyTheCatalogueLongFormsCaseInsensitively) {
  struct Case {
    const char* data_type;
    const char* land;
  } cases[] = {
      {"INTEGER", "BIGINT"},
      {"smallint", "BIGINT"},
      {"bigserial", "BIGINT"},
      {"boolean", "BOOLEAN"},
      {"numeric", "DOUBLE"},
      {"double precision", "DOUBLE"},
      {"real", "DOUBLE"},
      {"date", "DATE"},
      {"time without time zone", "TIME"},
      {"time with time zone", "VARCHAR"},
      {"timestamp with time zone", "TIMESTAMPTZ"},
      {"Timestamp Without Time Zone", "TIMESTAMP"},
      {"uuid", "UUID"},
      {"int4", "VARCHAR"},
      {"timestamptz", "VARCHAR"},
      {"USER-DEFINED", "VARCHAR"},
      {"", "VARCHAR"},
  };
  for (const auto& c : cases) {
    auto col = pg::result_column("c", c.data_type);
    EXPECT_EQ(col.land_type, c.land) << c.data_type;
    EXPECT_EQ(col.source_type, c.data_type);
    EXPECT_EQ(col.name, "c");
  }
}

TEST(PostgresTypes, CursorKinds) {
  EXPECT_EQ(pg::cursor_kind("INT8"), pg::CursorKind::Integer);
  EXPECT_EQ(pg::cursor_kind("smallserial"), pg::CursorKind::Integer);
  EXPECT_EQ(pg::cursor_kind("integer"), pg::CursorKind::Integer);
  EXPECT_EQ(pg::cursor_kind("date"), pg::CursorKind::Timestamp);
  EXPECT_EQ(pg::cursor_kind("timestamptz"), pg::CursorKind::Timestamp);
  EXPECT_EQ(pg::cursor_kind("timestamp(6) with time zone"), pg::CursorKind::Timestamp);
  EXPECT_EQ(pg::cursor_kind("TIMESTAMP WITHOUT TIME ZONE"), pg::CursorKind::Timestamp);
  EXPECT_EQ(pg::cursor_kind("time without time zone"), pg::CursorKind::Other);
  EXPECT_EQ(pg::cursor_kind("numeric"), pg::CursorKind::Other);
  EXPECT_EQ(pg::cursor_kind("uuid"), pg::CursorKind::Other);
  // Keyset kinds come from exact internal names only.
  EXPECT_EQ(pg::keyset_kind("int4"), pg::CursorKind::Integer);
  EXPECT_EQ(pg::keyset_kind("timestamptz"), pg::CursorKind::Timestamp);
  EXPECT_EQ(pg::keyset_kind("INT4"), pg::CursorKind::Other);
  EXPECT_EQ(pg::keyset_kind("numeric"), pg::CursorKind::Other);
}

TEST(PostgresTypes, QuoteIdentDoublesQuotesOnly) {
  EXPECT_EQ(pg::quote_ident("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(pg::quote_ident("a\"b").size(), 6u);
  EXPECT_EQ(pg::quote_ident(""), "\"\"");
  EXPECT_EQ(pg::quote_ident("Mixed.Case; x"), "\"Mixed.Case; x\"");
  pg::KeysetColumn k{"id", "Odd\"Key", pg::CursorKind::Other, "my schema"};
  EXPECT_EQ(pg::keyset_cast_type(k), "\"my schema\".\"Odd\"\"Key\"");
}

TEST(PostgresTypes, JsonToCell) {
  EXPECT_EQ(cell_of("18446744073709551615"), Cell::float64(18446744073709551616.0));
  EXPECT_EQ(cell_of("9223372036854775807"), Cell::integer(std::numeric_limits<int64_t>::max()));
  EXPECT_EQ(cell_of("9223372036854775808"), Cell::float64(9223372036854775808.0));
  EXPECT_EQ(cell_of("-5"), Cell::integer(-5));
  EXPECT_EQ(cell_of("-9223372036854775809"), Cell::float64(-9223372036854775809.0));
  EXPECT_EQ(cell_of("1.0"), Cell::float64(1.0));
  EXPECT_EQ(cell_of("1e3"), Cell::float64(1000.0));
  EXPECT_EQ(cell_of("[1, 2]"), Cell::text("[1,2]"));
  EXPECT_EQ(cell_of("{\"b\": 1, \"a\": [true, null]}"), Cell::text("{\"b\":1,\"a\":[true,null]}"));
  EXPECT_EQ(cell_of("\"x\\ny\""), Cell::text("x\ny"));
  EXPECT_EQ(cell_of("null"), Cell::null());
  EXPECT_EQ(cell_of("false"), Cell::boolean(false));
  EXPECT_EQ(cell_of("-0"), Cell::float64(-0.0));
  EXPECT_EQ(cell_of("1.7976931348623157e308"), Cell::float64(1.7976931348623157e308));
  // Past the range of a double, either way: the exact text, as a decimal.
  const std::string huge = "1" + std::string(400, '0');
  const std::string tiny = "0." + std::string(399, '0') + "1";
  for (const std::string& text : {huge, "-" + huge, tiny, std::string("1e400"), std::string("-2.5E+999")}) {
    EXPECT_EQ(cell_of(text), Cell::decimal(text)) << text;
  }
  EXPECT_EQ(cell_of("[ 1e400 , \"a  b\" ]"), Cell::text("[1e400,\"a  b\"]"));
}

// A row of a spent batch is filled again cell by cell: whatever a cell held before, it ends as
// the fresh cell, and a text cell lets go of a buffer far larger than its new text.
TEST(PostgresTypes, CellsWrittenOverOthersAreTheFreshCells) {
  const std::vector<Cell> before = {Cell::null(), Cell::boolean(true), Cell::integer(7), Cell::float64(2.5),
                                    Cell::decimal("1e400"), Cell::text("a text longer than fits in place"),
                                    Cell::text(std::string(1 << 20, 'x')), Cell::timestamp("2024-01-01T00:00:00"),
                                    Cell::bytes({1, 2})};
  for (const char* text : {"null", "false", "42", "1.5", "1e400", "\"short\"", "\"a text well past the size kept in place\"",
                           "[1, {\"a\": 2}]", "\"\""}) {
    ParsedRow d(std::string("{\"v\": ") + text + "}");
    auto v = d.root().find("v");
    ASSERT_TRUE(v) << text;
    for (const auto& old : before) {
      Cell c = old;
      pg::assign_cell(c, *v);
      EXPECT_EQ(c, pg::json_to_cell(*v)) << text << " over " << protocol::fmt_cell(old);
      if (auto* s = std::get_if<std::string>(&c.value)) {
        EXPECT_LT(s->capacity(), 4096u) << text;
      }
    }
  }
}

TEST(PostgresRows, NestingOfAnyDepthIsKeptAsText) {
  for (std::size_t depth : {127u, 128u, 130u, 100000u}) {
    const std::string nested = std::string(depth, '[') + "1" + std::string(depth, ']');
    EXPECT_EQ(cell_of(nested), Cell::text(nested)) << depth;
    const std::string objects = [&] {
      std::string out;
      for (std::size_t i = 0; i < depth; ++i) out += "{\"k\": ";
      out += "null";
      out += std::string(depth, '}');
      return out;
    }();
    EXPECT_EQ(std::get<std::string>(cell_of(objects).value).size(), objects.size() - depth) << depth;
  }
}

TEST(PostgresRows, ReadingRowTexts) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  } cases[] = {
      {R"({"a": 1, "b": [1, {"c": "]"}], "c": "x\"y"})", ""},
      {" {} \n", ""},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1]", "row json was not an object"},
      {"\"s\"", "row json was not an object"},
      {"[1", "EOF while parsing a value at line 1 column 2"},
      {R"({"a": 1} x)", "trailing characters at line 1 column 10"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a": [1,]})", "expected value at line 1 column 10"},
      {R"({"a": [1 2]})", "expected `,` or `]` at line 1 column 10"},
      {R"({"a": {"b" 1}})", "expected `:` at line 1 column 12"},
      {R"({"a": {1: 2}})", "key must be a string at line 1 column 8"},
      {R"({"a": 01})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a": -})", "invalid number at line 1 column 8"},
      {R"({"a": tru})", "expected value at line 1 column 7"},
      {R"({"a": "\q"})", "invalid escape at line 1 column 10"},
      {"{\"a\": \"\x01\"}", "control character while parsing a string at line 1 column 8"},
      {R"({"a": "open)", "EOF while parsing a string at line 1 column 11"},
      {R"({"a": 1,)", "EOF while parsing an object at line 1 column 8"},
  };
  for (const auto& c : cases) {
    pg::RowJson row;
    auto r = row.parse(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
  // Keys and strings are unescaped; the first member of a name wins; values keep their text.
  auto d = parse(R"({"a\"b": "\u00e9\ud83d\ude00\n", "k": 1, "k": 2, "n": 12345678901234567890123, "o": {"x": [ ]}})");
  auto quoted = d.root().find("a\"b");
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->string, "\xc3\xa9\xf0\x9f\x98\x80\n");
  EXPECT_EQ(d.root().find("k")->text, "1");
  EXPECT_EQ(d.root().find("n")->text, "12345678901234567890123");
  EXPECT_EQ(d.root().find("o")->compact(), "{\"x\":[]}");
  EXPECT_FALSE(d.root().find("K"));
}

TEST(PostgresTypes, RowCellsFollowTheColumnsAndFillMissingWithNull) {
  std::vector<protocol::ResultColumn> cols{pg::result_column("a", "integer"), pg::result_column("b", "integer"),
                                           pg::result_column("B", "text")};
  auto d = parse(R"({"b": 2, "extra": 1, "B": "upper"})");
  auto row = pg::row_cells(cols, d.root());
  ASSERT_EQ(row.size(), 3u);
  EXPECT_EQ(row[0], Cell::null());
  EXPECT_EQ(row[1], Cell::integer(2));
  EXPECT_EQ(row[2], Cell::text("upper"));
}

TEST(PostgresTypes, TextToCell) {
  struct Case {
    const char* type;
    const char* text;
    Cell expected;
  } cases[] = {
      {"INT4", "+42", Cell::integer(42)},
      {"INT8", "-9223372036854775808", Cell::integer(std::numeric_limits<int64_t>::min())},
      {"INT8", "9223372036854775808", Cell::text("9223372036854775808")},
      {"INT2", "-", Cell::text("-")},
      {"INT4", "+-1", Cell::text("+-1")},
      {"INT4", " 1", Cell::text(" 1")},
      {"OID", "12345", Cell::integer(12345)},
      {"BOOL", "t", Cell::boolean(true)},
      {"BOOL", "f", Cell::boolean(false)},
      {"BOOL", "true", Cell::text("true")},
      {"FLOAT8", "1.5", Cell::float64(1.5)},
      {"FLOAT4", "-Infinity", Cell::float64(-std::numeric_limits<double>::infinity())},
      {"FLOAT8", "+inf", Cell::float64(std::numeric_limits<double>::infinity())},
      {"FLOAT8", "1e400", Cell::float64(std::numeric_limits<double>::infinity())},
      {"FLOAT8", "abc", Cell::text("abc")},
      {"FLOAT8", "0x10", Cell::text("0x10")},
      {"NUMERIC", "12.50", Cell::decimal("12.50")},
      {"DATE", "2024-01-02", Cell::timestamp("2024-01-02")},
      {"TIMESTAMPTZ", "2024-01-02 03:04:05+00", Cell::timestamp("2024-01-02 03:04:05+00")},
      {"TIME", "03:04:05", Cell::text("03:04:05")},
      {"int4", "1", Cell::text("1")},
  };
  for (const auto& c : cases) EXPECT_EQ(pg::text_to_cell(c.type, c.text), c.expected) << c.type << " " << c.text;
  auto nan = pg::text_to_cell("FLOAT8", "NaN");
  ASSERT_EQ(nan.type(), protocol::CellType::Float);
  EXPECT_TRUE(std::isnan(std::get<double>(nan.value)));
}

TEST(PostgresTypes, QueryColumnsLowerCaseTheClientTypeName) {
  auto c = pg::query_column("n", pg::builtin_type_name(23));
  EXPECT_EQ(c.source_type, "int4");
  EXPECT_FALSE(c.land_type.has_value());
  EXPECT_EQ(pg::builtin_type_name(1184), "TIMESTAMPTZ");
  EXPECT_EQ(pg::builtin_type_name(999999), "");
}

TEST(PostgresConnect, PasswordsAreMaskedInDsnErrors) {
  EXPECT_EQ(pg::mask_dsn_secrets("missing \"=\" after \"mysql://user:s3cret@host/db\" in connection info string",
                                 "mysql://user:s3cret@host/db"),
            "missing \"=\" after \"mysql://user:********@host/db\" in connection info string");
  EXPECT_EQ(pg::mask_dsn_secrets("invalid percent-encoded token: \"s3%zz\"", "postgres://u:s3%zz@h/db"),
            "invalid percent-encoded token: \"********\"");
  EXPECT_EQ(pg::mask_dsn_secrets("x p%40ss p@ss y", "postgres://u:p%40ss@h/db"), "x ******** ******** y");
  EXPECT_EQ(pg::mask_dsn_secrets("missing \"=\" after \"passwordz\"", "host=x password = 'hush' passwordz"),
            "missing \"=\" after \"passwordz\"");
  EXPECT_EQ(pg::mask_dsn_secrets("bad hush", "host=x password = 'hush' bogus"), "bad ********");
  EXPECT_EQ(pg::mask_dsn_secrets("unchanged", "postgres://u@h/db"), "unchanged");
}

// What libpq gathers for a connection the server ended, as seen on a terminated snapshot.
TEST(PostgresConnect, AnOpenConnectionsErrorIsOneLine) {
  const std::string closed =
      "server closed the connection unexpectedly\n\tThis probably means the server terminated abnormally\n\tbefore or "
      "while processing the request.\n";
  std::string six;
  for (int i = 0; i < 6; ++i) six += closed;
  struct Case {
    std::string text;
    std::string line;
  } cases[] = {
      {six + "invalid socket\n", "server closed the connection unexpectedly"},
      {closed + "connection not open\nconnection not open\ninvalid socket", "server closed the connection unexpectedly"},
      {"FATAL:  terminating connection due to administrator command\n" + closed,
       "FATAL: terminating connection due to administrator command"},
      {"could not receive data from server: Connection reset by peer\n", "could not receive data from server: Connection reset by peer"},
      {"", "connection to the server failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(pg::last_error_line(c.text), c.line) << c.text;
}

TEST(PostgresRows, TextArrayLiterals) {
  using V = std::vector<std::optional<std::string>>;
  EXPECT_EQ(pg::parse_text_array("{}"), V{});
  EXPECT_EQ(pg::parse_text_array("{a,b}"), (V{"a", "b"}));
  EXPECT_EQ(pg::parse_text_array(R"({"a b","x\"y","c,d",NULL,"NULL"})"),
            (V{"a b", "x\"y", "c,d", std::nullopt, "NULL"}));
  EXPECT_FALSE(pg::parse_text_array("{a").has_value());
  EXPECT_FALSE(pg::parse_text_array("{{1},{2}}").has_value());
}

TEST(PostgresCatalogue, ReltuplesTruncateAndSaturate) {
  EXPECT_EQ(pg::approx_rows_from_reltuples(1234.7f), 1234);
  EXPECT_EQ(pg::approx_rows_from_reltuples(-1.0f), -1);
  EXPECT_EQ(pg::approx_rows_from_reltuples(std::nanf("")), 0);
  EXPECT_EQ(pg::approx_rows_from_reltuples(1e30f), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(pg::approx_rows_from_reltuples(-1e30f), std::numeric_limits<int64_t>::min());
}

TEST(PostgresCatalogue, ForeignKeyActions) {
  EXPECT_EQ(pg::foreign_key_action("a"), "NO ACTION");
  EXPECT_EQ(pg::foreign_key_action("r"), "RESTRICT");
  EXPECT_EQ(pg::foreign_key_action("c"), "CASCADE");
  EXPECT_EQ(pg::foreign_key_action("n"), "SET NULL");
  EXPECT_EQ(pg::foreign_key_action("d"), "SET DEFAULT");
  EXPECT_EQ(pg::foreign_key_action("x"), std::nullopt);
  EXPECT_EQ(pg::foreign_key_action("aa"), std::nullopt);
  EXPECT_EQ(pg::foreign_key_action(""), std::nullopt);
}

TEST(PostgresCatalogue, ColumnsFromRows) {
  std::vector<pg::ColumnRow> rows{
      {"id", "integer", "NO", "nextval('t_id_seq'::regclass)", std::nullopt, 32, 0, "NO", "NEVER"},
      {"ident", "bigint", "NO", std::nullopt, std::nullopt, 64, 0, "YES", "NEVER"},
      {"total", "numeric", "YES", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "NO", "ALWAYS"},
      {"label", "character varying", "YES", "'x'::character varying", 40, std::nullopt, std::nullopt, "NO", "NEVER"},
      {"at", "timestamp with time zone", "YES", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "NO", "NEVER"},
  };
  auto cols = pg::columns_from_rows(rows, {{"id", 1}, {"ident", 2}}, {"id"}, {{"label", "a label"}});
  ASSERT_EQ(cols.size(), 5u);
  EXPECT_EQ(cols[0].pk_position, 1u);
  EXPECT_EQ(cols[0].unique, true);
  EXPECT_EQ(cols[0].identity, true);
  EXPECT_TRUE(cols[0].cursor_candidate);
  EXPECT_EQ(cols[0].numeric_precision, 32);
  EXPECT_EQ(cols[1].pk_position, 2u);
  EXPECT_EQ(cols[1].unique, false);
  EXPECT_EQ(cols[1].identity, true);
  EXPECT_EQ(cols[2].generated, true);
  EXPECT_EQ(cols[2].identity, false);
  EXPECT_FALSE(cols[2].cursor_candidate);
  EXPECT_FALSE(cols[2].numeric_precision.has_value());
  EXPECT_EQ(cols[3].max_length, 40);
  EXPECT_EQ(cols[3].comment, "a label");
  EXPECT_EQ(cols[3].default_value, "'x'::character varying");
  EXPECT_FALSE(cols[3].pk_position.has_value());
  EXPECT_TRUE(cols[4].cursor_candidate);
  EXPECT_TRUE(cols[4].nullable);
  EXPECT_FALSE(cols[4].comment.has_value());
}

// ---------------------------------------------------------------------------------------------
// Page statements

namespace {

pg::IncrementalPlan keyset_plan() {
  pg::IncrementalPlan p;
  p.schema = "s";
  p.table = "t";
  p.cursor_column = "updated_at";
  p.batch_columns = {pg::result_column("updated_at", "timestamp with time zone"), pg::result_column("id", "integer")};
  p.select_list = "\"updated_at\", \"id\"";
  p.order_by = "\"updated_at\" ASC, \"id\" ASC";
  p.keyset_columns = {{"updated_at", "timestamptz", pg::CursorKind::Timestamp},
                      {"id", "int4", pg::CursorKind::Integer}};
  p.cursor_kind = pg::CursorKind::Timestamp;
  return p;
}

pg::IncrementalPlan single_plan(pg::CursorKind kind) {
  pg::IncrementalPlan p;
  p.schema = "s";
  p.table = "t";
  p.cursor_column = "c";
  p.batch_columns = {pg::result_column("c", "bigint")};
  p.select_list = "\"c\"";
  p.order_by = "\"c\" ASC";
  p.cursor_kind = kind;
  return p;
}

Cursor keyset(std::vector<CursorKey> keys) { return Cursor{Cursor::Keyset{std::move(keys)}}; }
CursorKey key(std::string column, CursorScalar value) { return CursorKey{std::move(column), std::move(value)}; }
CursorScalar s_int(int64_t v) { return CursorScalar{CursorScalar::Integer{v}}; }
CursorScalar s_ts(std::string v) { return CursorScalar{CursorScalar::Timestamp{std::move(v)}}; }
CursorScalar s_text(std::string v) { return CursorScalar{CursorScalar::Text{std::move(v)}}; }
CursorScalar s_bytes(std::vector<uint8_t> v) { return CursorScalar{CursorScalar::Bytes{std::move(v)}}; }

std::string text_param(const pg::Param& p) { return std::get<std::string>(p.value); }

// The timestamp goes through to_jsonb, the integer by itself.
const std::vector<pg::ColumnForm> kForms = {pg::ColumnForm::Json, pg::ColumnForm::Integer};
constexpr const char* kHead =
    "SELECT to_jsonb(sub.\"updated_at\")::text, sub.\"id\" FROM (SELECT \"updated_at\", \"id\" FROM \"s\".\"t\"";

}  // namespace

TEST(PostgresPages, KeysetPredicateCastsEachParameterToItsQuotedQualifiedType) {
  auto q = pg::page_query(keyset_plan(), kForms, keyset({key("id", s_int(-7)), key("updated_at", s_ts("2024-01-01T00:00:00+00:00"))}),
                          true, 500);
  EXPECT_EQ(q.sql, std::string(kHead) +
                       " WHERE (\"updated_at\", \"id\") >= ($1::\"pg_catalog\".\"timestamptz\", $2::\"pg_catalog\".\"int4\")"
                       " ORDER BY \"updated_at\" ASC, \"id\" ASC LIMIT 500) sub");
  ASSERT_EQ(q.params.size(), 2u);
  EXPECT_EQ(text_param(q.params[0]), "2024-01-01T00:00:00+00:00");
  EXPECT_EQ(text_param(q.params[1]), "-7");
  auto later = pg::page_query(keyset_plan(), kForms, keyset({key("updated_at", s_ts("x")), key("id", s_int(1))}), false, 5);
  EXPECT_NE(later.sql.find(") > ($1"), std::string::npos);
}

TEST(PostgresPages, IncompleteKeysetOrNoneReadsFromTheStart) {
  const std::string none = std::string(kHead) + " ORDER BY \"updated_at\" ASC, \"id\" ASC LIMIT 3) sub";
  EXPECT_EQ(pg::page_query(keyset_plan(), kForms, keyset({key("updated_at", s_ts("x"))}), true, 3).sql, none);
  EXPECT_EQ(pg::page_query(keyset_plan(), kForms, keyset({}), true, 3).sql, none);
  EXPECT_EQ(pg::page_query(keyset_plan(), kForms, std::nullopt, true, 3).sql, none);
  EXPECT_EQ(pg::page_query(keyset_plan(), kForms, Cursor{Cursor::RowVersion{{1, 2}}}, true, 3).sql, none);
  EXPECT_TRUE(pg::page_query(keyset_plan(), kForms, std::nullopt, true, 3).params.empty());
}

TEST(PostgresPages, KeysetKeysAsText) {
  auto plan = keyset_plan();
  plan.keyset_columns = {{"b", "bytea", pg::CursorKind::Other}, {"n", "numeric", pg::CursorKind::Other}};
  auto q = pg::page_query(plan, kForms, keyset({key("b", s_bytes({0x0a, 0xff})), key("n", s_text("12345678901234567890.000001")),
                                        key("b", s_bytes({0x01}))}),
                          true, 1);
  ASSERT_EQ(q.params.size(), 2u);
  EXPECT_EQ(text_param(q.params[0]), "\\x0aff");  // the first key of a name counts
  EXPECT_EQ(text_param(q.params[1]), "12345678901234567890.000001");
}

TEST(PostgresPages, SingleColumnPredicates) {
  auto ts = pg::page_query(single_plan(pg::CursorKind::Timestamp), kForms, Cursor{Cursor::Timestamp{"2024-01-01"}}, true, 0);
  EXPECT_NE(ts.sql.find(" FROM \"s\".\"t\" WHERE \"c\" >= $1::timestamptz ORDER BY \"c\" ASC LIMIT 0) sub"), std::string::npos);
  EXPECT_EQ(text_param(ts.params[0]), "2024-01-01");

  // A timestamp without time zone is compared as its own type, whatever the cursor's scalar.
  auto wall = single_plan(pg::CursorKind::Timestamp);
  wall.cursor_udt_name = "timestamp";
  auto wall_sql = [&](const Cursor& c, bool first) { return pg::page_query(wall, kForms, c, first, 2).sql; };
  EXPECT_THAT(wall_sql(Cursor{Cursor::Timestamp{"2024-03-10T02:30:00"}}, false),
              ::testing::HasSubstr(" WHERE \"c\" > $1::timestamp ORDER BY"));
  EXPECT_THAT(wall_sql(keyset({key("c", s_ts("2024-03-10T02:30:00"))}), true),
              ::testing::HasSubstr(" WHERE \"c\" >= $1::timestamp ORDER BY"));
  wall.cursor_udt_name = "date";
  EXPECT_THAT(wall_sql(Cursor{Cursor::Timestamp{"2024-03-10"}}, true),
              ::testing::HasSubstr(" WHERE \"c\" >= $1::timestamptz ORDER BY"));

  auto in = pg::page_query(single_plan(pg::CursorKind::Integer), kForms, Cursor{Cursor::Integer{41}}, false, 9);
  EXPECT_NE(in.sql.find(" WHERE \"c\" > $1 ORDER BY"), std::string::npos);
  EXPECT_EQ(std::get<int64_t>(in.params[0].value), 41);

  // An integer cursor given to a keyset reader uses the cursor column alone.
  auto mixed = pg::page_query(keyset_plan(), kForms, Cursor{Cursor::Integer{3}}, true, 9);
  EXPECT_NE(mixed.sql.find(" WHERE \"updated_at\" >= $1 ORDER BY"), std::string::npos);

  // A keyset cursor given to a single-column reader: the key named like the cursor column.
  auto plan = single_plan(pg::CursorKind::Integer);
  auto by_key = pg::page_query(plan, kForms, keyset({key("other", s_int(1)), key("c", s_int(5))}), true, 9);
  EXPECT_NE(by_key.sql.find(" WHERE \"c\" >= $1 ORDER BY"), std::string::npos);
  EXPECT_EQ(std::get<int64_t>(by_key.params[0].value), 5);
  auto by_ts = pg::page_query(plan, kForms, keyset({key("c", s_ts("t"))}), true, 9);
  EXPECT_NE(by_ts.sql.find(" WHERE \"c\" >= $1::timestamptz ORDER BY"), std::string::npos);
  auto by_text = pg::page_query(plan, kForms, keyset({key("c", s_text("7"))}), true, 9);
  EXPECT_NE(by_text.sql.find(" WHERE \"c\" >= $1 ORDER BY"), std::string::npos);
  EXPECT_EQ(text_param(by_text.params[0]), "7");
  EXPECT_EQ(pg::page_query(plan, kForms, keyset({key("c", s_bytes({1}))}), true, 9).sql.find("WHERE"), std::string::npos);
  EXPECT_EQ(pg::page_query(plan, kForms, keyset({key("x", s_int(1))}), true, 9).sql.find("WHERE"), std::string::npos);
}

TEST(PostgresPages, NextCursorFromKeysetRows) {
  auto plan = keyset_plan();
  plan.keyset_columns.push_back({"n", "numeric", pg::CursorKind::Other});
  auto row = parse(R"({"updated_at": "2024-01-01T00:00:00+00:00", "id": 7, "n": 12345678901234567890.10})");
  auto c = pg::next_cursor(plan, row.root(), std::nullopt);
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(*c, keyset({key("updated_at", s_ts("2024-01-01T00:00:00+00:00")), key("id", s_int(7)),
                        key("n", s_text("12345678901234567890.10"))}));

  struct Bad {
    const char* row;
    const char* error;
  } bad[] = {
      {R"({"id": 7, "n": 1})", "keyset column 'updated_at' missing from row"},
      {R"({"updated_at": 5, "id": 7, "n": 1})", "keyset timestamp value not a string: 5"},
      {R"({"updated_at": "t", "id": 1.5, "n": 1})", "keyset integer value not an integer: 1.5"},
      {R"({"updated_at": "t", "id": 9223372036854775808, "n": 1})",
       "keyset integer value not an integer: 9223372036854775808"},
      {R"({"updated_at": "t", "id": "7", "n": 1})", "keyset integer value not an integer: \"7\""},
  };
  for (const auto& b : bad) {
    auto d = parse(b.row);
    auto r = pg::next_cursor(plan, d.root(), std::nullopt);
    ASSERT_FALSE(r.has_value()) << b.row;
    EXPECT_EQ(r.error(), b.error);
  }

  // Other-kind keys: every JSON value has a text.
  pg::IncrementalPlan other = keyset_plan();
  other.keyset_columns = {{"v", "whatever", pg::CursorKind::Other}};
  for (auto [text, expected] : std::vector<std::pair<std::string, std::string>>{
           {"null", "null"}, {"true", "true"}, {"\"s\"", "s"}, {"[1, {\"a\": 2}]", "[1,{\"a\":2}]"},
           {"1.50E+3", "1.50E+3"}}) {
    auto d = parse("{\"v\": " + text + "}");
    auto r = pg::next_cursor(other, d.root(), std::nullopt);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, keyset({key("v", s_text(expected))})) << text;
  }
}

TEST(PostgresPages, NextCursorFromSingleColumnRows) {
  auto ints = single_plan(pg::CursorKind::Integer);
  auto d = parse(R"({"c": 9})");
  EXPECT_EQ(*pg::next_cursor(ints, d.root(), std::nullopt), Cursor{Cursor::Integer{9}});
  auto missing = parse(R"({"x": 1})");
  Cursor previous{Cursor::Integer{3}};
  EXPECT_EQ(*pg::next_cursor(ints, missing.root(), previous), previous);
  EXPECT_EQ(*pg::next_cursor(ints, missing.root(), std::nullopt), std::nullopt);
  auto frac = parse(R"({"c": 1.5})");
  EXPECT_EQ(pg::next_cursor(ints, frac.root(), std::nullopt).error(), "cursor value not an integer: 1.5");

  auto ts = single_plan(pg::CursorKind::Timestamp);
  auto null_ts = parse(R"({"c": null})");
  EXPECT_EQ(pg::next_cursor(ts, null_ts.root(), std::nullopt).error(), "cursor value not a timestamp string: null");
  auto good = parse(R"({"c": "2024-01-01T00:00:00"})");
  EXPECT_EQ(*pg::next_cursor(ts, good.root(), std::nullopt), Cursor{Cursor::Timestamp{"2024-01-01T00:00:00"}});
}

// ---------------------------------------------------------------------------------------------
// Planning steps

namespace {

std::vector<pg::ExtractColumn> catalogue() {
  return {
      {"tenant", "integer", "int4", false},
      {"id", "bigint", "int8", false},
      {"name", "text", "text", true},
      {"updated_at", "timestamp with time zone", "timestamptz", false},
      {"maybe", "timestamp without time zone", "timestamp", true},
      {"amount", "numeric", "numeric", false},
  };
}

protocol::SourceFields source(std::optional<std::string> cursor, std::optional<std::vector<std::string>> columns) {
  protocol::SourceFields s;
  s.connection_ref = "pg1";
  s.schema = "s";
  s.table = "t";
  s.cursor_column = std::move(cursor);
  s.columns = std::move(columns);
  return s;
}

}  // namespace

TEST(PostgresPlanning, CursorChecksInOrder) {
  auto cat = catalogue();
  EXPECT_EQ(pg::check_cursor_column(source("", std::nullopt), cat).error(), "cursor column '' not found on s.t");
  EXPECT_EQ(pg::check_cursor_column(source("ID", std::nullopt), cat).error(), "cursor column 'ID' not found on s.t");
  EXPECT_EQ(pg::check_cursor_column(source("maybe", std::nullopt), cat).error(), pg::nullable_cursor_message("maybe", "s", "t"));
  // Nullability is reported before the type.
  EXPECT_EQ(pg::check_cursor_column(source("name", std::nullopt), cat).error(), pg::nullable_cursor_message("name", "s", "t"));
  EXPECT_EQ(pg::check_cursor_column(source("amount", std::nullopt), cat).error(),
            "unsupported cursor column type 'numeric' (need an integer or timestamp/date)");
  EXPECT_EQ((*pg::check_cursor_column(source("id", std::nullopt), cat))->name, "id");
  EXPECT_EQ(pg::nullable_cursor_message("c", "s", "t"),
            "cursor column 'c' on s.t is nullable; rows where it is NULL cannot be ordered by an incremental cursor "
            "and would be dropped. Use a non-nullable cursor (a serial/identity primary key is best), or run a "
            "snapshot (no cursor_column) to copy the whole table.");
  EXPECT_EQ(pg::not_unique_message("c", "s", "t"),
            "cursor column 'c' on s.t is not unique and the table has no primary key to break ties; incremental "
            "sync needs a total order to avoid dropped or duplicated rows. Use a unique cursor, add a primary key, "
            "or run a snapshot (no cursor_column) to copy the whole table.");
}

TEST(PostgresPlanning, KeysetPlanAppendsCursorAndKeys) {
  auto cat = catalogue();
  auto src = source("updated_at", std::vector<std::string>{"name"});
  auto p = pg::incremental_plan(src, cat, cat[3], {"updated_at", "tenant", "id"});
  ASSERT_TRUE(p.has_value()) << p.error();
  std::vector<std::string> names;
  for (const auto& c : p->batch_columns) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"name", "updated_at", "tenant", "id"}));
  EXPECT_EQ(p->order_by, "\"updated_at\" ASC, \"tenant\" ASC, \"id\" ASC");
  EXPECT_EQ(p->select_list, "\"name\", \"updated_at\", \"tenant\", \"id\"");
  ASSERT_EQ(p->keyset_columns.size(), 3u);
  EXPECT_EQ(p->keyset_columns[0], (pg::KeysetColumn{"updated_at", "timestamptz", pg::CursorKind::Timestamp}));
  EXPECT_EQ(p->keyset_columns[2], (pg::KeysetColumn{"id", "int8", pg::CursorKind::Integer}));
  EXPECT_EQ(p->cursor_kind, pg::CursorKind::Timestamp);
  EXPECT_EQ(p->batch_columns[1].land_type, "TIMESTAMPTZ");
}

TEST(PostgresPlanning, UniqueCursorOrdersAloneAndKeepsItsRequestedPlace) {
  auto cat = catalogue();
  auto p = pg::incremental_plan(source("id", std::vector<std::string>{"name", "id", "tenant", "id"}), cat, cat[1], {});
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->keyset_columns.empty());
  EXPECT_EQ(p->order_by, "\"id\" ASC");
  EXPECT_EQ(p->select_list, "\"name\", \"id\", \"tenant\", \"id\"");
  EXPECT_EQ(p->cursor_kind, pg::CursorKind::Integer);
}

TEST(PostgresPlanning, RefusalsOfRequestedAndKeyColumns) {
  auto cat = catalogue();
  EXPECT_EQ(pg::incremental_plan(source("id", std::vector<std::string>{"ID"}), cat, cat[1], {}).error(),
            "requested column 'ID' not found");
  // The key column is checked before the requested columns.
  EXPECT_EQ(pg::incremental_plan(source("id", std::vector<std::string>{"nope"}), cat, cat[1], {"id", "gone"}).error(),
            "keyset column 'gone' not found on the table");
  EXPECT_EQ(pg::snapshot_plan(source(std::nullopt, std::vector<std::string>{"name", " id"}), cat).error(),
            "requested column ' id' not found");
}

TEST(PostgresPlanning, SnapshotColumns) {
  auto cat = catalogue();
  auto all = pg::snapshot_plan(source(std::nullopt, std::nullopt), cat);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->batch_columns.size(), cat.size());
  auto none = pg::snapshot_plan(source(std::nullopt, std::vector<std::string>{}), cat);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->batch_columns.empty());
  EXPECT_EQ(none->select_list, "");
  EXPECT_EQ(pg::snapshot_sql(*none, {}), "SELECT  FROM (SELECT  FROM \"s\".\"t\") sub");
}

// Every column type the SQL Server driver converts, sent over the wire by the TDS test server
// and read back through FreeTDS: the cell of a value, of a NULL, in the nullable and the fixed
// wire forms, through a snapshot and through an ad-hoc query (with its TDS type names).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "source/query.hpp"
#include "tds/tds_test.hpp"

namespace protocol = pellox_channel::protocol;
namespace tds = pellox_testing::tds;
using pellox_testing::pg::drain;
using pellox_testing::pg::run;
using protocol::Cell;
using tds::column;
using tds::days_from_0001;
using tds::days_from_1900;
using Value = tds::Value;
using Tds = tds::TdsTest;

namespace {

// Nanoseconds in a second. Value::Time, Value::DateTime2 and Value::Offset below take the time of
// day as nanoseconds since midnight, so 10 * 60 * kSec is ten minutes past midnight.
constexpr int64_t kSec = 1000000000LL;

// One column, the single value sent in it and the cell it must come back as. The table, the SELECT
// list and the expectations are all built from the same vector, so index i means the same column
// in each of them.
struct Case {
  tds::Column column;
  Value value;
  Cell cell;
  // The type an ad-hoc query names, nullable and not (empty: no fixed form tested). db-lib folds
  // the character types into one class, the binary ones into another, text, ntext and xml into
  // a third; only a column that is not nullable shows whether it is of fixed length.
  std::string tds_type;
  std::string tds_type_fixed;
};

// The length is handed on as the wire counts it: bytes for the national character types too, so
// nchar with length 6 holds three characters. A length of -1 is used for the max forms.
tds::Column sized(std::string name, std::string type, int length) { return column(std::move(name), std::move(type), true, length); }
// Precision and scale are set on the finished column, which starts out nullable like the others;
// table_of later decides which form is really sent.
tds::Column scaled(std::string name, std::string type, int precision, int scale) {
  auto c = column(std::move(name), std::move(type), true);
  c.precision = precision;
  c.scale = scale;
  return c;
}

// Turns each char into an unsigned byte, so a char holding 0xff becomes 255 whether or not char is
// signed on the platform.
std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// A case added here runs in the snapshot test and the ad-hoc test, and in the fixed-form test when
// it names a fixed type. Column names have to be unique, because the queries select by name and
// failures are reported by name.
std::vector<Case> cases() {
  // The fraction has nine digits while the largest scale keeps seven, so even at scale 7 something
  // is cut: 123456789 becomes 1234567.
  const int64_t t14 = (14 * 3600 + 5 * 60 + 3) * kSec + 123456789;  // 14:05:03.123456789
  const int32_t d = days_from_0001(2024, 3, 7);
  // Longer than the 8000 bytes a varchar with a stated length can have, so only the max, text and
  // xml columns carry it.
  const std::string long_latin(10000, 'x');
  std::string long_unicode;
  // Two characters per turn make 6000, above the 4000 an nvarchar with a stated length can have.
  // They take two and three bytes in UTF-8 but one UTF-16 unit each, so a length counted in the
  // wrong unit shows up as a wrong cell.
  for (int i = 0; i < 3000; ++i) long_unicode += "é日";
  std::string long_bytes;
  // The cast keeps the low byte of i * 7. As 7 is odd, 256 steps go through every byte value once,
  // zero included, before the pattern repeats.
  for (int i = 0; i < 9000; ++i) long_bytes.push_back(static_cast<char>(i * 7));
  // Money travels as an integer of ten-thousandths: -12345 is -1.2345. Decimals are text, and a
  // scale of 0 still gets a fraction, so 7 is "7.0". Fixed-length characters come back padded with
  // spaces, fixed-length binary with zeros. GUIDs turn to lower case. A datetime counts 1/300
  // second ticks, so tick 1 is .003333333; a smalldatetime counts minutes, so 23 * 60 + 59 is
  // 23:59. An offset value is sent in UTC and read in local time: 00:10 on 7 March at -30 minutes
  // is 23:40 on 6 March.
  std::vector<Case> out = {
      {column("ti", "tinyint", true), Value::Int(200), Cell::integer(200), "intn", "int1"},
      {column("si", "smallint", true), Value::Int(-32768), Cell::integer(-32768), "intn", "int2"},
      {column("i", "int", true), Value::Int(INT32_MIN), Cell::integer(INT32_MIN), "intn", "int4"},
      {column("bi", "bigint", true), Value::Int(INT64_MIN), Cell::integer(INT64_MIN), "intn", "int8"},
      {column("b", "bit", true), Value::Int(1), Cell::boolean(true), "bitn", "bit"},
      {column("r", "real", true), Value::Float(1.5), Cell::float64(1.5), "floatn", "float4"},
      {column("f", "float", true), Value::Float(-2.25e300), Cell::float64(-2.25e300), "floatn", "float8"},
      {column("m", "money", true), Value::Int(-12345), Cell::float64(-12345 / 10000.0), "money", "money"},
      {column("m_big", "money", true), Value::Int(INT64_MAX), Cell::float64(static_cast<double>(INT64_MAX) / 10000.0),
       "money", "money"},
      {column("sm", "smallmoney", true), Value::Int(INT32_MIN), Cell::float64(INT32_MIN / 10000.0), "money", "money4"},
      {scaled("dec38", "decimal", 38, 0), Value::Text(std::string(38, '9')), Cell::decimal(std::string(38, '9') + ".0"),
       "decimaln", ""},
      {scaled("dec38_38", "decimal", 38, 38), Value::Text("0." + std::string(37, '0') + "1"),
       Cell::decimal("0." + std::string(37, '0') + "1"), "decimaln", ""},
      {scaled("dec_neg", "decimal", 38, 10), Value::Text("-1234567890123456789012345678.9012345678"),
       Cell::decimal("-1234567890123456789012345678.9012345678"), "decimaln", ""},
      {scaled("num1", "numeric", 1, 0), Value::Text("7"), Cell::decimal("7.0"), "numericn", ""},
      {scaled("num19", "numeric", 19, 4), Value::Text("-0.0001"), Cell::decimal("-0.0001"), "numericn", ""},
      {sized("c", "char", 5), Value::Text("ab"), Cell::text("ab   "), "nvarchar", "nchar"},
      {sized("vc", "varchar", 10), Value::Text("héllo"), Cell::text("héllo"), "nvarchar", "nvarchar"},
      {sized("vc_max", "varchar", -1), Value::Text(long_latin), Cell::text(long_latin), "nvarchar", "nvarchar"},
      {sized("nc", "nchar", 6), Value::Text("x"), Cell::text("x  "), "nvarchar", "nchar"},
      {sized("nv", "nvarchar", 40), Value::Text("日本語 😀"), Cell::text("日本語 😀"), "nvarchar", "nvarchar"},
      {sized("nv_max", "nvarchar", -1), Value::Text(long_unicode), Cell::text(long_unicode), "nvarchar", "nvarchar"},
      {column("tx", "text", true), Value::Text(long_latin), Cell::text(long_latin), "text", "text"},
      {column("ntx", "ntext", true), Value::Text(long_unicode), Cell::text(long_unicode), "text", "text"},
      {column("x", "xml", true), Value::Text("<a b=\"é\">" + long_latin + "</a>"), Cell::text("<a b=\"é\">" + long_latin + "</a>"),
       "text", "text"},
      {sized("bin", "binary", 4), Value::Bytes(std::string("\x01\x02", 2)), Cell::bytes({1, 2, 0, 0}), "bigvarbin", "bigbinary"},
      {sized("vb", "varbinary", 10), Value::Bytes(std::string("\x00\xff\x10", 3)), Cell::bytes({0, 255, 16}), "bigvarbin", "bigvarbin"},
      {sized("vb_max", "varbinary", -1), Value::Bytes(long_bytes), Cell::bytes(bytes_of(long_bytes)), "bigvarbin", "bigvarbin"},
      {column("img", "image", true), Value::Bytes(long_bytes), Cell::bytes(bytes_of(long_bytes)), "image", "image"},
      {column("g", "uniqueidentifier", true), Value::Text("6F9619FF-8B86-D011-B42D-00C04FC964FF"),
       Cell::text("6f9619ff-8b86-d011-b42d-00c04fc964ff"), "guid", ""},
      {column("dt_first", "date", true), Value::Date(0), Cell::timestamp("0001-01-01"), "daten", ""},
      {column("dt_last", "date", true), Value::Date(days_from_0001(9999, 12, 31)), Cell::timestamp("9999-12-31"), "daten", ""},
      {column("old", "datetime", true), Value::DateTime(days_from_1900(1753, 1, 1), 0), Cell::timestamp("1753-01-01 0:00:00.0"),
       "datetimen", "datetime"},
      {column("tick", "datetime", true), Value::DateTime(days_from_1900(2024, 3, 7), 1),
       Cell::timestamp("2024-03-07 0:00:00.003333333"), "datetimen", "datetime"},
      {column("sdt", "smalldatetime", true), Value::DateTime(days_from_1900(2079, 6, 6), 23 * 60 + 59),
       Cell::timestamp("2079-06-06 23:59:00.0"), "datetimen", "datetime4"},
      {column("dto_west", "datetimeoffset", true), Value::Offset(d, 10 * 60 * kSec, -30),
       Cell::timestamp("2024-03-06 23:40:00.0 -00:30:00"), "datetimeoffsetn", ""},
  };
  // Every scale of the three types with a fraction: the digits the scale keeps, the rest cut.
  const char* fractions[] = {"0", "1", "12", "123", "1234", "12345", "123456", "1234567"};
  // Scale 0 still prints one digit, "14:05:03.0". Scale 5 tells cutting from rounding: the digits
  // after 12345 are 6789, so rounding would give 12346.
  for (int scale = 0; scale <= 7; ++scale) {
    const std::string f = fractions[scale];
    auto s = std::to_string(scale);
    // A time has no date, so its cell is text, while the two types below give timestamps.
    out.push_back({scaled("t" + s, "time", 8 + scale, scale), Value::Time(t14), Cell::text("14:05:03." + f), "timen", ""});
    out.push_back({scaled("dt2_" + s, "datetime2", 19 + scale, scale), Value::DateTime2(d, t14),
                   Cell::timestamp("2024-03-07 14:05:03." + f), "datetime2", ""});
    // The value is in UTC: 14:05:03 less six hours is 08:05:03, and the offset of 330 minutes
    // brings it to 13:35:03, shown with +05:30:00.
    out.push_back({scaled("dto" + s, "datetimeoffset", 26 + scale, scale), Value::Offset(d, t14 - 6 * 3600 * kSec, 330),
                   Cell::timestamp("2024-03-07 13:35:03." + f + " +05:30:00"), "datetimeoffsetn", ""});
  }
  return out;
}

// Lays the cases out side by side as the columns of one table, with one row of values and, when
// nullable, a second row of NULLs. The tests rely on that row order.
tds::Table table_of(const std::vector<Case>& cs, bool nullable) {
  tds::Table t;
  t.schema = "dbo";
  // The tests name these two tables literally in their reader and SELECT calls, so a change here
  // has to be made there too.
  t.name = nullable ? "kinds" : "fixed_kinds";
  std::vector<Value> values;
  std::vector<Value> nulls;
  for (const auto& c : cs) {
    t.columns.push_back(c.column);
    // Overrides the nullable flag every case is built with; this is what moves a column from the
    // nullable wire form to the fixed one.
    t.columns.back().nullable = nullable;
    values.push_back(c.value);
    nulls.push_back(Value::Null());
  }
  t.rows.push_back(values);
  // A column that is not nullable cannot hold NULL, so the fixed table has just the one row.
  if (nullable) t.rows.push_back(nulls);
  return t;
}

// Lists the columns in case order, which lets the tests compare result column i with case i. Names
// are put in brackets as they are, so a case name must not contain a closing bracket.
std::string select_all(const std::vector<Case>& cs, const std::string& table) {
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < cs.size(); ++i) sql += (i ? ", [" : "[") + cs[i].column.name + "]";
  return sql + " FROM [dbo].[" + table + "]";
}

TEST_F(Tds, EveryTypeAndItsNullArriveAsTheirCellsThroughASnapshot) {
  const auto cs = cases();
  server.add_table(table_of(cs, true));
  auto r = reader(std::nullopt, std::nullopt, {}, "kinds");
  ASSERT_TRUE(r);
  auto d = drain(*r, std::nullopt, 10);
  ASSERT_TRUE(d.status) << d.status.error();
  // Both rows must arrive in one batch; the lines below index into it, so the size checks have to
  // stop the test rather than just report.
  ASSERT_EQ(d.batches.size(), 1u);
  const auto& rows = d.batches[0].rows;
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_EQ(rows[0].size(), cs.size());
  for (std::size_t i = 0; i < cs.size(); ++i) {
    EXPECT_EQ(rows[0][i], cs[i].cell) << cs[i].column.name;
    EXPECT_EQ(rows[1][i], Cell::null()) << cs[i].column.name;
  }
}

TEST_F(Tds, FixedWireFormsGiveTheSameCells) {
  std::vector<Case> cs;
  // Keeps the cases that name a fixed form. The expectations then index this shorter list and not
  // the full one, so the table and the query must be built from it as well.
  for (auto& c : cases())
    if (!c.tds_type_fixed.empty()) cs.push_back(c);
  server.add_table(table_of(cs, false));
  auto r = run(pellox_connect::source::query_with_budget(connection(), select_all(cs, "fixed_kinds"),
                                                         protocol::QueryMode::Write, 10, 10000));
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->rows.size(), 1u);
  ASSERT_EQ(r->columns.size(), cs.size());
  for (std::size_t i = 0; i < cs.size(); ++i) {
    EXPECT_EQ(r->rows[0][i], cs[i].cell) << cs[i].column.name;
    // The type name shows that the fixed form was really used: the int column is "int4" here but
    // "intn" in the nullable table, though the cell is the same.
    EXPECT_EQ(r->columns[i].source_type, cs[i].tds_type_fixed) << cs[i].column.name;
  }
}

TEST_F(Tds, AdHocColumnsNameTheirTdsTypes) {
  const auto cs = cases();
  server.add_table(table_of(cs, true));
  auto r = run(pellox_connect::source::query_with_budget(connection(), select_all(cs, "kinds"), protocol::QueryMode::Write,
                                                         10, 10000));
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->columns.size(), cs.size());
  ASSERT_EQ(r->rows.size(), 2u);
  for (std::size_t i = 0; i < cs.size(); ++i) {
    EXPECT_EQ(r->columns[i].name, cs[i].column.name);
    EXPECT_EQ(r->columns[i].source_type, cs[i].tds_type) << cs[i].column.name;
    // An ad-hoc result carries the source's type name only; no land type is set for its columns.
    EXPECT_EQ(r->columns[i].land_type, std::nullopt);
    EXPECT_EQ(r->rows[0][i], cs[i].cell) << cs[i].column.name;
  }
}

// db-lib hands out a sql_variant's inner value without its type, and its own conversion reads
// that value as a structure of its own (a NULL cell for an int, a crash for 16 bytes read as a
// pointer): the cell is the bytes it hands out, NULL only for NULL.
TEST_F(Tds, SqlVariantValuesNeverCrashOrTurnNull) {
  tds::Table t;
  t.schema = "dbo";
  t.name = "variants";
  t.columns = {column("id", "int"), column("v", "sql_variant", true)};
  // Sixteen bytes, the size the comment above says is taken for a pointer; each is 0x41, so the
  // cell can be compared byte by byte.
  const std::string pointer_like(16, '\x41');
  // Exact bytes are checked for the first two values only. The others just have to be non-NULL,
  // and the plain NULL among them has to stay NULL.
  const Value values[] = {
      Value::Variant(column("", "int"), Value::Int(5)),
      Value::Variant(sized("", "varbinary", 16), Value::Bytes(pointer_like)),
      Value::Variant(scaled("", "decimal", 10, 2), Value::Text("12.34")),
      Value::Variant(scaled("", "datetime2", 27, 7), Value::DateTime2(days_from_0001(2024, 3, 7), 5 * kSec)),
      Value::Variant(column("", "uniqueidentifier"), Value::Text("6F9619FF-8B86-D011-B42D-00C04FC964FF")),
      Value::Null(),
      Value::Variant(sized("", "nvarchar", 20), Value::Text("héllo")),
  };
  // The id is the index in values, so the index printed by a failed check is also the id of the
  // row.
  for (std::size_t i = 0; i < std::size(values); ++i) t.rows.push_back({Value::Int(static_cast<int64_t>(i)), values[i]});
  server.add_table(t);
  // Shared by the snapshot and the ad-hoc query. An ASSERT inside the lambda leaves only the
  // lambda, so the test body goes on after a failed size check.
  auto check = [&](const std::vector<protocol::Row>& rows) {
    ASSERT_EQ(rows.size(), std::size(values));
    for (std::size_t i = 0; i < rows.size(); ++i)
      EXPECT_EQ(rows[i][1].type() == protocol::CellType::Null, values[i].null) << i;
    // The int 5 arrives as its four bytes, lowest first, and not as an integer cell.
    EXPECT_EQ(rows[0][1], Cell::bytes({5, 0, 0, 0}));
    EXPECT_EQ(rows[1][1], Cell::bytes(bytes_of(pointer_like)));
  };
  auto r = reader(std::nullopt, std::nullopt, {}, "variants");
  ASSERT_TRUE(r);
  auto d = drain(*r, std::nullopt, 100);
  ASSERT_TRUE(d.status) << d.status.error();
  ASSERT_EQ(d.batches.size(), 1u);
  check(d.batches[0].rows);
  auto q = run(pellox_connect::source::query_with_budget(connection(), "SELECT [id], [v] FROM [dbo].[variants]",
                                                         protocol::QueryMode::Write, 100, 10000));
  ASSERT_TRUE(q) << q.error();
  check(q->rows);
  EXPECT_EQ(q->columns[1].source_type, "ssvariant");
}

// CLR types (hierarchyid, geometry, geography) are user-defined types to the client, which
// converts none of them: their serialised bytes, named "udt".
TEST_F(Tds, ClrUdtValuesArriveAsTheirBytes) {
  tds::Table t;
  t.schema = "dbo";
  t.name = "shapes";
  t.columns = {column("h", "hierarchyid", true), column("g", "geometry", true), column("geo", "geography", true)};
  const std::string node("\x58", 1);
  // The length is passed because the literal begins with zero bytes; without it the string would
  // end at the first one and be empty. With the sixteen zeros added below, the point is 22 bytes
  // long.
  std::string point("\x00\x00\x00\x00\x01\x0c", 6);
  point += std::string(16, '\0');
  std::string big;
  // The pattern repeats every 251 bytes, a prime, so it never lines up with blocks of a
  // power-of-two size: a block lost, repeated or swapped changes the bytes compared.
  for (int i = 0; i < 20000; ++i) big.push_back(static_cast<char>(i % 251));
  t.rows.push_back({Value::Bytes(node), Value::Bytes(point), Value::Bytes(big)});
  t.rows.push_back({Value::Null(), Value::Null(), Value::Null()});
  server.add_table(t);
  // The snapshot and the ad-hoc query are held to the same rows, values first and NULLs second.
  const protocol::Row want[] = {{Cell::bytes(bytes_of(node)), Cell::bytes(bytes_of(point)), Cell::bytes(bytes_of(big))},
                                {Cell::null(), Cell::null(), Cell::null()}};
  auto r = reader(std::nullopt, std::nullopt, {}, "shapes");
  ASSERT_TRUE(r);
  auto d = drain(*r, std::nullopt, 100);
  ASSERT_TRUE(d.status) << d.status.error();
  ASSERT_EQ(d.batches.size(), 1u);
  EXPECT_EQ(d.batches[0].rows, (std::vector<protocol::Row>(std::begin(want), std::end(want))));
  auto q = run(pellox_connect::source::query_with_budget(connection(), "SELECT [h], [g], [geo] FROM [dbo].[shapes]",
                                                         protocol::QueryMode::Write, 100, 10000));
  ASSERT_TRUE(q) << q.error();
  EXPECT_EQ(q->rows, (std::vector<protocol::Row>(std::begin(want), std::end(want))));
  for (const auto& c : q->columns) EXPECT_EQ(c.source_type, "udt") << c.name;
}

}  // namespace

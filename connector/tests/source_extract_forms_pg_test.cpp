// The readers select each column by itself and convert it in the connector; the cells and cursors
// must be exactly those of the row-JSON form (to_jsonb of the whole row, converted by name). Both
// forms run over a table of every type family, value for value, against the real server.
#include <cctype>
#include <cmath>
#include <cstring>
#include <map>
#include <random>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "pg/pg_test.hpp"
#include "source/postgres/readers.hpp"
#include "source/registry.hpp"

namespace source = pellox_connect::source;
namespace config = pellox_connect::config;
namespace protocol = pellox_channel::protocol;
namespace pg = pellox_connect::source::postgres;
using pellox_testing::pg::drain;
using pellox_testing::pg::Drained;
using pellox_testing::pg::PgTest;
using pellox_testing::pg::run;
using protocol::Cell;

namespace {

// Every family, one column or more each; the rows below fill them with their edge values.
constexpr const char* kTypes = R"(
CREATE TYPE {s}.mood AS ENUM ('sad', 'ok', 'happy "quoted"');
CREATE TYPE {s}.pair AS (label text, n numeric, at timestamptz);
CREATE TYPE {s}.nest AS (p {s}.pair, tags text[], f float8);
CREATE DOMAIN {s}.pos_int AS integer CHECK (VALUE > 0);
CREATE DOMAIN {s}.short_text AS text;
CREATE DOMAIN {s}.doc AS json;
CREATE DOMAIN {s}.amount AS numeric(20, 4);
CREATE DOMAIN {s}.ratio AS float8;
CREATE TABLE {s}.fam (
  id integer PRIMARY KEY, ts timestamptz NOT NULL,
  i2 smallint, i4 integer, i8 bigint, n numeric, n2 numeric(38, 2), r real, d double precision,
  tx text, vc varchar(20), ch char(5), nm name, ch1 "char", b bytea, flag boolean,
  dt date, tm time, ttz timetz, tsn timestamp, tsz timestamptz, iv interval,
  u uuid, ip inet, cidr_v cidr, mac macaddr, money_v money, oid_v oid, bits bit varying(8),
  js json, jb jsonb, ia integer[], ta text[], fa float8[], ma integer[][], pa {s}.pair[],
  pr {s}.pair, ns {s}.nest, mo {s}.mood, dp {s}.pos_int, dt2 {s}.short_text, dd {s}.doc,
  da {s}.amount, dr {s}.ratio, rg int4range, pt point, tsv tsvector
);
)";

// id, ts first; the rest in column order. Rows 1..: edge values; one row of NULLs.
const std::vector<std::string> kRows = {
    // integers at their limits, numbers beyond a double, floats of every shape
    R"(1, '2024-01-01 00:00:00+00', -32768, -2147483648, -9223372036854775808, 1e400, -0.00,
       '-Infinity', '-Infinity', E'\x01\x1f"\\/ ascii', 'varchar', 'ab', 'name', 'x', '\x', true,
       '0044-03-15 BC', '00:00:00', '23:59:59.999999+14', '4713-01-01 00:00:00 BC', '0001-01-01 00:00:00+00 BC',
       '-178000000 years', '00000000-0000-0000-0000-000000000000', '::1', '10.0.0.0/8', '08:00:2b:01:02:03',
       -92233720368547758.08, 0, B'1', '{"b": 1, "a": 2, "b": 3}', '{"z": [], "a": {}}', '{}', '{}', '{NaN,Infinity,-Infinity}',
       '{{1,2},{3,4}}', ARRAY[ROW('a', 1.5, '2024-01-01 00:00:00+00')::{s}.pair], ROW('x', 'NaN', 'infinity'),
       ROW(ROW('in', 1e-20, '-infinity'), '{"a b", NULL, "\""}', '-0'), 'sad', 1, '', '  {"k" : 1 }  ', 0.0001, 'NaN',
       '[1,10)', '(1.5,-2)', 'a:1 b:2')",
    R"(2, '2024-01-01 00:00:00+00', 32767, 2147483647, 9223372036854775807, 'NaN', 12.50,
       'Infinity', 'Infinity', E'planes: \u00e9 \u07ff \u0800 \uffff \U00010000 \U0001F600 \U00020000 \U00030000 \U000E0001 \U000F0000 \U0010FFFF',
       '', 'a    ', '', E'\\377', '\x00ff7f80', false,
       'infinity', '24:00:00', '00:00:00-15:59', 'infinity', '-infinity', '1 year 2 mons 3 days 04:05:06.789',
       'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', '2001:db8::ff00:42:8329/64', '2001:db8::/32', 'ff:ff:ff:ff:ff:ff',
       92233720368547758.07, 4294967295, B'10101010', '[1.0, -0, 1e400, 1E-7, 123456789012345678901234567890]',
       '[1.0, -0, 1e400, 1E-7, 123456789012345678901234567890]', '{-2147483648,2147483647}', '{"",NULL,"x,y"}',
       '{1e308,-0,5e-324}', '{}', '{}', ROW(NULL, NULL, NULL), NULL, 'happy "quoted"', 2147483647, E'\ttab',
       'null', 1234567890123456.1234, '-Infinity', 'empty', '(0,0)', '')",
    R"(3, '2024-01-01 00:00:00+00', 0, 0, 0, 'Infinity', 999999999999999999999999999999999999.99,
       '-0', '-0', E'line one\nline "two"\r\n\\', 'v', 'abcde', 'n', '"', '\xdeadbeef', true,
       '1999-12-31', '12:34:56.5', '12:00:00+05:30', '1999-12-31 23:59:59.999999', '1999-12-31 23:59:59.5-08',
       '-1 days +02:03:00', 'ffffffff-ffff-ffff-ffff-ffffffffffff', '192.168.0.1/24', '192.168.0.0/24', '00:00:00:00:00:00',
       0.01, 1, B'', '"just a string"', '"just a string"', NULL, NULL, '{0.1,100,1e15}', NULL, NULL, NULL, NULL,
       'ok', 3, 'x', '[]', -0.5, 1e-310, '(,)', '(1e300,1e-300)', NULL)",
    R"(4, '2024-01-02 00:00:00+00', 1, 1, 4611686018427387904, '-Infinity', 0, 1e15, 1e15, 'x', 'x', 'x', 'x', 'x',
       '\x', false, '2000-02-29', '00:00:00.000001', '00:00:00+00', '2000-02-29 00:00:00', '2000-02-29 12:00:00+01',
       '00:00:00', 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a12', '0.0.0.0/0', '0.0.0.0/0', '01:02:03:04:05:06', 0, 7, B'1',
       '{"deep": 1}', '{"deep": 1}', '{1}', '{"a"}', '{1e16,1.5e-7,0.1}', '{{NULL,1},{2,NULL}}', NULL, NULL, NULL,
       'sad', 4, 'y', '1', 1, 1e16, '[-2147483648,2147483647)', '(0,0)', 'a')",
    R"(5, '2024-01-02 00:00:00+00', -1, -1, -1, 1e-400, -0.01, 3.4028235e38, 1.7976931348623157e308, 'y', 'y', 'y', 'y', 'y',
       '\x00', true, '2024-01-02', '23:59:59', '23:59:59-12', '2024-01-02 03:04:05.123456', '2024-01-02 03:04:05+00',
       '-00:00:00.000001', 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a13', '127.0.0.1', '127.0.0.1/32', '01:02:03:04:05:07', 1.5, 8,
       B'11111111', '{"a": {"b": {"c": [1, [2, [3, {"d": null}]]]}}}', '{"a": {"b": {"c": [1, [2, [3, {"d": null}]]]}}}',
       '{}', '{}', '{}', '{}', '{}', NULL, NULL, 'ok', 5, 'z', '{}', 1234567890123456.5, 5e-324, NULL, NULL, NULL)",
    R"(6, '2024-01-03 00:00:00+00', 2, 2, 2, 123456789012345678901234567890.123456789, 1.23, 1e-5, 1.5e-7, 'z', 'z', 'z', 'z', 'z',
       '\x0a', false, '2024-03-10', '02:30:00', '02:30:00+01', '2024-03-10 02:30:00', '2024-03-10 02:30:00-07',
       '1 mon', 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a14', '10.1.2.3', '10.1.0.0/16', '01:02:03:04:05:08', 2, 9, B'0',
       '1e400', '1e400', '{0}', '{""}', '{9.2233720368547758e18,1.8446744073709552e19,123456789012345680000}', '{}', '{}',
       NULL, NULL, 'happy "quoted"', 6, 'w', '-0', 0, 9.2233720368547758e18, NULL, NULL, NULL)",
    R"(7, '2024-01-03 00:00:00+00', 3, 3, 3, 1.0, 2.5, 100, 0.1, '', '', '', '', '', '\x', true, '2024-01-01', '01:00',
       '01:00+00', '2024-01-01 01:00', '2024-01-01 01:00+00', '0', 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a15', '::', '::/0',
       '01:02:03:04:05:09', 3, 10, B'1', 'true', 'false', '{}', '{}', '{}', '{}', '{}', NULL, NULL, 'sad', 7, '', '0', 1e-4,
       -1e15, NULL, NULL, NULL)",
    R"(8, '2024-01-04 00:00:00+00', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
       NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
       NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)",
};

// A float cell equals only the same bits (0.0 is not -0.0).
bool same_cell(const Cell& a, const Cell& b) {
  if (a.type() == protocol::CellType::Float && b.type() == protocol::CellType::Float) {
    const double x = std::get<double>(a.value), y = std::get<double>(b.value);
    return std::memcmp(&x, &y, sizeof x) == 0;
  }
  return a == b;
}

int64_t id_of(const protocol::Row& row) { return std::get<int64_t>(row.at(0).value); }

// Every byte but letters and digits percent-encoded, for a query value of the URL DSN.
std::string url_encoded(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c))) out.push_back(c);
    else out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
  }
  return out;
}

class ExtractFormsPg : public PgTest {
 protected:
  // Session settings (libpq "options") both forms read under.
  virtual std::string session_options() const { return {}; }

  void SetUp() override {
    PgTest::SetUp();
    if (const std::string o = session_options(); !o.empty()) {
      dsn += (dsn.find('?') == std::string::npos ? "?options=" : "&options=") + url_encoded(o);
    }
    std::random_device rd;
    schema = fmt::format("forms_{}", rd() % 1000000000);
    exec(fmt::format("CREATE SCHEMA {}", schema));
    exec(in_schema(kTypes));
    for (const auto& row : kRows) exec(in_schema("INSERT INTO {s}.fam VALUES (" + row + ")"));
    // Nesting far deeper than any channel limit would allow a tree, in both JSON types.
    const std::string deep = std::string(600, '[') + "1" + std::string(600, ']');
    exec(fmt::format("INSERT INTO {}.fam (id, ts, js, jb, tx) VALUES (9, '2024-01-05 00:00:00+00', '{}', '{}', '{}')",
                     schema, deep, deep, std::string(100000, 'w')));
    // Years of five and six digits.
    exec(in_schema("INSERT INTO {s}.fam (id, ts, dt, tsn, tsz) VALUES (10, '2024-01-05 00:00:00+00', "
                   "'5874897-12-31', '294276-12-31 23:59:59.999999', '100000-01-01 00:00:00+00')"));
    registry.emplace(config::ConnectionMap{{"pg", connection()}});
  }
  void TearDown() override {
    if (!schema.empty()) exec(fmt::format("DROP SCHEMA IF EXISTS {} CASCADE", schema));
  }

  std::string in_schema(std::string sql) const {
    for (auto at = sql.find("{s}"); at != std::string::npos; at = sql.find("{s}", at)) sql.replace(at, 3, schema);
    return sql;
  }

  void exec(const std::string& sql) {
    auto conn = run(pg::connect(dsn));
    ASSERT_TRUE(conn.has_value()) << conn.error();
    auto s = run(conn->execute(sql));
    ASSERT_TRUE(s.has_value()) << sql << ": " << s.error();
  }

  source::ExtractReaderPtr reader(std::optional<std::string> cursor) {
    protocol::JobSpec job;
    job.source = protocol::PostgresSource{{"pg", schema, "fam", std::move(cursor), std::nullopt}};
    auto r = run(registry->open_extract(job));
    if (!r) ADD_FAILURE() << r.error();
    return r ? std::move(*r) : nullptr;
  }

  // The row-JSON form: each row as to_jsonb text, by id.
  std::map<int64_t, std::string> row_json(const std::string& select_list) {
    auto conn = run(pg::connect(dsn));
    EXPECT_TRUE(conn.has_value()) << conn.error();
    std::map<int64_t, std::string> out;
    if (!conn) return out;
    auto res = run(conn->query(fmt::format("SELECT id, to_jsonb(sub.*)::text FROM (SELECT {} FROM {}.fam) sub",
                                           select_list, pg::quote_ident(schema))));
    EXPECT_TRUE(res.has_value()) << res.error();
    if (!res) return out;
    for (int r = 0; r < res->rows(); ++r) out[std::stoll(std::string(res->text(r, 0)))] = std::string(res->text(r, 1));
    return out;
  }

  // Every row of the drained batches against the row-JSON form, cell by cell; and each row's size
  // as the reader measured it, near the size of its cells by the same rule.
  void expect_same_cells(const Drained& d, const std::vector<protocol::ResultColumn>& columns,
                         const std::map<int64_t, std::string>& reference) {
    ASSERT_TRUE(d.status.has_value()) << d.status.error();
    std::size_t seen = 0;
    for (const auto& batch : d.batches) {
      ASSERT_EQ(batch.row_sizes.size(), batch.rows.size());
      for (std::size_t k = 0; k < batch.rows.size(); ++k) {
        const std::size_t by_cells = protocol::row_json_size(batch.rows[k]);
        EXPECT_GE(batch.row_sizes[k], by_cells * 9 / 10) << "row " << id_of(batch.rows[k]);
        EXPECT_LE(batch.row_sizes[k], by_cells * 2) << "row " << id_of(batch.rows[k]);
      }
      for (const auto& row : batch.rows) {
        ++seen;
        const int64_t id = id_of(row);
        auto it = reference.find(id);
        ASSERT_NE(it, reference.end()) << id;
        pg::RowJson json;
        ASSERT_TRUE(json.parse(it->second).has_value());
        const protocol::Row want = pg::row_cells(columns, json);
        ASSERT_EQ(row.size(), want.size());
        for (std::size_t c = 0; c < want.size(); ++c) {
          EXPECT_TRUE(same_cell(row[c], want[c]))
              << "row " << id << " column " << columns[c].name << ": " << protocol::fmt_cell(row[c]) << " vs "
              << protocol::fmt_cell(want[c]);
        }
      }
    }
    EXPECT_EQ(seen, reference.size());
  }

  std::string schema;
  std::optional<source::ConnectionRegistry> registry;
};

// Dates and timestamps are written by the session's DateStyle and TimeZone (offsets of minutes
// and, before standard time, of seconds): the cells stay those of the row JSON under each.
struct Session {
  const char* name;
  const char* options;
  friend void PrintTo(const Session& s, std::ostream* os) { *os << s.name; }
};

class ExtractFormsSessionPg : public ExtractFormsPg, public ::testing::WithParamInterface<Session> {
 protected:
  std::string session_options() const override { return GetParam().options; }
};

INSTANTIATE_TEST_SUITE_P(Sessions, ExtractFormsSessionPg,
                         ::testing::Values(Session{"ServerDefaults", ""},
                                           Session{"KolkataTime", "-c TimeZone=Asia/Kolkata"},
                                           Session{"SqlDayFirst", "-c DateStyle=SQL,DMY -c TimeZone=America/St_Johns"},
                                           Session{"German", "-c DateStyle=German"},
                                           Session{"Postgres", "-c DateStyle=Postgres -c IntervalStyle=iso_8601"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(ExtractFormsSessionPg, SnapshotCellsAreThoseOfTheRowJson) {
  auto r = reader(std::nullopt);
  ASSERT_TRUE(r);
  const auto& plan = dynamic_cast<const pg::SnapshotReader&>(*r).plan();
  ASSERT_EQ(plan.batch_columns.size(), 47u);
  const auto reference = row_json(plan.select_list);
  ASSERT_EQ(reference.size(), kRows.size() + 2);
  // Rows given back and filled again hold the cells of earlier rows of every type until then.
  for (const bool refill : {false, true}) {
    for (uint32_t n : {1u, 4u, 5000u}) {
      auto again = reader(std::nullopt);
      expect_same_cells(drain(*again, std::nullopt, n, std::nullopt, refill), plan.batch_columns, reference);
    }
  }
}

// Pages in keyset order (ts has ties, id breaks them) and by an integer cursor: the same cells,
// and every batch's cursor is the one the row JSON of its last row gives.
TEST_P(ExtractFormsSessionPg, IncrementalCellsAndCursorsAreThoseOfTheRowJson) {
  for (const char* cursor : {"ts", "id"}) {
    auto r = reader(std::string(cursor));
    ASSERT_TRUE(r);
    const auto& plan = dynamic_cast<const pg::IncrementalReader&>(*r).plan();
    EXPECT_EQ(plan.keyset_columns.empty(), std::string(cursor) == "id");
    const auto reference = row_json(plan.select_list);
    for (uint32_t n : {2u, 3u, 100u}) {
      Drained d = drain(*r, std::nullopt, n, std::nullopt, n != 100);
      expect_same_cells(d, plan.batch_columns, reference);
      std::optional<protocol::Cursor> previous;
      for (const auto& batch : d.batches) {
        if (batch.rows.empty()) {
          EXPECT_EQ(batch.cursor, previous);
          continue;
        }
        pg::RowJson last;
        ASSERT_TRUE(last.parse(reference.at(id_of(batch.rows.back()))).has_value());
        auto want = pg::next_cursor(plan, last, previous);
        ASSERT_TRUE(want.has_value()) << want.error();
        EXPECT_EQ(batch.cursor, *want) << cursor << " batch of " << batch.rows.size();
        previous = batch.cursor;
      }
      // Resumed from the middle: the first page starts at the saved cursor.
      if (d.batches.size() < 2) continue;
      Drained resumed = drain(*r, d.batches[0].cursor, n);
      ASSERT_TRUE(resumed.status.has_value()) << resumed.status.error();
      ASSERT_FALSE(resumed.batches.empty());
      ASSERT_FALSE(resumed.batches[0].rows.empty());
      EXPECT_EQ(id_of(resumed.batches[0].rows[0]), id_of(d.batches[0].rows.back()));
    }
  }
}

// A column whose type changed after planning is converted by the type it has when it is read.
TEST_F(ExtractFormsPg, ColumnsAreConvertedByTheirTypeWhenRead) {
  auto r = reader(std::string("id"));
  ASSERT_TRUE(r);
  exec(fmt::format("ALTER TABLE {}.fam ALTER COLUMN i4 TYPE text", schema));
  const auto& plan = dynamic_cast<const pg::IncrementalReader&>(*r).plan();
  Drained d = drain(*r, std::nullopt, 100);
  ASSERT_TRUE(d.status.has_value()) << d.status.error();
  expect_same_cells(d, plan.batch_columns, row_json(plan.select_list));
}

// Rows of 100 kB: batches end at a few megabytes whatever the batch size asked, each cursor
// that of its own last row, and only the very last batch is marked last.
TEST_F(ExtractFormsPg, WideRowsMakeSmallerBatches) {
  exec(in_schema("CREATE TABLE {s}.wide (id integer PRIMARY KEY, payload text NOT NULL); "
                 "INSERT INTO {s}.wide SELECT i, repeat(chr(97 + i % 26), 100000) FROM generate_series(1, 150) i"));
  for (const std::optional<std::string>& cursor : {std::optional<std::string>(), std::optional<std::string>("id")}) {
    protocol::JobSpec job;
    job.source = protocol::PostgresSource{{"pg", schema, "wide", cursor, std::nullopt}};
    auto r = run(registry->open_extract(job));
    ASSERT_TRUE(r.has_value()) << r.error();
    Drained d = drain(**r, std::nullopt, 1000);
    ASSERT_TRUE(d.status.has_value()) << d.status.error();
    ASSERT_GE(d.batches.size(), 3u) << "batches";
    int64_t expected = 1;
    for (std::size_t i = 0; i < d.batches.size(); ++i) {
      const auto& b = d.batches[i];
      EXPECT_EQ(b.last, i + 1 == d.batches.size());
      EXPECT_LE(b.rows.size(), 50u);
      for (const auto& row : b.rows) EXPECT_EQ(id_of(row), expected++);
      if (cursor && !b.rows.empty()) {
        EXPECT_EQ(b.cursor, (protocol::Cursor{protocol::Cursor::Integer{id_of(b.rows.back())}}));
      }
    }
    EXPECT_EQ(expected, 151);
  }
}

// A DSN asking for a client encoding whose characters can hold a backslash byte (Shift JIS writes
// 表 as 0x95 0x5C): the session is UTF-8 all the same, so the snapshot's copied texts are split and
// unescaped as UTF-8 and are those of a result.
TEST_F(ExtractFormsPg, ShiftJisTextsAreThoseOfAResult) {
  exec(in_schema(R"(CREATE TABLE {s}.sjis (id integer PRIMARY KEY, t text, v varchar(40));
                    INSERT INTO {s}.sjis VALUES (1, '表ソ能十', E'表\\ソ\t能\n十\\'), (2, E'\\', NULL), (3, '', 'ｱ表'))"));
  config::Connection sjis = connection();
  sjis.dsn = dsn + (dsn.find('?') == std::string::npos ? "?options=" : "&options=") + url_encoded("-c client_encoding=SJIS");
  source::ConnectionRegistry reg({{"pg", sjis}});
  protocol::JobSpec job;
  job.source = protocol::PostgresSource{{"pg", schema, "sjis", std::nullopt, std::nullopt}};
  auto r = run(reg.open_extract(job));
  ASSERT_TRUE(r.has_value()) << r.error();
  Drained d = drain(**r, std::nullopt, 2);
  ASSERT_TRUE(d.status.has_value()) << d.status.error();
  auto conn = run(pg::connect(sjis.dsn));
  ASSERT_TRUE(conn.has_value()) << conn.error();
  auto res = run(conn->query(in_schema("SELECT id, t, v FROM {s}.sjis ORDER BY id")));
  ASSERT_TRUE(res.has_value()) << res.error();
  std::map<int64_t, protocol::Row> want;
  for (int i = 0; i < res->rows(); ++i) {
    protocol::Row row{Cell::integer(std::stoll(std::string(res->text(i, 0))))};
    for (int c = 1; c < 3; ++c) row.push_back(res->is_null(i, c) ? Cell::null() : Cell::text(std::string(res->text(i, c))));
    want[id_of(row)] = std::move(row);
  }
  // The DSN's encoding is not the session's: every connection reads and sends UTF-8.
  ASSERT_EQ(std::string(res->text(0, 1)), "表ソ能十");
  std::size_t seen = 0;
  for (const auto& batch : d.batches) {
    for (const auto& row : batch.rows) {
      ++seen;
      EXPECT_EQ(row, want.at(id_of(row))) << protocol::fmt_cell(row.at(1)) << " " << protocol::fmt_cell(row.at(2));
    }
  }
  EXPECT_EQ(seen, want.size());
}

TEST(PostgresForms, FloatTextAsTheJsonbNumber) {
  struct Case {
    std::string text;
    std::string numeric;
  } cases[] = {
      {"0", "0"},          {"-0", "0"},        {"1.5", "1.5"},           {"-2.25", "-2.25"},
      {"1e+15", "1000000000000000"},           {"-1e+15", "-1000000000000000"},
      {"1.5e-07", "0.00000015"},               {"1e-05", "0.00001"},     {"1.2345e+2", "123.45"},
      {"1.7976931348623157e+308", "17976931348623157" + std::string(292, '0')},
  };
  std::string out;
  for (const auto& c : cases) EXPECT_EQ(pg::float_as_numeric(c.text, out), c.numeric) << c.text;
  EXPECT_EQ(pg::float_as_numeric("5e-324", out), "0." + std::string(323, '0') + "5");
}

}  // namespace

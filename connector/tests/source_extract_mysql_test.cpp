// Extract planning and the two readers against the seeded test MariaDB: snapshot batching,
// incremental paging in cursor and keyset order, resumption with no row lost or repeated,
// cursor zones, the keyset predicate's index use, and every planning refusal.
#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mysql/mysql_test.hpp"
#include "runtime/queue.hpp"
#include "source/mysql/planning.hpp"
#include "source/query.hpp"
#include "source/registry.hpp"

namespace source = pellox_connect::source;
namespace config = pellox_connect::config;
namespace protocol = pellox_channel::protocol;
namespace my = pellox_connect::source::mysql;
using pellox_testing::mysql::drain;
using pellox_testing::mysql::Drained;
using pellox_testing::mysql::MySqlTest;
using pellox_testing::mysql::run;
using protocol::Cell;
using protocol::Cursor;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Runs extract jobs end to end against a live server: a job names a connection, a table and
// perhaps a cursor column, the registry plans it into a reader, and drain collects what that
// reader sends. With no cursor column the reader is a snapshot, with one it is an incremental
// reader whose plan the tests can inspect. SetUp has to fill the registry before open or reader is
// called. Tests of refusals use open to see the error, while the others use reader and compare the
// drained batches. Tests that need special rows create their own tables through exec.
class ExtractMySql : public MySqlTest {
 protected:
  // Registers three connections: "my" is the normal one, "pg" has the wrong engine, and "bare" is
  // the same server through a DSN that names no database. The Postgres DSN needs no listening
  // server, because the one test that uses it expects a refusal over the engine.
  void SetUp() override {
    MySqlTest::SetUp();
    config::Connection pg;
    pg.engine = config::Engine::Postgres;
    pg.dsn = "postgres://nobody@127.0.0.1:1/none";
    config::Connection bare = connection();
    bare.dsn = no_database_dsn();
    registry.emplace(config::ConnectionMap{{"my", connection()}, {"pg", pg}, {"bare", bare}});
  }

  // Runs planning to its end and hands back the result unopened, so that a test can compare the
  // exact error text. No cursor means a snapshot, and no column list means all columns, which
  // differs from an empty list.
  source::Result<source::ExtractReaderPtr> open(const std::string& schema, const std::string& table,
                                                std::optional<std::string> cursor = std::nullopt,
                                                std::optional<std::vector<std::string>> columns = std::nullopt,
                                                const std::string& ref = "my") {
    protocol::JobSpec job;
    job.source = protocol::MySqlSource{{ref, schema, table, std::move(cursor), std::move(columns)}};
    return run(registry->open_extract(job));
  }
  // Records a planning error as a test failure and returns null. It uses ADD_FAILURE because a
  // fatal ASSERT can only return from a void function, so a caller that keeps the reader checks
  // the pointer itself before use.
  source::ExtractReaderPtr reader(const std::string& table, std::optional<std::string> cursor = std::nullopt,
                                  std::optional<std::vector<std::string>> columns = std::nullopt,
                                  const std::string& schema = "pellox_test") {
    auto r = open(schema, table, std::move(cursor), std::move(columns));
    if (!r) {
      ADD_FAILURE() << r.error();
      return nullptr;
    }
    return std::move(*r);
  }
  // A statement of the test's own, in write mode (tables of its own).
  void exec(const std::string& sql) {
    // Each call may hold several statements separated by semicolons. A failed ASSERT leaves only
    // this helper, and the calling test goes on to its next line.
    auto r = run(source::query_with_budget(connection(config::QueryAccess::Write), sql, protocol::QueryMode::Write, 1, 60000));
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  // Optional because the connections it is built from are put together in SetUp, after the fixture
  // has been constructed.
  std::optional<source::ConnectionRegistry> registry;
};

// Gives the row count of each batch in order. A trailing 0 in an expectation stands for an empty
// final batch, which is still a batch that was sent.
std::vector<std::size_t> sizes(const Drained& d) {
  std::vector<std::size_t> out;
  for (const auto& b : d.batches) out.push_back(b.rows.size());
  return out;
}

// Flattens one column over all batches and checks the stream's rules on the way: the read
// succeeded, only the final batch is marked last, and every batch repeats the same columns. A
// column index beyond a row's cells throws from at().
std::vector<Cell> column_values(const Drained& d, std::size_t col) {
  EXPECT_TRUE(d.status.has_value()) << d.status.error();
  std::vector<Cell> out;
  for (std::size_t i = 0; i < d.batches.size(); ++i) {
    EXPECT_EQ(d.batches[i].last, i + 1 == d.batches.size());
    EXPECT_EQ(d.batches[i].columns, d.batches[0].columns);
    for (const auto& row : d.batches[i].rows) out.push_back(row.at(col));
  }
  return out;
}

// Both ends are included, so ints(2, 7) gives six cells; a start above the end gives none.
std::vector<Cell> ints(int64_t from, int64_t to) {
  std::vector<Cell> out;
  for (int64_t i = from; i <= to; ++i) out.push_back(Cell::integer(i));
  return out;
}

// The cast throws std::bad_cast for a reader that is not incremental. The result refers into the
// reader, so the reader must outlive it; a temporary reader in the argument lasts until the end of
// the full expression.
const my::IncrementalPlan& plan_of(const source::ExtractReaderPtr& r) {
  return dynamic_cast<const my::IncrementalReader&>(*r).plan();
}

// Resumes from the cursor of every batch in turn: the rows up to that batch, then the resumed
// run without its first row (">=" sends the row at the cursor again), must give every row once.
void expect_resumable(source::ExtractReader& again, const Drained& full, std::size_t key_col, uint32_t n) {
  // The chosen column must tell rows apart, otherwise a lost or repeated row could hide behind an
  // equal value.
  auto all = column_values(full, key_col);
  std::size_t before = 0;
  // Stops before the last batch, so only cursors with rows still to come are tried. With rows 1 to
  // 7 in batches of 3, the first turn has before = 3, the resumed read gives 3 to 7, and dropping
  // its first row joins 1 to 3 with 4 to 7.
  for (std::size_t i = 0; i + 1 < full.batches.size(); ++i) {
    const auto& b = full.batches[i];
    before += b.rows.size();
    ASSERT_TRUE(b.cursor.has_value());
    auto resumed = drain(again, b.cursor, n);
    auto rest = column_values(resumed, key_col);
    // Guards the front() and begin() + 1 below, which are undefined on an empty vector.
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.front(), all[before - 1]) << "batch " << i;
    std::vector<Cell> joined(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(before));
    joined.insert(joined.end(), rest.begin() + 1, rest.end());
    EXPECT_EQ(joined, all) << "resumed after batch " << i;
  }
}

// Throws std::bad_variant_access when the cell holds anything but an integer, NULL included.
int64_t as_int(const Cell& c) { return std::get<int64_t>(c.value); }

}  // namespace

TEST_F(ExtractMySql, SnapshotSendsFullBatchesThenTheRest) {
  auto r = reader("events", std::nullopt, std::vector<std::string>{"id"});
  ASSERT_TRUE(r);
  auto d = drain(*r, Cursor{Cursor::Integer{50}}, 50);  // the cursor is ignored
  EXPECT_EQ(sizes(d), (std::vector<std::size_t>{50, 50, 3}));
  auto ids = column_values(d, 0);
  // Sorted before the comparison, so the test does not depend on the order in which a snapshot
  // returns rows.
  std::sort(ids.begin(), ids.end(), [](const Cell& a, const Cell& b) { return as_int(a) < as_int(b); });
  EXPECT_EQ(ids, ints(1, 103));
  for (const auto& b : d.batches) EXPECT_FALSE(b.cursor.has_value());
  // When the rows fill the last batch exactly, an empty batch follows to carry the end mark: 103
  // rows at size 103 give 103 and 0. An empty table likewise gives one empty batch.
  EXPECT_EQ(sizes(drain(*reader("events"), std::nullopt, 103)), (std::vector<std::size_t>{103, 0}));
  EXPECT_EQ(sizes(drain(*reader("empty_table"), std::nullopt, 10)), (std::vector<std::size_t>{0}));
  // A batch size of 0 behaves as 1 instead of looping or sending nothing: the seven rows come
  // singly, followed by the empty final batch.
  EXPECT_EQ(sizes(drain(*reader("ticks"), std::nullopt, 0)), (std::vector<std::size_t>{1, 1, 1, 1, 1, 1, 1, 0}));
}

TEST_F(ExtractMySql, SnapshotCellsOfEveryTypeFamily) {
  auto r = reader("type_families");
  ASSERT_TRUE(r);
  auto d = drain(*r, std::nullopt, 10);
  ASSERT_TRUE(d.status.has_value()) << d.status.error();
  ASSERT_EQ(d.batches.size(), 1u);
  const auto& cols = d.batches[0].columns;
  ASSERT_EQ(cols.size(), 27u);
  EXPECT_EQ(cols[0], (protocol::ResultColumn{"id", "int", "BIGINT"}));
  EXPECT_EQ(cols[8], (protocol::ResultColumn{"bits", "bit", "BIGINT"}));
  EXPECT_EQ(cols[12], (protocol::ResultColumn{"dc", "decimal", "DOUBLE"}));
  EXPECT_EQ(cols[15], (protocol::ResultColumn{"dt", "datetime", "TIMESTAMP"}));
  EXPECT_EQ(cols[24], (protocol::ResultColumn{"js", "longtext", "VARCHAR"}));
  // Rows are looked up by id, so their order in the snapshot does not matter.
  std::map<int64_t, protocol::Row> by_id;
  for (const auto& row : d.batches[0].rows) by_id[as_int(row[0])] = row;
  const auto& full = by_id.at(1);
  EXPECT_EQ(full[1], Cell::integer(-128));
  // The largest signed 64-bit value still travels as an integer. The next cell's value lies above
  // that range, so it arrives as a double, which rounds it to 2^64.
  EXPECT_EQ(full[5], Cell::integer(9223372036854775807));
  EXPECT_EQ(full[6], Cell::float64(18446744073709551615.0));
  EXPECT_EQ(full[7], Cell::integer(1));
  EXPECT_EQ(full[8], Cell::integer(513));  // bit(10) b'1000000001' as its number
  EXPECT_EQ(full[9], Cell::integer(2024));
  EXPECT_EQ(full[10], Cell::float64(1.5));
  EXPECT_EQ(full[12], Cell::float64(12.5));
  EXPECT_EQ(full[13], Cell::text("2024-01-02"));
  EXPECT_EQ(full[15], Cell::text("2024-01-02 03:04:05"));
  EXPECT_EQ(full[16], Cell::text("2024-01-02 03:04:05.123456"));
  EXPECT_EQ(full[20], Cell::text("line one\nline \"two\""));
  EXPECT_EQ(full[21], Cell::text("0AFF"));  // binary travels as upper-case hex
  EXPECT_EQ(full[23], Cell::text("00FF10"));
  // The document is passed on as text, so its keys stay in the stored order, "b" before "a".
  EXPECT_EQ(full[24], Cell::text("{\"b\":1,\"a\":[1,2.5,\"x\"]}"));
  EXPECT_EQ(full[26], Cell::text("x,y"));
  // Row 2 is NULL everywhere but in its id, so this covers the NULL path of each remaining column
  // type.
  for (std::size_t c = 1; c < cols.size(); ++c) EXPECT_EQ(by_id.at(2)[c], Cell::null()) << cols[c].name;
  EXPECT_EQ(by_id.at(3)[20], Cell::text("prénom 名前"));
  EXPECT_EQ(by_id.at(3)[14], Cell::text("-838:59:59"));
}

TEST_F(ExtractMySql, IncrementalKeysetBreaksCursorTiesByTheKey) {
  auto r = reader("events", "updated_at");
  ASSERT_TRUE(r);
  const auto& p = plan_of(r);
  ASSERT_EQ(p.keyset_columns.size(), 2u);
  // Each keyset column carries its own placeholder. A datetime is bound as text and cast, so that
  // the server compares times and not strings, while an integer is bound bare.
  EXPECT_EQ(p.keyset_columns[0], (my::KeysetColumn{"updated_at", "CAST(? AS DATETIME(6))", my::KeyKind::DateTime, "datetime"}));
  EXPECT_EQ(p.keyset_columns[1], (my::KeysetColumn{"id", "?", my::KeyKind::Integer, "bigint"}));
  EXPECT_EQ(p.order_by, "`updated_at` ASC, `id` ASC");
  // A page boundary falls inside each run of four equal times.
  auto d = drain(*r, std::nullopt, 10);
  EXPECT_EQ(sizes(d), (std::vector<std::size_t>{10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 3}));
  // Ids in unbroken ascending order show that rows with equal times are neither skipped nor
  // repeated where a page ends between them.
  EXPECT_EQ(column_values(d, 0), ints(1, 103));
  expect_resumable(*reader("events", "updated_at"), d, 0, 10);
}

// The written-out predicate lets MariaDB read a page as an index range; a row-value
// comparison would make it scan from the table's start on every page.
TEST_F(ExtractMySql, KeysetPagesAreIndexRanges) {
  auto r = reader("events", "updated_at");
  ASSERT_TRUE(r);
  // A keyset cursor holds one value for each ordering column, in the plan's order: first the time,
  // then the id that breaks ties.
  Cursor at{Cursor::Keyset{{{"updated_at", protocol::CursorScalar{protocol::CursorScalar::Timestamp{"2024-03-01 00:00:20"}}},
                            {"id", protocol::CursorScalar{protocol::CursorScalar::Integer{82}}}}}};
  auto q = my::page_query(plan_of(r), at, false, 5);
  // The lambda captures nothing and takes its arguments by value, so the coroutine frame owns them
  // across each co_await. Captures would live in the lambda object instead, which could be gone
  // when the coroutine resumes.
  auto task = [](std::string dsn, my::PageQuery q) -> boost::asio::awaitable<std::vector<std::string>> {
    auto conn = co_await my::connect(dsn);
    if (!conn) throw std::runtime_error(conn.error());
    auto e = co_await conn->query("EXPLAIN " + q.sql, q.params);
    if (!e) throw std::runtime_error(e.error());
    std::vector<std::string> out;
    // In EXPLAIN output, column 3 is the access type and column 5 the chosen key. A scan of the
    // whole table would show "ALL" with no key.
    for (const auto& row : e->rows) out.push_back(row.at(3).value_or("") + "/" + row.at(5).value_or(""));
    co_return out;
  };
  EXPECT_EQ(run(task(dsn, q)), (std::vector<std::string>{"range/events_updated"}));
  auto d = drain(*r, at, 5);
  // The comparison includes the cursor's own row, so id 82 comes back first.
  EXPECT_EQ(column_values(d, 0), ints(82, 103));
}

TEST_F(ExtractMySql, IncrementalIntegerCursorPagesAndEnds) {
  auto r = reader("ticks", "seq");
  ASSERT_TRUE(r);
  // An empty keyset means that the cursor column alone orders the rows, and cursors are then plain
  // values instead of lists of keys.
  EXPECT_TRUE(plan_of(r).keyset_columns.empty());
  EXPECT_EQ(plan_of(r).order_by, "`seq` ASC");
  auto seven = drain(*r, std::nullopt, 3);
  EXPECT_EQ(sizes(seven), (std::vector<std::size_t>{3, 3, 1}));
  // A batch's cursor is the value of its last row, here 3 for rows 1 to 3.
  EXPECT_EQ(seven.batches[0].cursor, (Cursor{Cursor::Integer{3}}));
  EXPECT_EQ(seven.batches.back().cursor, (Cursor{Cursor::Integer{7}}));
  // Six rows fill two batches of 3, and the empty final batch repeats cursor 7 from the batch
  // before it. Without that, the last batch of the run would carry no position to resume from.
  auto six = drain(*reader("ticks", "seq"), Cursor{Cursor::Integer{2}}, 3);  // 2..7, the saved row again
  EXPECT_EQ(sizes(six), (std::vector<std::size_t>{3, 3, 0}));
  EXPECT_EQ(six.batches.back().cursor, (Cursor{Cursor::Integer{7}}));
  EXPECT_EQ(column_values(six, 0), ints(2, 7));
  // With nothing at or after 100, the given cursor is handed back, so an idle run does not lose
  // its position. With neither rows nor a starting cursor there is none to report, as the empty
  // table shows.
  auto none = drain(*reader("ticks", "seq"), Cursor{Cursor::Integer{100}}, 3);
  EXPECT_EQ(sizes(none), (std::vector<std::size_t>{0}));
  EXPECT_EQ(none.batches[0].cursor, (Cursor{Cursor::Integer{100}}));
  auto e = drain(*reader("empty_table", "id"), std::nullopt, 3);
  EXPECT_EQ(sizes(e), (std::vector<std::size_t>{0}));
  EXPECT_FALSE(e.batches[0].cursor.has_value());
}

TEST_F(ExtractMySql, DatetimeAndDateCursors) {
  auto r = reader("ticks", "at", std::vector<std::string>{"seq"});
  ASSERT_TRUE(r);
  auto full = drain(*r, std::nullopt, 2);
  ASSERT_TRUE(full.batches[0].cursor.has_value());
  EXPECT_EQ(*full.batches[0].cursor, (Cursor{Cursor::Timestamp{"2024-05-01 02:00:00"}}));
  EXPECT_EQ(full.batches[0].columns.size(), 2u);  // the cursor column is appended
  // The appended cursor column comes after the requested ones, so index 0 is still seq.
  auto resumed = drain(*reader("ticks", "at", std::vector<std::string>{"seq"}), full.batches[0].cursor, 2);
  EXPECT_EQ(column_values(resumed, 0), ints(2, 7));
  // The fraction counts: row 3 is at 03:00:00 exactly, which lies before 03:00:00.9999999, so the
  // read starts at row 4. Dropping the fraction would bring row 3 back. The T separator is
  // accepted too.
  auto iso = drain(*reader("ticks", "at", std::vector<std::string>{"seq"}), Cursor{Cursor::Timestamp{"2024-05-01T03:00:00.9999999"}}, 10);
  EXPECT_EQ(column_values(iso, 0), ints(4, 7));
  auto days = drain(*reader("ticks", "day", std::vector<std::string>{"seq"}), Cursor{Cursor::Timestamp{"2024-05-05"}}, 10);
  EXPECT_EQ(column_values(days, 0), ints(4, 7));
  // A DATETIME holds wall-clock text of no zone: a cursor's zone is dropped, not shifted.
  for (const char* zoned : {"2024-05-01T03:00:00+02:00", "2024-05-01 03:00:00 -05:00", "2024-05-01T03:00:00Z"}) {
    // All three spellings must act as 03:00:00. Shifting the +02:00 one to UTC would give 01:00:00
    // and return row 2 as well.
    auto d = drain(*reader("ticks", "at", std::vector<std::string>{"seq"}), Cursor{Cursor::Timestamp{zoned}}, 2);
    EXPECT_EQ(column_values(d, 0), ints(3, 7)) << zoned;
  }
}

// A zone is converted into the reader's session zone (UTC), not cut off.
TEST_F(ExtractMySql, ACursorWithAZoneIsConvertedToTheSessionsTime) {
  // 12:00 at +02:00 is 10:00 UTC and so starts at row 3, the same as the last case, which has no
  // zone and is read as session time. 05:30 at -05:00 is 10:30 UTC and starts at row 4.
  struct Case {
    const char* cursor;
    std::vector<Cell> seqs;
  } cases[] = {
      {"2024-05-01T12:00:00+02:00", ints(3, 5)},
      {"2024-05-01 05:30:00 -05:00", ints(4, 5)},
      {"2024-05-01T09:00:00Z", ints(2, 5)},
      {"2024-05-01T10:00:00", ints(3, 5)},
  };
  for (const auto& c : cases) {
    auto d = drain(*reader("instants", "at", std::vector<std::string>{"seq"}), Cursor{Cursor::Timestamp{c.cursor}}, 10);
    EXPECT_EQ(column_values(d, 0), c.seqs) << c.cursor;
  }
  // events.updated_at is a DATETIME: its key's zone is dropped without shifting.
  auto keyed = drain(*reader("events", "updated_at", std::vector<std::string>{"id"}),
                     Cursor{Cursor::Keyset{{{"updated_at", protocol::CursorScalar{protocol::CursorScalar::Timestamp{"2024-03-01T00:00:20+01:00"}}},
                                            {"id", protocol::CursorScalar{protocol::CursorScalar::Integer{82}}}}}},
                     50);
  EXPECT_EQ(column_values(keyed, 0), ints(82, 103));
  // An offset that the server cannot convert fails the read with the cursor named in the error,
  // before any batch is sent; it does not fall back to reading from the start.
  auto bad = drain(*reader("instants", "at"), Cursor{Cursor::Timestamp{"2024-05-01T10:00:00+99:00"}}, 10);
  ASSERT_FALSE(bad.status.has_value());
  EXPECT_EQ(bad.status.error(), "cursor timestamp '2024-05-01T10:00:00+99:00' cannot be converted to UTC on the server");
  EXPECT_TRUE(bad.batches.empty());
}

TEST_F(ExtractMySql, WideDecimalKeysResumeExactly) {
  auto r = reader("wide_keys", "batch");
  ASSERT_TRUE(r);
  auto d = drain(*r, std::nullopt, 4);
  // The second key is checked as text because a double keeps only about 17 significant digits, and
  // this one has 32.
  const auto& cursor = d.batches.at(0).cursor;
  ASSERT_TRUE(cursor.has_value());
  const auto& ks = std::get<Cursor::Keyset>(cursor->kind);
  ASSERT_EQ(ks.keys.size(), 2u);
  EXPECT_EQ(ks.keys[1].column, "k");
  // The key keeps every digit and is compared as a decimal; as doubles, four rows would be one.
  EXPECT_EQ(ks.keys[1].value, (protocol::CursorScalar{protocol::CursorScalar::Text{"12345678901234567890123456789004"}}));
  std::set<std::string> notes;
  for (const auto& b : d.batches)
    for (const auto& row : b.rows) notes.insert(std::get<std::string>(row.at(2).value));
  // Keys that collapsed into one value would make a page skip rows, leaving fewer than 23 distinct
  // notes.
  EXPECT_EQ(notes.size(), 23u);
  // Column 2, the note, identifies the rows here, since its 23 values are all distinct.
  expect_resumable(*reader("wide_keys", "batch"), d, 2, 4);
}

TEST_F(ExtractMySql, BinaryKeysTravelAsHex) {
  auto r = reader("byte_keys", "batch");
  ASSERT_TRUE(r);
  // UNHEX turns the bound hex back into bytes, so the server compares the key as stored and can
  // match it against the column directly.
  EXPECT_EQ(plan_of(r).keyset_columns.at(1).placeholder, "UNHEX(?)");
  auto d = drain(*r, std::nullopt, 3);
  auto keys = column_values(d, 0);
  ASSERT_EQ(keys.size(), 10u);
  EXPECT_EQ(keys.front(), Cell::text("1900FF"));
  expect_resumable(*reader("byte_keys", "batch"), d, 0, 3);
  // A cursor given as bytes is sent as the same hex.
  auto from_bytes = drain(*reader("byte_keys", "batch"),
                          Cursor{Cursor::Keyset{{{"batch", protocol::CursorScalar{protocol::CursorScalar::Integer{3}}},
                                                 {"k", protocol::CursorScalar{protocol::CursorScalar::Bytes{{0xE1, 0x00, 0xFF}}}}}}},
                          10);
  // The bytes E1 00 FF become the text E100FF, and the read starts at that very row. The zero byte
  // in the middle must not end the value early.
  EXPECT_EQ(column_values(from_bytes, 0), (std::vector<Cell>{Cell::text("E100FF"), Cell::text("FA00FF")}));
}

TEST_F(ExtractMySql, CompositeKeyTieBreakersAreAppended) {
  // Only name is requested, yet the batch also needs the cursor column and both key columns,
  // because the next cursor is built from values in the last row. They are added after the
  // requested column.
  auto r = reader("composite_pk", "updated_at", std::vector<std::string>{"name"});
  ASSERT_TRUE(r);
  const auto& p = plan_of(r);
  std::vector<std::string> names;
  for (const auto& c : p.batch_columns) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"name", "updated_at", "tenant_id", "id"}));
  EXPECT_EQ(p.order_by, "`updated_at` ASC, `tenant_id` ASC, `id` ASC");
  auto d = drain(*r, std::nullopt, 7);
  auto rows = column_values(d, 0);
  std::set<std::string> unique_names;
  for (const auto& c : rows) unique_names.insert(std::get<std::string>(c.value));
  // The two counts work together: 40 rows rule out a loss, and 40 distinct names rule out a repeat
  // that makes up for one.
  EXPECT_EQ(rows.size(), 40u);
  EXPECT_EQ(unique_names.size(), 40u);
  expect_resumable(*reader("composite_pk", "updated_at", std::vector<std::string>{"name"}), d, 0, 7);
}

TEST_F(ExtractMySql, UniqueCursorsNeedNoTieBreakers) {
  // A unique cursor column cannot tie, so no key columns are added and the plan's keyset stays
  // empty.
  EXPECT_TRUE(plan_of(reader("ticks", "at")).keyset_columns.empty());
  EXPECT_TRUE(plan_of(reader("uniq", "id")).keyset_columns.empty());
  // First column of a two-column unique index, and a plain index: not unique.
  EXPECT_EQ(plan_of(reader("uniq", "pair_a")).keyset_columns.size(), 2u);
  EXPECT_EQ(plan_of(reader("uniq", "seq_no")).keyset_columns.size(), 2u);
}

TEST_F(ExtractMySql, OddIdentifiers) {
  // Names are used both as quoted identifiers and as string keys of JSON_OBJECT, which need
  // different escaping: a backtick would end the first, a quote or backslash would upset the
  // second.
  auto r = reader("we`ird.table", "Id");
  ASSERT_TRUE(r);
  auto d = drain(*r, std::nullopt, 2);
  EXPECT_EQ(column_values(d, 0), ints(1, 3));
  const auto& cols = d.batches[0].columns;
  EXPECT_EQ(cols[1].name, "sel`ect.col");
  EXPECT_EQ(cols[2].name, "it's\\back");
  EXPECT_EQ(d.batches[0].rows[0][1], Cell::text("one"));
  EXPECT_EQ(d.batches[0].rows[0][2], Cell::text("a"));
  EXPECT_EQ(d.batches[0].rows[0][3], Cell::text("é"));
  EXPECT_EQ(d.batches[0].rows[0][4], Cell::integer(10));
  // The schema name contains a dot and a backtick as well, so it must be quoted apart from the
  // table name and not split at the dot.
  auto snap = reader("Mixed.Case", std::nullopt, std::vector<std::string>{"label"}, "odd.db`x");
  ASSERT_TRUE(snap);
  EXPECT_EQ(drain(*snap, std::nullopt, 5).batches.at(0).rows.size(), 2u);
}

TEST_F(ExtractMySql, AnEmptySchemaIsTheDsnsDatabase) {
  auto r = open("", "ticks", std::string("seq"));
  ASSERT_TRUE(r.has_value()) << r.error();
  // The plan holds the resolved database name, so error messages name the real table as well.
  EXPECT_EQ(plan_of(*r).schema, "pellox_test");
  EXPECT_EQ(open("", "nope").error(), "table pellox_test.nope not found or has no columns");
  EXPECT_EQ(open("", "ticks", std::nullopt, std::nullopt, "bare").error(), std::string(my::kNoDefaultDatabaseExtract));
  // The DSN's database is needed only when the job leaves the schema empty; a named schema works
  // without it.
  EXPECT_TRUE(open("pellox_test", "ticks", std::nullopt, std::nullopt, "bare").has_value());
}

TEST_F(ExtractMySql, AnEmptyColumnListShipsRowsWithoutCells) {
  auto d = drain(*reader("ticks", std::nullopt, std::vector<std::string>{}), std::nullopt, 5);
  ASSERT_TRUE(d.status.has_value()) << d.status.error();
  // The rows are still counted and batched, 7 rows at size 5 giving 5 and 2, though none of them
  // carries a cell.
  EXPECT_EQ(sizes(d), (std::vector<std::size_t>{5, 2}));
  EXPECT_TRUE(d.batches[0].columns.empty());
  EXPECT_TRUE(d.batches[0].rows[0].empty());
  // An incremental read adds its cursor column even to an empty list, so the batches have one
  // column and column 0 is seq.
  auto i = drain(*reader("ticks", "seq", std::vector<std::string>{}), std::nullopt, 5);
  EXPECT_EQ(column_values(i, 0), ints(1, 7));
}

TEST_F(ExtractMySql, PlanningRefusals) {
  // Column names are matched exactly, so "ID" does not find id even though the server itself
  // ignores case there. An empty cursor is a name that is not found, not a request for a snapshot.
  // In a column list, the first name that is missing is the one reported.
  struct Case {
    std::string table;
    std::optional<std::string> cursor;
    std::optional<std::vector<std::string>> columns;
    std::string error;
  } cases[] = {
      {"nope", std::nullopt, std::nullopt, "table pellox_test.nope not found or has no columns"},
      {"events", "", std::nullopt, "cursor column '' not found on pellox_test.events"},
      {"events", "ID", std::nullopt, "cursor column 'ID' not found on pellox_test.events"},
      {"uniq", "maybe_ts", std::nullopt, my::nullable_cursor_message("maybe_ts", "pellox_test", "uniq")},
      {"type_families", "bits", std::nullopt, my::nullable_cursor_message("bits", "pellox_test", "type_families")},
      {"uniq", "code", std::nullopt, "unsupported cursor column type 'varchar' (need an integer or datetime/timestamp/date)"},
      {"no_pk", "updated_at", std::nullopt, my::not_unique_message("updated_at", "pellox_test", "no_pk")},
      {"events", std::nullopt, std::vector<std::string>{"ID"}, "requested column 'ID' not found"},
      {"events", "id", std::vector<std::string>{"id", "payload", "nope"}, "requested column 'nope' not found"},
  };
  for (const auto& c : cases) {
    auto r = open("pellox_test", c.table, c.cursor, c.columns);
    ASSERT_FALSE(r.has_value()) << c.table;
    EXPECT_EQ(r.error(), c.error) << c.table;
  }
  EXPECT_EQ(open("pellox_test", "events", std::nullopt, std::nullopt, "pg").error(), "connection 'pg' is postgres, not mysql");
}

TEST_F(ExtractMySql, RefusedLoginStopsPlanning) {
  config::Connection wrong = connection();
  wrong.dsn = wrong_password_dsn();
  // Uses a registry of its own, because the shared one holds a working login under the same name.
  source::ConnectionRegistry reg({{"my", wrong}});
  protocol::JobSpec job;
  job.source = protocol::MySqlSource{{"my", "pellox_test", "events", std::nullopt, std::nullopt}};
  auto r = run(reg.open_extract(job));
  ASSERT_FALSE(r.has_value());
  // Only the start is compared, as the rest of the server's message depends on the user and the
  // client host.
  EXPECT_THAT(r.error(), StartsWith("ERROR 1045 (28000): Access denied"));
}

TEST_F(ExtractMySql, AGoneReceiverEndsTheReadQuietly) {
  // The last argument is how many batches the receiver takes before it goes away. With 0 and with
  // 2 the reader must stop with a success status, since a receiver that leaves is not a read
  // error.
  auto d = drain(*reader("events"), std::nullopt, 5, 0);
  EXPECT_TRUE(d.status.has_value());
  EXPECT_TRUE(d.batches.empty());
  auto two = drain(*reader("events", "id"), std::nullopt, 5, 2);
  EXPECT_TRUE(two.status.has_value());
  EXPECT_EQ(two.batches.size(), 2u);
}

namespace {

// The coroutine owns the receiver, which keeps it alive until the abort has been emitted. If it
// were destroyed earlier, the reader would see a gone receiver and end quietly, and the
// cancellation would not be tested.
boost::asio::awaitable<void> take_one_then_stall(pellox_channel::runtime::Receiver<source::ExtractBatch> rx,
                                                 boost::asio::cancellation_signal& cancel, std::function<bool()> stalled) {
  auto first = co_await rx.receive();
  EXPECT_TRUE(first.has_value());
  // Nothing more is received; once the server's stream waits on us, the job is aborted.
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
  // Allows 300 waits of 100 ms, about 30 seconds plus the time of the checks. stalled() blocks
  // this thread, so the awaited timer is what gives the reader, on the same io_context, a chance
  // to run.
  for (int i = 0; i < 300 && !stalled(); ++i) {
    t.expires_after(std::chrono::milliseconds(100));
    co_await t.async_wait(boost::asio::use_awaitable);
  }
  cancel.emit(boost::asio::cancellation_type::terminal);
}

}  // namespace

// The snapshot's session may wait on a slow job far longer than the server's default write
// time-out; an aborted read closes its connection at once.
TEST_F(ExtractMySql, AStalledSnapshotKeepsItsSessionAndAnAbortClosesIt) {
  // Larger than the socket buffers, so that the server's stream waits on the reader.
  auto made = run(source::query_with_budget(
      connection(config::QueryAccess::Write),
      "SET SESSION max_recursive_iterations = 1000000; CREATE TABLE IF NOT EXISTS stall_rows AS WITH RECURSIVE "
      "s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 200000) SELECT n, REPEAT('x', 200) AS pad FROM s",
      protocol::QueryMode::Write, 1, 60000));
  // The pad column alone is 200000 * 200 = 40 million bytes. The recursion limit is raised in the
  // same call because it is a session setting and has to hold for the CREATE that follows.
  ASSERT_TRUE(made.has_value()) << made.error();
  auto r = reader("stall_rows");
  ASSERT_TRUE(r);
  // Counts other sessions from a connection of its own and leaves itself out. A failed query gives
  // -1, which matches neither the 1 that proves the snapshot is open nor the 0 that proves it is
  // closed.
  auto sessions = [&](const std::string& where) {
    auto q = run(source::query_with_budget(
        connection(),
        fmt::format("SELECT COUNT(*) FROM information_schema.processlist WHERE id <> CONNECTION_ID() AND {}", where),
        protocol::QueryMode::Read, 1, 5000));
    return q ? as_int(q->rows.at(0).at(0)) : -1;
  };
  // Other tests stream snapshots from the same server at the same time: only this table's counts.
  const std::string snapshot_session = "info LIKE 'SELECT CAST(JSON_OBJECT(%' AND info LIKE '%stall_rows%'";
  boost::asio::io_context ctx;
  boost::asio::cancellation_signal cancel;
  bool aborted = false;
  int64_t seen_stalled = 0;
  // With room for 4 batches of one row each, the reader soon has to wait for space once the
  // receiver stops, and the server's stream then backs up behind it.
  auto [tx, rx] = pellox_channel::runtime::make_queue<source::ExtractBatch>(ctx.get_executor(), 4);
  boost::asio::co_spawn(ctx, r->read_batches(std::nullopt, 1, std::move(tx)),
                        boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, source::Status) {
                          // A cancelled read completes with an exception, while a normal or quiet
                          // end completes with none, so this tells the two apart.
                          aborted = e != nullptr;
                        }));
  std::function<bool()> stalled = [&] {
    seen_stalled = sessions(snapshot_session);
    return seen_stalled == 1;
  };
  boost::asio::co_spawn(ctx, take_one_then_stall(std::move(rx), cancel, stalled), boost::asio::detached);
  // Both coroutines run on this one thread, so the flags they share need no locking. run() returns
  // when both have finished.
  ctx.run();
  EXPECT_TRUE(aborted);
  EXPECT_EQ(seen_stalled, 1);
  // The server notices a closed connection only after a moment, so the count is polled for about 5
  // seconds before the final check.
  for (int i = 0; i < 50 && sessions(snapshot_session) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sessions(snapshot_session), 0);
}

TEST_F(ExtractMySql, ABadRowFailsThePageWithoutAFinalBatch) {
  // The plan is built by hand because planning refuses a float cursor column. Declaring the kind
  // as Integer makes the reader meet a value, 1.5, that it cannot turn into a cursor.
  my::IncrementalPlan p;
  p.schema = "pellox_test";
  p.table = "type_families";
  p.cursor_column = "f";
  p.batch_columns = {my::result_column("id", "int"), my::result_column("f", "float")};
  p.json_expr = "JSON_OBJECT('id', `id`, 'f', `f`)";
  p.order_by = "`id` ASC";
  p.cursor_kind = my::CursorKind::Integer;
  auto pool = run(my::Pool::open(dsn));
  ASSERT_TRUE(pool.has_value()) << pool.error();
  my::IncrementalReader bad(p, std::move(*pool));
  auto d = drain(bad, std::nullopt, 10);
  ASSERT_FALSE(d.status.has_value());
  EXPECT_EQ(d.status.error(), "cursor value not an integer: 1.5");
  // The whole page is withheld, so the receiver gets neither rows without a usable cursor nor a
  // final batch that would look like a finished read.
  EXPECT_TRUE(d.batches.empty());
}

// JSON_OBJECT writes a FLOAT rounded to 6 digits: values exact in a 32-bit float arrive as stored.
TEST_F(ExtractMySql, FloatsArriveAsStored) {
  exec("CREATE OR REPLACE TABLE x_floats (id int PRIMARY KEY, f float, d double); "
       "INSERT INTO x_floats VALUES (1, 1234567, 1234567), (2, 16777216, 16777216), (3, -0.375, 0.1), (4, 3.0e38, 1e300)");
  // 1234567 has seven digits and would arrive as 1234570 if it were rounded to six. 3.0e38 has no
  // exact 32-bit form, so the expected value is the nearest float widened to double, not the
  // double 3.0e38.
  auto d = drain(*reader("x_floats", "id"), std::nullopt, 10);
  // A whole number travels as an int cell, as a DOUBLE's does.
  EXPECT_EQ(column_values(d, 1), (std::vector<Cell>{Cell::integer(1234567), Cell::integer(16777216), Cell::float64(-0.375),
                                                    Cell::float64(static_cast<double>(3.0e38f))}));
  EXPECT_EQ(column_values(d, 2), (std::vector<Cell>{Cell::integer(1234567), Cell::integer(16777216), Cell::float64(0.1),
                                                    Cell::float64(1e300)}));
}

// Tie-breakers bound back as text would be compared as the server compares text with their type
// (an enum by its text, not its declaration order): they are refused at planning.
TEST_F(ExtractMySql, FloatEnumAndSetTieBreakersAreRefused) {
  // The same INSERT of 1, 2 and 3 suits all three types: a number picks an enum member by its
  // position and set members by their bits, so 3 stands for 'z,a'.
  const struct {
    const char* table;
    const char* type;
  } cases[] = {{"x_key_float", "float"}, {"x_key_enum", "enum('z','b','a')"}, {"x_key_set", "set('z','a')"}};
  for (const auto& c : cases) {
    exec(fmt::format("CREATE OR REPLACE TABLE {0} (grp int NOT NULL, k {1} NOT NULL, PRIMARY KEY (grp, k)); "
                     "INSERT INTO {0} (grp, k) VALUES (1, 1), (1, 2), (1, 3)",
                     c.table, c.type));
    auto r = open("pellox_test", c.table, "grp");
    ASSERT_FALSE(r.has_value()) << c.table;
    // Cuts the declaration down to its bare type name, enum('z','b','a') to enum. For float there
    // is no bracket, find returns npos, and substr keeps the whole text.
    const std::string data_type = std::string(c.type).substr(0, std::string(c.type).find('('));
    EXPECT_EQ(r.error(), my::unusable_key_message("k", data_type, "pellox_test", c.table));
    // The check above builds its expectation with the helper from the planning code, so this one
    // pins the start of the wording independently.
    EXPECT_THAT(r.error(), StartsWith(fmt::format("keyset column 'k' on pellox_test.{} has type '{}'", c.table, data_type)));
  }
}

// A spatial column made MariaDB build the whole row's JSON as binary: it ships as WKT, and the
// row's other texts and non-ASCII column names keep every character.
TEST_F(ExtractMySql, SpatialColumnsShipAsTextAndLeaveTheRestIntact) {
  exec("CREATE OR REPLACE TABLE x_geo (id int PRIMARY KEY, pt point, shape geometry, s varchar(20), `naïve` varchar(10)) "
       "DEFAULT CHARSET=utf8mb4; "
       "INSERT INTO x_geo VALUES (1, POINT(1.5, 2), ST_GeomFromText('LINESTRING(0 0,1 1)'), 'héllo ñ € 😀', 'ü'), "
       "(2, NULL, NULL, NULL, NULL)");
  // Runs once with no cursor and once with one, so that both readers are covered.
  for (auto cursor : {std::optional<std::string>(), std::optional<std::string>("id")}) {
    auto d = drain(*reader("x_geo", cursor), std::nullopt, 10);
    ASSERT_TRUE(d.status.has_value()) << d.status.error();
    // The column keeps its real source type even though its cells are sent as text.
    ASSERT_EQ(d.batches.at(0).columns.at(1).source_type, "point");
    std::map<int64_t, protocol::Row> by_id;
    for (const auto& b : d.batches)
      for (const auto& row : b.rows) by_id[as_int(row[0])] = row;
    EXPECT_EQ(by_id.at(1), (protocol::Row{Cell::integer(1), Cell::text("POINT(1.5 2)"), Cell::text("LINESTRING(0 0,1 1)"),
                                          Cell::text("héllo ñ € 😀"), Cell::text("ü")}));
    // NULL geometries must stay NULL and not become empty text.
    EXPECT_EQ(by_id.at(2), (protocol::Row{Cell::integer(2), Cell::null(), Cell::null(), Cell::null(), Cell::null()}));
  }
}

// The server gives NULL for a row's JSON longer than max_allowed_packet: the failure says so.
TEST_F(ExtractMySql, ARowLongerThanMaxAllowedPacketNamesTheLimit) {
  exec("CREATE OR REPLACE TABLE x_wide (id int PRIMARY KEY, a longtext, b longtext); "
       "INSERT INTO x_wide VALUES (1, 'small', 'row'); "
       "INSERT INTO x_wide SELECT 2, REPEAT('a', 9000000), REPEAT('b', 9000000)");
  auto limit = run(source::query_with_budget(connection(), "SELECT @@max_allowed_packet", protocol::QueryMode::Read, 1, 10000));
  ASSERT_TRUE(limit.has_value()) << limit.error();
  const int64_t bytes = as_int(limit->rows.at(0).at(0));
  // Row 2 holds 2 * 9000000 = 18000000 characters, so its JSON passes the limit only if the limit
  // is below that. The limit is read from the server, since the error message has to quote the
  // actual number.
  ASSERT_LT(bytes, 18000000) << "the fixture's max_allowed_packet is too large for this test";
  const std::string expected = fmt::format(
      "a row's JSON text is longer than the server's max_allowed_packet ({} bytes), so the server returned NULL for "
      "it; raise max_allowed_packet on the server, or leave the largest columns out of the job's columns",
      bytes);
  for (auto cursor : {std::optional<std::string>(), std::optional<std::string>("id")}) {
    auto d = drain(*reader("x_wide", cursor), std::nullopt, 10);
    ASSERT_FALSE(d.status.has_value());
    EXPECT_EQ(d.status.error(), expected);
  }
  // The same table reads through once the wide columns are left out, the row that failed before
  // included, which bears out the advice in the message.
  auto narrow = drain(*reader("x_wide", "id", std::vector<std::string>{"id"}), std::nullopt, 10);
  EXPECT_EQ(column_values(narrow, 0), ints(1, 2));
}

// Extract planning and the two readers against the seeded test database: snapshot batching,
// incremental paging in cursor and keyset order, resumption with no row lost or repeated,
// and every planning refusal.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <map>
#include <set>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pg/pg_test.hpp"
#include "source/postgres/planning.hpp"
#include "source/query.hpp"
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
using protocol::Cursor;
using ::testing::HasSubstr;

namespace {

// Fixture over the seeded database: SetUp builds a registry, open and reader plan one extract job
// through it, and read_tagged runs a whole read against a table of its own. Tests that need
// special connection options build a registry of their own and leave the shared one alone.
class ExtractPg : public PgTest {
 protected:
  // The base SetUp runs first, since connection() is taken from the fixture it prepares. The entry
  // "my" exists to be refused: the engine check in PlanningRefusals has to answer before anything
  // tries to reach the MySQL address.
  void SetUp() override {
    PgTest::SetUp();
    config::Connection my;
    my.engine = config::Engine::MySql;
    my.dsn = "mysql://nobody@127.0.0.1:1/none";
    registry.emplace(config::ConnectionMap{{"pg", connection()}, {"my", my}});
  }

  // Returns the planning result as it is, error included, so that refusal tests can compare the
  // message. Leaving out the cursor asks for a snapshot, giving one asks for an incremental read;
  // leaving out the columns asks for the whole table, which is not the same as an empty list.
  source::Result<source::ExtractReaderPtr> open(const std::string& schema, const std::string& table,
                                                std::optional<std::string> cursor = std::nullopt,
                                                std::optional<std::vector<std::string>> columns = std::nullopt) {
    protocol::JobSpec job;
    job.source = protocol::PostgresSource{{"pg", schema, table, std::move(cursor), std::move(columns)}};
    return run(registry->open_extract(job));
  }
  // For tests that expect planning to succeed. ADD_FAILURE does not stop the calling test, so
  // after a refusal the caller goes on with a null pointer and has to stop itself, as the
  // ASSERT_TRUE checks on the result do.
  source::ExtractReaderPtr reader(const std::string& table, std::optional<std::string> cursor = std::nullopt,
                                  std::optional<std::vector<std::string>> columns = std::nullopt,
                                  const std::string& schema = "public") {
    auto r = open(schema, table, std::move(cursor), std::move(columns));
    if (!r) {
      ADD_FAILURE() << r.error();
      return nullptr;
    }
    return std::move(*r);
  }
  // Empty until SetUp has run, because the connections it is built from come from the base
  // fixture.
  std::optional<source::ConnectionRegistry> registry;

  // A read of a new table of 20,000 rows (id, its key, and note) through connections named
  // `app`, into a queue of one batch that `consume` takes from; the table goes afterwards.
  using Consume = std::function<boost::asio::awaitable<void>(pellox_channel::runtime::Receiver<source::ExtractBatch>)>;
  // The name `app` is both the table's name and the application_name of the connections, so a
  // consumer can find the reader's backends in pg_stat_activity. The consumer factory is handed
  // the result object, into which its coroutine puts the batches; the status is filled in when the
  // reader completes.
  Drained read_tagged(const std::string& app, std::optional<std::string> cursor,
                      const std::function<Consume(Drained&)>& consumer) {
    Drained out;
    const auto admin = connection(config::QueryAccess::Write);
    // The primary key is what lets "id" serve as a cursor: without a unique index or a key to
    // break ties, planning refuses the incremental read.
    for (const auto& sql : {fmt::format("CREATE TABLE {} AS SELECT g AS id, md5(g::text) AS note "
                                        "FROM generate_series(1, 20000) g",
                                        app),
                            fmt::format("ALTER TABLE {} ADD PRIMARY KEY (id)", app)}) {
      auto made = run(source::query_with_budget(admin, sql, protocol::QueryMode::Write, 1, 30000));
      if (!made) {
        ADD_FAILURE() << made.error();
        return out;
      }
    }
    config::Connection tagged = connection();
    // The option joins a query string the DSN may already have: "?" starts one, "&" extends one.
    // Only this connection carries the name, so queries made through `admin` do not find
    // themselves under it.
    tagged.dsn = dsn + (dsn.find('?') == std::string::npos ? "?" : "&") + "application_name=" + app;
    source::ConnectionRegistry reg({{"pg", tagged}});
    protocol::JobSpec job;
    job.source = protocol::PostgresSource{{"pg", "public", app, std::move(cursor), std::nullopt}};
    auto reader = run(reg.open_extract(job));
    if (reader) {
      boost::asio::io_context ctx;
      // With 20,000 rows in batches of 2,000 the reader has ten full batches to send into room for
      // one, so it is sure to be waiting in a send while the consumer does something else.
      auto [tx, rx] = pellox_channel::runtime::make_queue<source::ExtractBatch>(ctx.get_executor(), 1);
      boost::asio::co_spawn(ctx, (*reader)->read_batches(std::nullopt, 2000, std::move(tx)),
                            [&](std::exception_ptr e, source::Status s) {
                              EXPECT_FALSE(e);
                              out.status = std::move(s);
                            });
      const Consume consume = consumer(out);  // outlives the coroutine, which refers to its captures
      boost::asio::co_spawn(ctx, consume(std::move(rx)), boost::asio::detached);
      // Returns once both coroutines have finished and no work is left, so the status and the
      // batches are complete before the table is dropped.
      ctx.run();
    } else {
      ADD_FAILURE() << reader.error();
    }
    (void)run(source::query_with_budget(admin, "DROP TABLE " + app, protocol::QueryMode::Write, 1, 5000));
    return out;
  }
};

// An empty closing batch is kept as a 0, which is how the tests tell a table that fits its batches
// exactly, {103, 0}, from one that ends in a short batch, {50, 50, 3}.
std::vector<std::size_t> sizes(const Drained& d) {
  std::vector<std::size_t> out;
  for (const auto& b : d.batches) out.push_back(b.rows.size());
  return out;
}

// Checks the batch contract and returns the value of column `col` of every row, in order.
std::vector<Cell> column_values(const Drained& d, std::size_t col) {
  // The streamed error() is evaluated only when the check fails, so it is not called on a status
  // that holds a value.
  EXPECT_TRUE(d.status.has_value()) << d.status.error();
  std::vector<Cell> out;
  for (std::size_t i = 0; i < d.batches.size(); ++i) {
    // The flag must be set on the final batch and on no other: with three batches it has to read
    // false, false, true.
    EXPECT_EQ(d.batches[i].last, i + 1 == d.batches.size());
    EXPECT_EQ(d.batches[i].columns, d.batches[0].columns);
    for (const auto& row : d.batches[i].rows) out.push_back(row.at(col));
  }
  return out;
}

// Both ends are included: ints(2, 7) gives six cells.
std::vector<Cell> ints(int64_t from, int64_t to) {
  std::vector<Cell> out;
  for (int64_t i = from; i <= to; ++i) out.push_back(Cell::integer(i));
  return out;
}

// The cast is to a reference, so a reader of another kind throws std::bad_cast and fails the test
// instead of giving a null to check.
const pg::IncrementalPlan& plan_of(const source::ExtractReaderPtr& r) {
  return dynamic_cast<const pg::IncrementalReader&>(*r).plan();
}

// Resumes from the cursor of every batch in turn: the rows up to that batch, then the resumed
// run without its first row (">=" sends the row at the cursor again), must give every row once.
void expect_resumable(source::ExtractReader& again, const Drained& full, std::size_t key_col, uint32_t n) {
  // Rows are compared by this one column, so it has to differ from row to row; with repeated
  // values a lost row and a repeated one could cancel out unseen.
  auto all = column_values(full, key_col);
  std::size_t before = 0;
  // Stops short of the final batch, after which there are no further rows to join on. A read that
  // gave a single batch therefore checks nothing here, so callers pick a batch size well below the
  // row count.
  for (std::size_t i = 0; i + 1 < full.batches.size(); ++i) {
    const auto& b = full.batches[i];
    // Counts the rows up to and including batch i, which makes all[before - 1] the row its cursor
    // stands on. With batches of three, after batch 1 it is 6, and the resumed run must begin with
    // all[5].
    before += b.rows.size();
    ASSERT_TRUE(b.cursor.has_value());
    auto resumed = drain(again, b.cursor, n);
    auto rest = column_values(resumed, key_col);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.front(), all[before - 1]) << "batch " << i;
    std::vector<Cell> joined(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(before));
    joined.insert(joined.end(), rest.begin() + 1, rest.end());
    EXPECT_EQ(joined, all) << "resumed after batch " << i;
  }
}

}  // namespace

// A snapshot ignores any saved cursor, gives none back, and marks its end with a batch that is
// short or empty. Had the cursor 50 been obeyed, 54 rows would have come instead of 103.
TEST_F(ExtractPg, SnapshotSendsFullBatchesThenTheRest) {
  auto r = reader("events", std::nullopt, std::vector<std::string>{"id"});
  ASSERT_TRUE(r);
  auto d = drain(*r, Cursor{Cursor::Integer{50}}, 50);  // the cursor is ignored
  EXPECT_EQ(sizes(d), (std::vector<std::size_t>{50, 50, 3}));
  auto ids = column_values(d, 0);
  // A snapshot promises no row order, so the ids are sorted before they are compared with 1 to
  // 103.
  std::sort(ids.begin(), ids.end(), [](const Cell& a, const Cell& b) { return std::get<int64_t>(a.value) < std::get<int64_t>(b.value); });
  EXPECT_EQ(ids, ints(1, 103));
  for (const auto& b : d.batches) EXPECT_FALSE(b.cursor.has_value());

  auto exact = reader("events");
  // A batch filled to the brim does not show that the table has ended. When the rows come out
  // even, an empty batch follows to carry the `last` flag; an empty table likewise sends one batch
  // without rows rather than none.
  EXPECT_EQ(sizes(drain(*exact, std::nullopt, 103)), (std::vector<std::size_t>{103, 0}));
  auto empty = reader("empty_table");
  auto e = drain(*empty, std::nullopt, 10);
  EXPECT_EQ(sizes(e), (std::vector<std::size_t>{0}));
  EXPECT_TRUE(e.batches[0].last);
  auto ones = reader("ticks");
  // A batch size of 0 works as 1: the seven rows come one at a time, followed by the empty closing
  // batch.
  EXPECT_EQ(sizes(drain(*ones, std::nullopt, 0)), (std::vector<std::size_t>{1, 1, 1, 1, 1, 1, 1, 0}));
}

// Checks both halves of a batch's type information: the column list, with the server's type name
// and the type it is mapped to, and the kind of cell each value becomes. Types without a cell kind
// of their own, such as dates, uuids and jsonb, travel as text.
TEST_F(ExtractPg, SnapshotCellsOfEveryTypeFamily) {
  auto r = reader("type_families");
  ASSERT_TRUE(r);
  auto d = drain(*r, std::nullopt, 10);
  ASSERT_TRUE(d.status.has_value()) << d.status.error();
  ASSERT_EQ(d.batches.size(), 1u);
  const auto& cols = d.batches[0].columns;
  ASSERT_EQ(cols.size(), 20u);
  EXPECT_EQ(cols[0], (protocol::ResultColumn{"id", "integer", "BIGINT"}));
  EXPECT_EQ(cols[7], (protocol::ResultColumn{"n", "numeric", "DOUBLE"}));
  EXPECT_EQ(cols[13], (protocol::ResultColumn{"tz", "timestamp with time zone", "TIMESTAMPTZ"}));
  EXPECT_EQ(cols[14], (protocol::ResultColumn{"u", "uuid", "UUID"}));
  EXPECT_EQ(cols[17], (protocol::ResultColumn{"js", "jsonb", "VARCHAR"}));
  // Rows are looked up by id because the snapshot gives them in no promised order.
  std::map<int64_t, protocol::Row> by_id;
  for (const auto& row : d.batches[0].rows) by_id[std::get<int64_t>(row[0].value)] = row;
  const auto& full = by_id.at(1);
  EXPECT_EQ(full[1], Cell::integer(-32768));
  EXPECT_EQ(full[3], Cell::integer(9223372036854775807));
  EXPECT_EQ(full[4], Cell::boolean(true));
  EXPECT_EQ(full[5], Cell::float64(1.5));
  EXPECT_EQ(full[7], Cell::float64(12.5));
  EXPECT_EQ(full[8].type(), protocol::CellType::Float);
  EXPECT_EQ(full[9], Cell::text("2024-01-02"));
  EXPECT_EQ(full[12], Cell::text("2024-01-02T03:04:05.123456"));
  EXPECT_EQ(full[13], Cell::text("2024-01-02T03:04:05+00:00"));
  EXPECT_EQ(full[14], Cell::text("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"));
  EXPECT_EQ(full[16], Cell::text("line one\nline \"two\""));
  // The jsonb text is compact, with no space after a colon or comma, so the expected strings must
  // be written that way too.
  EXPECT_EQ(full[17], Cell::text("{\"a\":[1,2.5,\"x\"],\"b\":1}"));
  EXPECT_EQ(full[18], Cell::text("[1,2,3]"));
  EXPECT_EQ(full[19], Cell::text("\\x0aff"));
  // Row 2 is null in every column but its id, so each type family is also checked for giving a
  // null cell rather than an empty or zero value.
  for (std::size_t c = 1; c < 20; ++c) EXPECT_EQ(by_id.at(2)[c], Cell::null()) << cols[c].name;
  EXPECT_EQ(by_id.at(3)[5].type(), protocol::CellType::Text);  // 'NaN' real comes as the JSON string "NaN"
  EXPECT_EQ(by_id.at(3)[17], Cell::null());  // jsonb null is JSON null inside the row
}

// The cursor column here is not unique, so a page that ended between equal timestamps could not
// say where to go on. The primary key is added to both the keyset and the ordering, which gives
// every row a place of its own.
TEST_F(ExtractPg, IncrementalKeysetBreaksCursorTiesByTheKey) {
  auto r = reader("events", "updated_at");
  ASSERT_TRUE(r);
  const auto& p = plan_of(r);
  ASSERT_EQ(p.keyset_columns.size(), 2u);
  EXPECT_EQ(p.keyset_columns[0].name, "updated_at");
  EXPECT_EQ(p.keyset_columns[1].name, "id");
  EXPECT_EQ(p.order_by, "\"updated_at\" ASC, \"id\" ASC");
  // A page boundary falls inside each run of four equal timestamps.
  auto d = drain(*r, std::nullopt, 10);
  // 103 rows in pages of 10 make ten full pages and one of 3. The short page ends the read, so no
  // empty batch follows.
  EXPECT_EQ(sizes(d), (std::vector<std::size_t>{10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 3}));
  EXPECT_EQ(column_values(d, 0), ints(1, 103));
  ASSERT_TRUE(d.batches.back().cursor.has_value());
  // A second reader does the resuming, so nothing kept inside the first one can help: the cursor
  // alone has to carry the position.
  auto again = reader("events", "updated_at");
  expect_resumable(*again, d, 0, 10);
}

// A cursor column that is unique by itself needs no tie-breaker, so the saved cursor is a plain
// integer. The cases go through how a read ends: on a short page, on an exactly full one, past the
// last row, and on an empty table.
TEST_F(ExtractPg, IncrementalIntegerCursorPagesAndEnds) {
  auto r = reader("ticks", "seq");
  ASSERT_TRUE(r);
  EXPECT_TRUE(plan_of(r).keyset_columns.empty());
  EXPECT_EQ(plan_of(r).order_by, "\"seq\" ASC");
  auto seven = drain(*r, std::nullopt, 3);
  EXPECT_EQ(sizes(seven), (std::vector<std::size_t>{3, 3, 1}));
  // Each batch carries the cursor of its own last row: with pages of three over 1 to 7 these are
  // 3, 6 and 7.
  EXPECT_EQ(seven.batches.back().cursor, (Cursor{Cursor::Integer{7}}));
  EXPECT_EQ(seven.batches[0].cursor, (Cursor{Cursor::Integer{3}}));

  auto r2 = reader("ticks", "seq");
  auto six = drain(*r2, Cursor{Cursor::Integer{2}}, 3);  // 2..7: six rows, the saved one again
  EXPECT_EQ(sizes(six), (std::vector<std::size_t>{3, 3, 0}));
  // The empty closing batch repeats the cursor of the last row sent. Were it left out, a consumer
  // that stores the cursor of the final batch would lose its place.
  EXPECT_EQ(six.batches.back().cursor, (Cursor{Cursor::Integer{7}}));
  EXPECT_EQ(column_values(six, 0), ints(2, 7));

  auto r3 = reader("ticks", "seq");
  auto none = drain(*r3, Cursor{Cursor::Integer{100}}, 3);
  EXPECT_EQ(sizes(none), (std::vector<std::size_t>{0}));
  // When nothing lies at or after the given cursor, that cursor comes back unchanged; on the empty
  // table below there was none to begin with, so none is returned.
  EXPECT_EQ(none.batches[0].cursor, (Cursor{Cursor::Integer{100}}));

  auto empty = reader("empty_table", "id");
  auto e = drain(*empty, std::nullopt, 3);
  EXPECT_EQ(sizes(e), (std::vector<std::size_t>{0}));
  EXPECT_FALSE(e.batches[0].cursor.has_value());
}

// The first page after a resumption uses ">=", which sends the saved row again; later pages must
// go strictly past the last row. If they did not, the values 2 to 7 would come with repeats at the
// page boundaries.
TEST_F(ExtractPg, TimestampCursorResendsTheSavedRowOnlyOnTheFirstPage) {
  auto r = reader("ticks", "at", std::vector<std::string>{"seq"});
  ASSERT_TRUE(r);
  auto full = drain(*r, std::nullopt, 2);
  ASSERT_TRUE(full.status.has_value());
  const auto& c = full.batches[0].cursor;
  ASSERT_TRUE(c.has_value());
  // Pages hold two rows, so the first cursor is the time of the second row, and resuming from it
  // begins at seq 2.
  EXPECT_EQ(*c, (Cursor{Cursor::Timestamp{"2024-05-01T02:00:00+00:00"}}));
  EXPECT_EQ(full.batches[0].columns.size(), 2u);  // the cursor column is appended
  auto again = reader("ticks", "at", std::vector<std::string>{"seq"});
  auto resumed = drain(*again, c, 2);
  EXPECT_EQ(column_values(resumed, 0), ints(2, 7));
}

// Through timestamptz, New York's skipped hour would map 02:30 onto 03:30 and a page after it
// would skip 03:15.
TEST_F(ExtractPg, WallClockCursorPagesAcrossTheSessionZonesSkippedHour) {
  config::Connection ny = connection();
  // The value is percent-encoded because it sits inside a URI: decoded it reads "-c
  // TimeZone=America/New_York", which sets the zone for each session opened with this DSN.
  ny.dsn += "?options=-c%20TimeZone%3DAmerica%2FNew_York";
  source::ConnectionRegistry zoned(config::ConnectionMap{{"ny", ny}});
  protocol::JobSpec job;
  job.source = protocol::PostgresSource{{"ny", "public", "wall_clock", "at", std::nullopt}};
  auto r = run(zoned.open_extract(job));
  ASSERT_TRUE(r.has_value()) << r.error();
  // The cursor has to go back to the server as a timestamp without time zone; this type name is
  // what the plan keeps for that.
  EXPECT_EQ(plan_of(*r).cursor_udt_name, "timestamp");
  auto d = drain(**r, std::nullopt, 2);
  EXPECT_EQ(column_values(d, 1), ints(1, 5));
  // The text bears no offset. 02:30 on this day does not exist on a New York clock, yet it is a
  // valid value of the column and must come back to the server unaltered.
  EXPECT_EQ(d.batches[0].cursor, (Cursor{Cursor::Timestamp{"2024-03-10T02:30:00"}}));
  expect_resumable(**r, d, 1, 2);
}

TEST_F(ExtractPg, WideNumericKeysResumeExactly) {
  auto r = reader("wide_keys", "batch");
  ASSERT_TRUE(r);
  auto d = drain(*r, std::nullopt, 4);
  auto keys = column_values(d, 0);
  ASSERT_EQ(keys.size(), 23u);
  const auto& cursor = d.batches[0].cursor;
  ASSERT_TRUE(cursor.has_value());
  const auto& ks = std::get<Cursor::Keyset>(cursor->kind);
  ASSERT_EQ(ks.keys.size(), 2u);
  EXPECT_EQ(ks.keys[1].column, "k");
  // The key keeps every digit; a double would have rounded it to another row's value.
  EXPECT_EQ(ks.keys[1].value, (protocol::CursorScalar{protocol::CursorScalar::Text{"12345678901234567890123456789004"}}));
  // The notes are counted as a set, so 23 distinct values among 23 rows show that no row was
  // repeated. That also makes column 2 fit to tell rows apart in the resumption check below.
  std::set<std::string> notes;
  for (const auto& b : d.batches)
    for (const auto& row : b.rows) notes.insert(std::get<std::string>(row.at(2).value));
  EXPECT_EQ(notes.size(), 23u);
  auto again = reader("wide_keys", "batch");
  expect_resumable(*again, d, 2, 4);
}

// Row documents come from the server: a numeric past a double's range keeps its exact text as a
// decimal, and a jsonb nested deeper than channel frames may be is kept as its JSON text.
TEST_F(ExtractPg, ValuesPastTheChannelsLimitsAreKept) {
  // 130 brackets on each side put the value 130 arrays deep.
  const std::string nested = std::string(130, '[') + "1" + std::string(130, ']');
  // The first two are 10 to the power 400 and its negative, beyond a double's largest value of
  // about 1.8e308. The third is 10 to the power -400, which a double would turn into zero. The
  // last fits and so remains an ordinary float cell.
  const std::vector<Cell> numbers{Cell::decimal("1" + std::string(400, '0')), Cell::decimal("-1" + std::string(400, '0')),
                                  Cell::decimal("0." + std::string(399, '0') + "1"), Cell::float64(-1.5)};
  const std::vector<Cell> documents{Cell::text(nested), Cell::text(R"({"a":[1,"x y"]})"), Cell::null(), Cell::null()};
  auto snapshot = reader("extreme_values");
  ASSERT_TRUE(snapshot);
  auto all = drain(*snapshot, std::nullopt, 3);
  EXPECT_EQ(column_values(all, 0), ints(1, 4));
  EXPECT_EQ(column_values(all, 1), numbers);
  EXPECT_EQ(column_values(all, 2), documents);
  // The incremental reader is held to the same expected cells as the snapshot, so a value may not
  // change its form with the way the table is read.
  auto incremental = reader("extreme_values", "id");
  ASSERT_TRUE(incremental);
  auto paged = drain(*incremental, std::nullopt, 3);
  EXPECT_EQ(column_values(paged, 1), numbers);
  EXPECT_EQ(column_values(paged, 2), documents);
}

// A tie-breaker goes back to the server as text cast to its type; an array or a composite in its
// JSON form would not cast, and the job would fail on its second page.
TEST_F(ExtractPg, ArrayAndCompositeTieBreakersAreRefusedAtPlanning) {
  // The type is the one the message must name. For domain_keys that is integer[], the type beneath
  // the domain: a domain over an array would fail the cast just as the array does.
  struct Case {
    const char* table;
    const char* type;
  } cases[] = {{"array_keys", "integer[]"}, {"composite_keys", "key_pair"}, {"domain_keys", "integer[]"}};
  for (const auto& c : cases) {
    auto r = open("public", c.table, "batch");
    ASSERT_FALSE(r.has_value()) << c.table;
    EXPECT_EQ(r.error(), pg::uncastable_key_message("k", c.type, "public", c.table));
    // The first comparison goes through the same helper that words the refusal and would follow
    // any change to it. This one pins the beginning of the text itself.
    EXPECT_THAT(r.error(), ::testing::StartsWith(fmt::format("keyset column 'k' on public.{} is of type {},", c.table,
                                                             c.type)));
    auto snapshot = reader(c.table);  // a snapshot needs no tie-breaker
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(column_values(drain(*snapshot, std::nullopt, 4), 1).size(), 6u);
  }
  // Enum and numeric tie-breakers cast back: still planned (odd_keys, wide_keys).
  EXPECT_TRUE(reader("odd_keys", "batch"));
  EXPECT_TRUE(reader("wide_keys", "batch"));
}

// A primary key's INCLUDE columns are not part of the key: only its key columns break ties
// (a point, which has no ordering, would fail the first page).
TEST_F(ExtractPg, IncludedColumnsOfThePrimaryKeyAreNotTieBreakers) {
  // Integer division i / 3 gives the batches 0, 0, 1, 1, 1, 2, 2, 2 for ids 1 to 8. Pages of three
  // then end at ids 3 and 6, each inside a run of equal batch values, so the tie-breaker is really
  // put to use.
  auto made = run(source::query_with_budget(
      connection(config::QueryAccess::Write),
      "DROP TABLE IF EXISTS x_included; CREATE TABLE x_included (batch int NOT NULL, id int, pt point, PRIMARY KEY (id) "
      "INCLUDE (pt)); INSERT INTO x_included SELECT i / 3, i, point(i, i) FROM generate_series(1, 8) i",
      protocol::QueryMode::Write, 1, 10000));
  ASSERT_TRUE(made.has_value()) << made.error();
  auto r = reader("x_included", "batch", std::vector<std::string>{"id"});
  ASSERT_TRUE(r);
  ASSERT_EQ(plan_of(r).keyset_columns.size(), 2u);
  EXPECT_EQ(plan_of(r).keyset_columns[1].name, "id");
  auto d = drain(*r, std::nullopt, 3);
  EXPECT_EQ(column_values(d, 0), ints(1, 8));
  // The temporary reader lives until the end of the whole expression, which covers the call that
  // uses it by reference.
  expect_resumable(*reader("x_included", "batch", std::vector<std::string>{"id"}), d, 0, 3);
}

TEST_F(ExtractPg, KeyTypeNamesAreQuotedInCasts) {
  auto r = reader("odd_keys", "batch");
  ASSERT_TRUE(r);
  // Entry 0 is the cursor column, entry 1 the tie-breaker. The type's name holds capitals and a
  // double quote, so in a cast it must be written as "Odd""Key" with the inner quote doubled;
  // unquoted, the server would fold or misread it.
  const auto& key = plan_of(r).keyset_columns.at(1);
  EXPECT_EQ(key.udt_name, "Odd\"Key");
  EXPECT_EQ(key.udt_schema, "public");
  auto d = drain(*r, std::nullopt, 3);
  auto ks = column_values(d, 0);
  ASSERT_EQ(ks.size(), 10u);
  EXPECT_EQ(ks.front(), Cell::text("k01"));
  EXPECT_EQ(ks.back(), Cell::text("k10"));
  auto again = reader("odd_keys", "batch");
  expect_resumable(*again, d, 0, 3);
}

// A partial unique index, or one left invalid by a failed concurrent build, proves nothing for
// all rows: the key is appended, and paging loses and repeats no row.
TEST_F(ExtractPg, PartialOrInvalidUniqueIndexIsNotAUniqueCursor) {
  // Two indexes that look unique in the catalog without vouching for every row. Accepting either
  // as proof would drop the tie-breaker, and equal cursor values on a page boundary could then be
  // skipped.
  for (auto [table, column] : {std::pair{"uniq", "part_key"}, std::pair{"stale_uniq", "stale_key"}}) {
    SCOPED_TRACE(table);
    auto r = reader(table, column);
    ASSERT_TRUE(r);
    const auto& p = plan_of(r);
    ASSERT_EQ(p.keyset_columns.size(), 2u);
    EXPECT_EQ(p.keyset_columns[1].name, "id");
    auto d = drain(*r, std::nullopt, 3);
    EXPECT_EQ(column_values(d, 0), ints(1, 10));
    auto again = reader(table, column);
    expect_resumable(*again, d, 0, 3);
  }

  auto unique = reader("uniq", "seq_no", std::vector<std::string>{"id"});
  ASSERT_TRUE(unique);
  EXPECT_EQ(plan_of(unique).keyset_columns.size(), 2u);  // no index of its own
  // Uniqueness is enforced on the key columns of an index, not on those it merely includes, so
  // incl_key alone is already unique and needs no tie-breaker.
  auto incl = reader("uniq", "incl_key");
  ASSERT_TRUE(incl);
  EXPECT_TRUE(plan_of(incl).keyset_columns.empty());  // a unique index with INCLUDE columns counts
}

// The batch has to hold every column the cursor is built from, asked for or not. The requested
// column comes first, then the cursor column, then the key columns in the order of the key, and
// the ordering uses that same order.
TEST_F(ExtractPg, CompositeKeyTieBreakersAreAppended) {
  auto r = reader("composite_pk", "updated_at", std::vector<std::string>{"name"});
  ASSERT_TRUE(r);
  const auto& p = plan_of(r);
  std::vector<std::string> names;
  for (const auto& c : p.batch_columns) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"name", "updated_at", "tenant_id", "id"}));
  EXPECT_EQ(p.order_by, "\"updated_at\" ASC, \"tenant_id\" ASC, \"id\" ASC");
  auto d = drain(*r, std::nullopt, 7);
  auto rows = column_values(d, 0);
  EXPECT_EQ(rows.size(), 40u);
  std::set<std::string> unique_names;
  for (const auto& c : rows) unique_names.insert(std::get<std::string>(c.value));
  // 40 different names in 40 rows rule out repeats, and they let column 0 identify a row in the
  // resumption check.
  EXPECT_EQ(unique_names.size(), 40u);
  auto again = reader("composite_pk", "updated_at", std::vector<std::string>{"name"});
  expect_resumable(*again, d, 0, 7);
}

// In PostgreSQL a bare name that matches both a column and a table alias is taken as the column. A
// query that turns the row into a document through its alias would then ship this column's content
// in place of the row.
TEST_F(ExtractPg, AColumnNamedLikeTheRowAliasDoesNotShadowTheRow) {
  auto snap = reader("shadow");
  ASSERT_TRUE(snap);
  auto d = drain(*snap, std::nullopt, 10);
  ASSERT_TRUE(d.status.has_value()) << d.status.error();
  ASSERT_EQ(d.batches.at(0).rows.size(), 1u);
  EXPECT_EQ(d.batches[0].rows[0][0], Cell::integer(1));
  // The column's own content holds the id 99 while the row's id is 1, so a mix-up would show in
  // the cells here and in the cursor checked below.
  EXPECT_EQ(d.batches[0].rows[0][1], Cell::text("{\"id\":99}"));
  auto inc = reader("shadow", "id");
  ASSERT_TRUE(inc);
  auto i = drain(*inc, std::nullopt, 10);
  ASSERT_TRUE(i.status.has_value()) << i.status.error();
  EXPECT_EQ(i.batches.at(0).cursor, (Cursor{Cursor::Integer{1}}));
}

TEST_F(ExtractPg, AnEmptyColumnListShipsRowsWithoutCells) {
  auto r = reader("ticks", std::nullopt, std::vector<std::string>{});
  ASSERT_TRUE(r);
  auto d = drain(*r, std::nullopt, 5);
  ASSERT_TRUE(d.status.has_value()) << d.status.error();
  // Rows are still counted and batched when they have no cells: seven rows in batches of five give
  // 5 and 2. A consumer can rely on the number of rows even without columns.
  EXPECT_EQ(sizes(d), (std::vector<std::size_t>{5, 2}));
  EXPECT_TRUE(d.batches[0].columns.empty());
  EXPECT_TRUE(d.batches[0].rows[0].empty());
  // An incremental read still ships the cursor column it orders by.
  auto inc = reader("ticks", "seq", std::vector<std::string>{});
  auto i = drain(*inc, std::nullopt, 5);
  EXPECT_EQ(column_values(i, 0), ints(1, 7));
}

TEST_F(ExtractPg, OddIdentifiers) {
  // The names contain capitals, a double quote and dots. A dot inside a name must not be read as
  // the separator between schema and table, so each part has to be quoted separately.
  auto r = reader("Mixed\"Case.Table", "Id", std::nullopt, "Odd.Schema");
  ASSERT_TRUE(r);
  auto d = drain(*r, std::nullopt, 2);
  EXPECT_EQ(column_values(d, 0), ints(1, 3));
  EXPECT_EQ(d.batches[0].columns[1].name, "we\"ird.col");
  EXPECT_EQ(d.batches[0].rows[0][1], Cell::text("one"));
  auto snap = reader("Mixed\"Case.Table", std::nullopt, std::vector<std::string>{"we\"ird.col"}, "Odd.Schema");
  ASSERT_TRUE(snap);
  EXPECT_EQ(drain(*snap, std::nullopt, 5).batches.at(0).rows.size(), 3u);
}

TEST_F(ExtractPg, PlanningRefusals) {
  // Each case expects the exact text, and the cases also fix which check wins. Column "u" is a
  // nullable uuid and is refused for being nullable, not for its type. Names match by exact case,
  // so "Events" and "ID" are not found.
  struct Case {
    std::string table;
    std::optional<std::string> cursor;
    std::optional<std::vector<std::string>> columns;
    std::string error;
  } cases[] = {
      {"nope", std::nullopt, std::nullopt, "table public.nope not found or has no columns"},
      {"Events", "id", std::nullopt, "table public.Events not found or has no columns"},
      {"events", "", std::nullopt, "cursor column '' not found on public.events"},
      {"events", "ID", std::nullopt, "cursor column 'ID' not found on public.events"},
      {"uniq", "maybe_ts", std::nullopt, pg::nullable_cursor_message("maybe_ts", "public", "uniq")},
      {"type_families", "u", std::nullopt, pg::nullable_cursor_message("u", "public", "type_families")},
      {"uniq", "code", std::nullopt, "unsupported cursor column type 'text' (need an integer or timestamp/date)"},
      {"no_pk", "updated_at", std::nullopt, pg::not_unique_message("updated_at", "public", "no_pk")},
      {"events", std::nullopt, std::vector<std::string>{"ID"}, "requested column 'ID' not found"},
      {"events", "id", std::vector<std::string>{"id", "payload", "nope"}, "requested column 'nope' not found"},
  };
  for (const auto& c : cases) {
    auto r = open("public", c.table, c.cursor, c.columns);
    ASSERT_FALSE(r.has_value()) << c.table;
    EXPECT_EQ(r.error(), c.error) << c.table;
  }
  protocol::JobSpec job;
  // The table exists in the seeded database, so the refusal can come only from the engine of the
  // connection that was named.
  job.source = protocol::PostgresSource{{"my", "public", "events", std::nullopt, std::nullopt}};
  EXPECT_EQ(run(registry->open_extract(job)).error(), "connection 'my' is mysql, not postgres");
}

TEST_F(ExtractPg, RefusedLoginStopsPlanning) {
  config::Connection wrong = connection();
  wrong.dsn = wrong_password_dsn();
  source::ConnectionRegistry reg({{"pg", wrong}});
  protocol::JobSpec job;
  job.source = protocol::PostgresSource{{"pg", "public", "events", std::nullopt, std::nullopt}};
  // Planning has to query the server, so a refused login already appears here and no reader is
  // made. The check below looks for a part of the message, because the client library puts
  // connection details around it.
  auto r = run(reg.open_extract(job));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), HasSubstr("password authentication failed"));
}

// A receiver that goes away is the consumer's choice and not a failure: the status stays good in
// both readers. The last argument of drain is how many batches are taken before the receiver is
// dropped, here none and then two.
TEST_F(ExtractPg, AGoneReceiverEndsTheReadQuietly) {
  auto snap = reader("events", std::nullopt, std::nullopt);
  auto d = drain(*snap, std::nullopt, 5, 0);
  EXPECT_TRUE(d.status.has_value());
  EXPECT_TRUE(d.batches.empty());
  auto inc = reader("events", "id");
  auto two = drain(*inc, std::nullopt, 5, 2);
  EXPECT_TRUE(two.status.has_value());
  EXPECT_EQ(two.batches.size(), 2u);
}

namespace {

// The receiver is taken by value so that it lives in the coroutine's frame. The signal is taken by
// reference and has to outlive the coroutine; the caller declares it in the scope that runs the
// context to its end.
boost::asio::awaitable<void> take_one_then_stall(pellox_channel::runtime::Receiver<source::ExtractBatch> rx,
                                                 boost::asio::cancellation_signal& cancel) {
  auto first = co_await rx.receive();
  EXPECT_TRUE(first.has_value());
  // The queue fills while nothing is received; then the job is aborted mid-send.
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(300));
  co_await t.async_wait(boost::asio::use_awaitable);
  // The type matters: Asio's awaitable coroutines react by default to terminal cancellation and
  // ignore the weaker kinds.
  cancel.emit(boost::asio::cancellation_type::terminal);
  // Keeps the receiver alive a little longer, so that the abort is what ends the read. A receiver
  // gone first would end it quietly, without the exception the test waits for.
  t.expires_after(std::chrono::milliseconds(100));
  co_await t.async_wait(boost::asio::use_awaitable);
}

}  // namespace

// Tags the pool's sessions with a name unique to this process, aborts a read in the middle of a
// send and then watches the server until no session of that name is left. The connection must be
// closed, since it was given up in the middle of a result.
TEST_F(ExtractPg, AnAbortedReadClosesItsConnection) {
  const std::string app = fmt::format("pellox_abort_{}", ::getpid());
  config::Connection tagged = connection();
  tagged.dsn = dsn + (dsn.find('?') == std::string::npos ? "?" : "&") + "application_name=" + app;
  source::ConnectionRegistry reg({{"pg", tagged}});
  protocol::JobSpec job;
  job.source = protocol::PostgresSource{{"pg", "public", "events", std::nullopt, std::nullopt}};
  auto reader = run(reg.open_extract(job));
  ASSERT_TRUE(reader.has_value()) << reader.error();
  // Counts through an untagged connection, so it does not count itself. A failed query gives -1
  // and not 0, so that it cannot pass for "all sessions gone".
  auto sessions = [&] {
    auto r = run(source::query_with_budget(
        connection(), fmt::format("SELECT count(*)::int8 FROM pg_stat_activity WHERE application_name = '{}'", app),
        protocol::QueryMode::Read, 1, 5000));
    return r ? std::get<int64_t>(r->rows.at(0).at(0).value) : -1;
  };
  EXPECT_EQ(sessions(), 1);  // the pool's first connection, idle

  boost::asio::io_context ctx;
  boost::asio::cancellation_signal cancel;
  bool aborted = false;
  auto [tx, rx] = pellox_channel::runtime::make_queue<source::ExtractBatch>(ctx.get_executor(), 4);
  boost::asio::co_spawn(ctx, (*reader)->read_batches(std::nullopt, 1, std::move(tx)),
                        boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, source::Status) {
                          aborted = e != nullptr;
                        }));
  boost::asio::co_spawn(ctx, take_one_then_stall(std::move(rx), cancel), boost::asio::detached);
  ctx.run();
  EXPECT_TRUE(aborted);
  // The server notices a closed connection a moment later, so this polls for up to about 30
  // seconds, 300 times 100 ms. The registry and the reader are still alive here, so a session that
  // disappears was closed by the abort and not by their destruction.
  for (int i = 0; i < 300 && sessions() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sessions(), 0);
}

// The snapshot is one transaction. A consumer that stalls leaves it idle once the server has sent
// a small table whole, which a server's idle-in-transaction timeout must not end; once read, the
// session goes back to the pool idle, outside any transaction.
TEST_F(ExtractPg, AStalledSnapshotOutlivesTheIdleInTransactionTimeout) {
  const std::string app = fmt::format("pellox_stall_{}", ::getpid());
  config::Connection tagged = connection();
  // Decoded, the option sets idle_in_transaction_session_timeout to 100, which the server takes as
  // milliseconds.
  tagged.dsn = dsn + (dsn.find('?') == std::string::npos ? "?" : "&") + "application_name=" + app +
               "&options=-c%20idle_in_transaction_session_timeout%3D100";
  source::ConnectionRegistry reg({{"pg", tagged}});
  protocol::JobSpec job;
  job.source = protocol::PostgresSource{{"pg", "public", "events", std::nullopt, std::nullopt}};
  auto reader = run(reg.open_extract(job));
  ASSERT_TRUE(reader.has_value()) << reader.error();

  boost::asio::io_context ctx;
  Drained out;
  // Batches of one row into a queue of four leave the reader blocked with most of the 103 rows
  // unsent and its transaction open.
  auto [tx, rx] = pellox_channel::runtime::make_queue<source::ExtractBatch>(ctx.get_executor(), 4);
  boost::asio::co_spawn(ctx, (*reader)->read_batches(std::nullopt, 1, std::move(tx)),
                        [&](std::exception_ptr e, source::Status s) {
                          EXPECT_FALSE(e);
                          out.status = std::move(s);
                        });
  auto consume = [](pellox_channel::runtime::Receiver<source::ExtractBatch> rx, Drained& out) -> boost::asio::awaitable<void> {
    // Four times the timeout with the queue full, then everything.
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(400));
    co_await t.async_wait(boost::asio::use_awaitable);
    while (auto b = co_await rx.receive()) out.batches.push_back(std::move(*b));
  };
  boost::asio::co_spawn(ctx, consume(std::move(rx), out), boost::asio::detached);
  ctx.run();
  ASSERT_TRUE(out.status.has_value()) << out.status.error();
  std::size_t rows = 0;
  for (const auto& b : out.batches) rows += b.rows.size();
  EXPECT_EQ(rows, 103u);
  // One aggregated string checks number and state together: two sessions would give "idle,idle",
  // and one left inside its transaction would give "idle in transaction". The reader still exists
  // here, so its session has had no other cause to close.
  auto state = run(source::query_with_budget(
      connection(), fmt::format("SELECT string_agg(state, ',') FROM pg_stat_activity WHERE application_name = '{}'", app),
      protocol::QueryMode::Read, 1, 5000));
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ(protocol::fmt_cell(state->rows.at(0).at(0)), protocol::fmt_cell(protocol::Cell::text("idle")));
}

// A snapshot streams: while its consumer takes nothing, the reader reads nothing more either, and
// the server waits to write (the table is not buffered anywhere on the way), for longer than the
// session's statement timeout, which the one statement of the snapshot does not obey. Then every
// row arrives.
TEST_F(ExtractPg, AStalledConsumerLeavesTheServerWaitingToWrite) {
  const std::string app = fmt::format("pellox_wait_{}", ::getpid());
  const std::string table = fmt::format("stream_{}", ::getpid());
  constexpr int kRows = 20000;  // about 20 MB: more than the socket buffers on the way hold
  auto admin = run(pg::connect(dsn));
  ASSERT_TRUE(admin.has_value()) << admin.error();
  auto made = run(admin->execute(fmt::format(
      "DROP TABLE IF EXISTS {0}; CREATE TABLE {0} AS SELECT i AS id, repeat('x', 1000) AS payload "
      "FROM generate_series(1, {1}) i",
      table, kRows)));
  ASSERT_TRUE(made.has_value()) << made.error();
  config::Connection tagged = connection();
  // Decoded, the option sets statement_timeout to 100 ms for every session of this registry. The
  // probing connection uses the plain DSN and is not affected.
  tagged.dsn = dsn + (dsn.find('?') == std::string::npos ? "?" : "&") + "application_name=" + app +
               "&options=-c%20statement_timeout%3D100";
  source::ConnectionRegistry reg({{"pg", tagged}});
  protocol::JobSpec job;
  job.source = protocol::PostgresSource{{"pg", "public", table, std::nullopt, std::nullopt}};
  auto reader = run(reg.open_extract(job));
  ASSERT_TRUE(reader.has_value()) << reader.error();

  boost::asio::io_context ctx;
  source::Status status;
  auto [tx, rx] = pellox_channel::runtime::make_queue<source::ExtractBatch>(ctx.get_executor(), 4);
  boost::asio::co_spawn(ctx, (*reader)->read_batches(std::nullopt, 100, std::move(tx)),
                        [&](std::exception_ptr e, source::Status s) {
                          EXPECT_FALSE(e);
                          status = std::move(s);
                        });
  bool waited = false;
  std::size_t rows = 0;
  // The closure captures by reference and is itself referred to by the running coroutine, so it
  // needs a name that outlives ctx.run(); a temporary lambda would be destroyed while the
  // coroutine is suspended.
  auto consume = [&](pellox_channel::runtime::Receiver<source::ExtractBatch> rx) -> boost::asio::awaitable<void> {
    auto first = co_await rx.receive();
    if (first) rows += first->rows.size();
    // Until the server has waited to write, with the statement running four times its timeout.
    const std::string probe = fmt::format(
        "SELECT count(*)::int8 FROM pg_stat_activity WHERE application_name = '{}' AND state = 'active' "
        "AND wait_event = 'ClientWrite' AND clock_timestamp() - query_start > interval '400 ms'",
        app);
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    // Looks at most 600 times, 50 ms apart, so for at least 30 seconds. If the wait is never seen
    // the loop still ends and the rest is drained, so the test fails on `waited` instead of
    // hanging.
    for (int i = 0; i < 600 && !waited; ++i) {
      auto seen = co_await admin->query(probe);
      EXPECT_TRUE(seen.has_value()) << seen.error();
      waited = seen && seen->text(0, 0) == "1";
      t.expires_after(std::chrono::milliseconds(50));
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    while (auto b = co_await rx.receive()) rows += b->rows.size();
  };
  boost::asio::co_spawn(ctx, consume(std::move(rx)), boost::asio::detached);
  ctx.run();
  EXPECT_TRUE(waited);
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(rows, static_cast<std::size_t>(kRows));
  EXPECT_TRUE(run(admin->execute(fmt::format("DROP TABLE {}", table))).has_value());
}

TEST_F(ExtractPg, ABadRowFailsThePageWithoutAFinalBatch) {
  // A cursor value that cannot become an integer cursor: the page fails, nothing of it is sent.
  pg::IncrementalPlan p;
  // The plan is filled in by hand because planning would not produce it: a real column is not
  // accepted as a cursor. Declaring it an integer cursor forces the failure while the cursor is
  // being built from the rows.
  p.schema = "public";
  p.table = "type_families";
  p.cursor_column = "r";
  p.batch_columns = {pg::result_column("id", "integer"), pg::result_column("r", "real")};
  p.select_list = "\"id\", \"r\"";
  p.order_by = "\"id\" ASC";
  p.cursor_kind = pg::CursorKind::Integer;
  auto pool = run(pg::Pool::open(dsn));
  ASSERT_TRUE(pool.has_value()) << pool.error();
  pg::IncrementalReader bad(p, std::move(*pool));
  auto d = drain(bad, std::nullopt, 10);
  ASSERT_FALSE(d.status.has_value());
  EXPECT_EQ(d.status.error(), "cursor value not an integer: 1.5");
  // The rows of a page are converted before any of them is sent, so the failure leaves no partial
  // batch, and no batch flagged `last` that could pass for a complete read.
  EXPECT_TRUE(d.batches.empty());
}

// A snapshot whose backend the server ends fails with one line of the client's error, not with
// every message libpq gathered on its way down.
TEST_F(ExtractPg, ASnapshotWhoseBackendIsTerminatedFailsWithOneLine) {
  const std::string app = fmt::format("pellox_ended_{}", ::getpid());
  const auto admin = connection(config::QueryAccess::Write);
  // The first batch taken, the reader's backend is ended while the reader waits to send more.
  auto out = read_tagged(app, std::nullopt, [&](Drained& out) -> Consume {
    // The inner closure is the coroutine's body; read_tagged keeps it alive until the context has
    // run out. Everything it captures by reference belongs to the test or to read_tagged and lives
    // at least as long.
    return [&](pellox_channel::runtime::Receiver<source::ExtractBatch> rx) -> boost::asio::awaitable<void> {
      if (auto b = co_await rx.receive()) out.batches.push_back(std::move(*b));
      auto ended = co_await source::query_with_budget(
          admin,
          fmt::format("SELECT count(pg_terminate_backend(pid))::int8 FROM pg_stat_activity WHERE application_name = '{}'",
                      app),
          protocol::QueryMode::Write, 1, 5000);
      EXPECT_TRUE(ended.has_value()) << ended.error();
      while (auto b = co_await rx.receive()) out.batches.push_back(std::move(*b));
    };
  });
  ASSERT_FALSE(out.status.has_value());
  // Which text arrives depends on whether the client still reads the server's parting message or
  // sees only the lost connection. Both are matched as whole strings, so an error with further
  // lines attached fails.
  EXPECT_THAT(out.status.error(), ::testing::AnyOf("FATAL: terminating connection due to administrator command",
                                                   "server closed the connection unexpectedly"));
}

// An incremental extract keeps its connection from page to page and asks for the next page
// before the batches of this one wait: a connection ended while they wait (an idle timeout, a
// restarted pooler) is replaced, and every row still comes once.
TEST_F(ExtractPg, AnIncrementalExtractOutlivesItsEndedConnection) {
  const std::string app = fmt::format("pellox_paged_{}", ::getpid());
  const auto admin = connection(config::QueryAccess::Write);
  auto admin_query = [&](std::string sql) { return source::query_with_budget(admin, std::move(sql), protocol::QueryMode::Write, 1, 5000); };
  // Twice, each time once the reader waits to send: its backends are ended, and gone before it
  // goes on.
  auto out = read_tagged(app, "id", [&](Drained& out) -> Consume {
    return [&](pellox_channel::runtime::Receiver<source::ExtractBatch> rx) -> boost::asio::awaitable<void> {
      // The second round ends the connection that replaced the first, so recovery has to work more
      // than once in the same read.
      for (int round = 0; round < 2; ++round) {
        if (auto b = co_await rx.receive()) out.batches.push_back(std::move(*b));
        auto pids = co_await admin_query(fmt::format(
            "SELECT string_agg(pid::text, ',') FROM pg_stat_activity WHERE application_name = '{}'", app));
        EXPECT_TRUE(pids.has_value()) << pids.error();
        // string_agg over no sessions gives null, which is not a string cell. The round is then
        // skipped, as there is nothing to end.
        const auto* text = pids ? std::get_if<std::string>(&pids->rows.at(0).at(0).value) : nullptr;
        if (!text) continue;
        const std::string listed = *text;
        // Ends and afterwards counts by process id, not by name: a replacement connection would
        // carry the same name and could keep the wait below from ever reaching zero.
        auto ended = co_await admin_query(fmt::format(
            "SELECT count(pg_terminate_backend(pid))::int8 FROM pg_stat_activity WHERE pid IN ({})", listed));
        EXPECT_TRUE(ended.has_value()) << ended.error();
        // pg_terminate_backend only sends a signal and may return before the backend has gone.
        // Taking further batches too early could let the reader go on with a connection that is
        // not yet dead, so this waits until none of the listed processes is left, or until the
        // query itself fails.
        for (;;) {
          auto left = co_await admin_query(
              fmt::format("SELECT count(*)::int8 FROM pg_stat_activity WHERE pid IN ({})", listed));
          if (!left || std::get<int64_t>(left->rows.at(0).at(0).value) == 0) break;
        }
      }
      while (auto b = co_await rx.receive()) out.batches.push_back(std::move(*b));
    };
  });
  ASSERT_TRUE(out.status.has_value()) << out.status.error();
  // All ids in ascending order show that each replacement connection went on exactly after the
  // last page, with no row lost or sent twice.
  EXPECT_EQ(column_values(out, 0), ints(1, 20000));
}

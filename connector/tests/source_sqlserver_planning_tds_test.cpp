// Extract planning and the incremental reader's single-column paths over the wire: every
// refusal names the table or column and the way out; a unique integer cursor and a row-version
// cursor page without tie-breakers, resume with ">=" and end with an empty batch after a full one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pg/pg_test.hpp"
#include "source/registry.hpp"
#include "source/sqlserver/readers.hpp"
#include "tds/tds_server.hpp"
#include "tds/tds_test.hpp"

namespace protocol = pellox_channel::protocol;
namespace mssql = pellox_connect::source::sqlserver;
namespace tds = pellox_testing::tds;
using pellox_testing::pg::drain;
using pellox_testing::pg::run;
using protocol::Cell;
using protocol::Cursor;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

using tds::column;
using tds::events;
using Tds = tds::TdsTest;

// Big-endian, so comparing the bytes from left to right gives the order of the numbers, as
// binary(8) comparison needs. be8(105) is seven zero bytes and then 0x69.
std::string be8(uint64_t v) {
  std::string out(8, '\0');
  // The index is signed because the loop ends when i drops to -1; an unsigned i would never fail
  // the test i >= 0.
  for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xff);
  return out;
}

// Flattens the batches in arrival order, so a lost, repeated or misplaced row shows in one
// comparison. `column` is the position in the shipped row, not in the table, and std::get throws
// if that cell is not an integer.
std::vector<int64_t> ids_of(const pellox_testing::pg::Drained& d, std::size_t column) {
  std::vector<int64_t> out;
  for (const auto& b : d.batches)
    for (const auto& row : b.rows) out.push_back(std::get<int64_t>(row[column].value));
  return out;
}

TEST_F(Tds, PlanningRefusalsNameTheColumnAndTheWayOut) {
  auto t = events(2);
  t.columns.push_back(column("code", "nvarchar", false, 20));
  t.columns.push_back(column("maybe", "int", true));
  // Each row needs a value for both added columns, in the order the columns were appended.
  for (auto& r : t.rows) {
    r.push_back(tds::Value::Text("c"));
    r.push_back(tds::Value::Int(1));
  }
  server.add_table(t);
  auto bare = events(2);
  bare.name = "bare";
  // Without indexes the table has neither a unique index on "at" nor a primary key to break ties,
  // which is what the last case needs.
  bare.indexes.clear();
  server.add_table(bare);

  const std::string nullable_tail =
      " is nullable; rows where it is NULL cannot be ordered by an incremental cursor and would be dropped. Use a "
      "non-nullable cursor (an identity/primary-key or rowversion column is best), or run a snapshot (no "
      "cursor_column) to copy the whole table.";
  // An unset `cursor` means a snapshot, while "" is a cursor whose name is looked up and not
  // found. `{}` for `columns` leaves the optional unset; it is not an empty list.
  struct Case {
    std::string table;
    std::optional<std::string> cursor;
    std::optional<std::vector<std::string>> columns;
    std::string error;
  };
  // "ID" and "Id" are refused although the table has "id", so names match by exact case. The texts
  // are compared whole, so any change of wording in planning must be repeated here.
  const Case cases[] = {
      {"nope", std::nullopt, {}, "table dbo.nope not found or has no columns"},
      {"nope", "id", {}, "table dbo.nope not found or has no columns"},
      {"events", std::nullopt, std::vector<std::string>{"id", "ID"}, "requested column 'ID' not found"},
      {"events", "", {}, "cursor column '' not found on dbo.events"},
      {"events", "Id", {}, "cursor column 'Id' not found on dbo.events"},
      {"events", "maybe", {}, "cursor column 'maybe' on dbo.events" + nullable_tail},
      // Nullability is checked before the type.
      {"events", "tag", {}, "cursor column 'tag' on dbo.events" + nullable_tail},
      {"events", "code", {}, "unsupported cursor column type 'nvarchar' (need integer, datetime/date, or rowversion)"},
      {"events", "id", std::vector<std::string>{"nah"}, "requested column 'nah' not found"},
      {"bare", "at", {},
       "cursor column 'at' on dbo.bare is not unique and the table has no primary key to break ties; incremental sync "
       "needs a total order to avoid dropped or duplicated rows. Use a unique/identity cursor, a rowversion column, add "
       "a primary key, or run a snapshot (no cursor_column) to copy the whole table."},
  };
  auto reg = registry();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table + " / " + c.cursor.value_or("(snapshot)"));
    protocol::JobSpec job;
    job.source = protocol::SqlServerSource{{"ms", "dbo", c.table, c.cursor, c.columns}};
    auto r = run(reg.open_extract(job));
    // An accepted job has no error to read, so the test stops here; the trace above names the
    // case.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // The not-unique refusal comes after the probe and the primary-key query have both run.
  EXPECT_FALSE(server.requests_containing("THEN 1 ELSE 0 END").empty());
  EXPECT_FALSE(server.requests_containing("ix.is_primary_key = 1").empty());
  // Every planning connection was closed again.
  EXPECT_TRUE(server.wait_for([&] { return server.sessions_closed() == server.sessions_opened(); }));
}

// Only "tag" is requested, so planning appends the cursor column: the shipped row is (tag, id),
// which gives a count of 2 and puts the cursor at index 1.
TEST_F(Tds, AUniqueIntegerCursorPagesAloneAndResumesFromItsValue) {
  server.add_table(events(4));
  auto r = reader("id", std::vector<std::string>{"tag"});
  ASSERT_TRUE(r);
  // The cast throws if planning chose another kind of reader. `plan` refers into the reader, so
  // `r` must outlive it.
  const auto& plan = dynamic_cast<mssql::IncrementalReader&>(*r).plan();
  EXPECT_TRUE(plan.keyset_columns.empty());
  EXPECT_EQ(plan.order_by, "[id] ASC");
  EXPECT_EQ(plan.shipped_count, 2u);
  EXPECT_EQ(plan.cursor_index, 1u);
  EXPECT_TRUE(server.requests_containing("ORDER BY ic.key_ordinal").empty());  // unique: no primary-key query

  // Exactly 2n rows: two full batches, then an empty last one that repeats the cursor.
  auto d = drain(*r, std::nullopt, 2);
  ASSERT_TRUE(d.status) << d.status.error();
  ASSERT_EQ(d.batches.size(), 3u);
  // The second batch holds rows 3 and 4 and is full, so the reader cannot yet tell that nothing
  // follows; only the next, empty page settles it.
  EXPECT_FALSE(d.batches[1].last);
  EXPECT_TRUE(d.batches[2].rows.empty());
  EXPECT_TRUE(d.batches[2].last);
  // The empty batch still carries 4, so a job that saves the last batch's cursor keeps its place.
  EXPECT_EQ(d.batches[2].cursor, (Cursor{Cursor::Integer{4}}));
  EXPECT_EQ(d.batches[0].cursor, (Cursor{Cursor::Integer{2}}));
  EXPECT_EQ(ids_of(d, 1), (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_FALSE(server.requests_containing("SELECT TOP (2) [tag], [id] FROM [dbo].[events] WHERE [id] > @P1 ORDER BY [id] ASC").empty());

  // A saved cursor: the first page is ">=", so row 3 comes again; batch_rows 0 reads like 1.
  auto again = drain(*reader("id", std::vector<std::string>{"tag"}), Cursor{Cursor::Integer{3}}, 0);
  ASSERT_TRUE(again.status) << again.status.error();
  EXPECT_EQ(ids_of(again, 1), (std::vector<int64_t>{3, 4}));
  for (const auto& b : again.batches) EXPECT_LE(b.rows.size(), 1u);
  auto resumed = server.requests_containing("WHERE [id] >= @P1");
  // Exactly one ">=" request across the whole test: the first drain had no saved cursor, and the
  // resumed one goes back to ">" after its first page. With ">=" on each page, a page size of 1
  // would return row 3 again and again.
  ASSERT_EQ(resumed.size(), 1u);
  // TOP (1) shows that a batch size of 0 is raised to 1 before the statement is built.
  EXPECT_THAT(resumed[0].sql, StartsWith("SELECT TOP (1) "));
  ASSERT_EQ(resumed[0].params.size(), 1u);
  EXPECT_EQ(resumed[0].params[0].i, 3);
}

// The table has no index at all, yet planning accepts "rv" without tie-breakers and without asking
// the server whether it is unique: the column's type is enough.
TEST_F(Tds, ARowVersionCursorNeedsNoProbeAndANullValueFailsItsPage) {
  tds::Table t;
  t.schema = "dbo";
  t.name = "versions";
  t.columns = {column("id", "int"), column("rv", "rowversion")};
  // Row i holds version 100 + i, so ids 1 to 5 carry 101 to 105 and both orders agree.
  for (int i = 1; i <= 5; ++i) t.rows.push_back({tds::Value::Int(i), tds::Value::Bytes(be8(100 + static_cast<uint64_t>(i)))});
  server.add_table(t);
  auto r = reader("rv", {}, {}, "versions");
  ASSERT_TRUE(r);
  EXPECT_TRUE(dynamic_cast<mssql::IncrementalReader&>(*r).plan().keyset_columns.empty());
  EXPECT_TRUE(server.requests_containing("THEN 1 ELSE 0 END").empty());

  auto d = drain(*r, std::nullopt, 2);
  ASSERT_TRUE(d.status) << d.status.error();
  EXPECT_EQ(ids_of(d, 0), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  const auto bytes = be8(105);
  // The cursor keeps the raw eight bytes, leading zeros included, rather than a number.
  EXPECT_EQ(d.batches.back().cursor, (Cursor{Cursor::RowVersion{std::vector<uint8_t>(bytes.begin(), bytes.end())}}));
  auto later = server.requests_containing("WHERE [rv] > CAST(@P1 AS binary(8))");
  ASSERT_FALSE(later.empty());
  // The first ">" request fetches the second page. Page one ended with id 2, so its bound is 100 +
  // 2 = 102.
  EXPECT_EQ(later[0].params[0].s, be8(102));

  // A NULL cursor value fails the call before its page is sent.
  server.with_tables([](std::vector<tds::Table>& tables) {
    // Only the stored value changes, not the column's declaration, so planning still accepts the
    // cursor and the NULL is first met while reading.
    for (auto& table : tables)
      if (table.name == "versions") table.rows[0][1] = tds::Value::Null();
  });
  auto broken = drain(*reader("rv", {}, {}, "versions"), std::nullopt, 3);
  ASSERT_FALSE(broken.status);
  EXPECT_THAT(broken.status.error(), StartsWith("cursor column value is NULL; incremental sync cannot order NULL"));
  // A page of 3 would hold valid rows beside the NULL one; none of them may be delivered, or a
  // cursor could be saved from a page that failed.
  EXPECT_TRUE(broken.batches.empty());
}

}  // namespace

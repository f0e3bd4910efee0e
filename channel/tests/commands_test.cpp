/*
 * Pins down how control commands are decoded from JSON and how they print in diagnostics. Most
 * tests write a command as JSON text with $ID and $JOB placeholders; parse expands and reads it,
 * kind decodes it, and then kind_as picks out the expected alternative or expect_errors compares
 * the exact error text. Records are accepted as objects or as positional arrays, and the tests
 * hold both forms to the same defaults, ranges and messages. The last groups decode the whole
 * command record, with its id around the kind, and check the printed forms, including the masking
 * of secrets in pushed configuration.
 */
#include "protocol/commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "protocol/json.hpp"
#include "protocol/uuid.hpp"

namespace pellox_channel::protocol {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Two different ids, so a test notices when the command id and the job id are swapped.
constexpr const char* kId = "8b0e5c4f-2a1d-4e7b-9f3a-6c5d2e1b0a9f";
constexpr const char* kJob = "3f6a9d2e-7c4b-4a8e-b1d5-0e9f8a7b6c5d";

// A text that fails to parse is recorded as a test failure and gives a default Uuid, so the
// calling test can run on.
Uuid id(const char* text) {
  auto u = Uuid::parse(text);
  EXPECT_TRUE(u.has_value()) << text;
  return u.value_or(Uuid{});
}

// Replaces every "$ID" and "$JOB" so the tables stay readable.
std::string expand(std::string text) {
  for (auto [from, to] : {std::pair<std::string_view, std::string_view>{"$ID", kId}, {"$JOB", kJob}}) {
    // Each search starts again from the beginning of the text. It ends because neither id contains
    // a placeholder.
    for (std::size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
  }
  return text;
}

json::Document parse(const std::string& text) {
  auto doc = json::Document::parse(expand(text));
  if (!doc) {
    // ADD_FAILURE is used because gtest's ASSERT macros return without a value and so can't stand
    // in a function that returns a document. The null document lets the caller go on after a typo
    // in a test input.
    ADD_FAILURE() << text << ": " << doc.error();
    return std::move(*json::Document::parse("null"));
  }
  return std::move(*doc);
}

json::Result<CommandKind> kind(const std::string& text) {
  // The document is destroyed on return while tests go on reading the result, so the decoded
  // command must own its strings and not point into the document.
  json::Document doc = parse(text);
  return deserialize_command_kind(doc.root());
}

template <class T>
T kind_as(const std::string& text) {
  // Two different failures are told apart: the text did not decode, or it decoded to another kind,
  // whose variant index is then printed. Both return a default T, so the later comparisons in the
  // test still run and may fail as well.
  auto k = kind(text);
  if (!k) {
    ADD_FAILURE() << text << ": " << k.error();
    return T{};
  }
  const T* v = std::get_if<T>(&*k);
  if (!v) {
    ADD_FAILURE() << text << ": other kind " << k->index();
    return T{};
  }
  return *v;
}

// An extract job around the given members (a complete, minimal job when `extra` is empty).
std::string job(const std::string& extra, const std::string& source = R"({"source":"postgres","connection_ref":"pg","schema":"public","table":"orders"})") {
  // `extra` lands after batch_rows and must begin with a comma. Since it comes last, it can also
  // repeat a member already present, which is how the duplicate-field cases are made.
  return R"({"kind":"extract_job","job_id":"$JOB","source":)" + source +
         R"(,"destination":{"kb_uid":"kb","table":"orders","mode":"append"},"batch_rows":500)" + extra + "}";
}

// The error is the complete expected message, not a part of it, so any change of wording in the
// decoder shows up here.
struct ErrorCase {
  std::string input;
  std::string error;
};

void expect_errors(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    auto r = kind(c.input);
    // An input that is wrongly accepted ends this function and leaves the remaining cases
    // unchecked, because there is no error to read. A wrong message is only recorded and the loop
    // goes on.
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error(), c.error) << c.input;
  }
}

// ----- extract job -----------------------------------------------------------------------------

TEST(ExtractJob, FullObjectForm) {
  // Members come in an unusual order on purpose: an unknown "comment" stands before the tag
  // "kind", and inside the source "table" stands before the tag "source". So tags must be found
  // wherever they are, and unknown members skipped. The kb_uid is plain text and need not be a
  // UUID.
  auto j = kind_as<JobSpec>(
      R"({"comment":{"a":[1,2]},"kind":"extract_job","job_id":"$JOB",)"
      R"("source":{"table":"orders","source":"sql_server","connection_ref":"mssql","schema":"dbo","cursor_column":"updated_at","columns":["id","total"]},)"
      R"("destination":{"kb_uid":"not-a-uuid","table":"t","mode":"upsert","placement":"local","key_columns":["id"]},)"
      R"("cursor":{"kind":"integer","value":7},"batch_rows":1000,)"
      R"("pacing":{"batch_delay_ms":250,"max_rows_per_sec":5000,"max_dop":2,"read_uncommitted":true}})");
  EXPECT_EQ(j.job_id, id(kJob));
  ASSERT_TRUE(std::holds_alternative<SqlServerSource>(j.source));
  const SourceFields& s = source_fields(j.source);
  EXPECT_EQ(s.connection_ref, "mssql");
  EXPECT_EQ(s.schema, "dbo");
  EXPECT_EQ(s.table, "orders");
  EXPECT_EQ(s.cursor_column, "updated_at");
  EXPECT_EQ(s.columns, (std::vector<std::string>{"id", "total"}));
  EXPECT_EQ(j.destination, (DestinationSpec{"not-a-uuid", "t", WriteMode::Upsert, Placement::Local, {"id"}}));
  EXPECT_EQ(j.cursor, (Cursor{Cursor::Integer{7}}));
  EXPECT_EQ(j.batch_rows, 1000u);
  EXPECT_EQ(j.pacing, (Pacing{250, 5000, 2, true}));
}

TEST(ExtractJob, DefaultsOfOptionalMembers) {
  auto j = kind_as<JobSpec>(job(""));
  EXPECT_FALSE(j.cursor.has_value());
  EXPECT_EQ(j.pacing, Pacing{});
  EXPECT_EQ(j.destination.placement, Placement::Hosted);
  EXPECT_TRUE(j.destination.key_columns.empty());
  const SourceFields& s = source_fields(j.source);
  EXPECT_FALSE(s.cursor_column.has_value());
  EXPECT_FALSE(s.columns.has_value());

  // An empty object and an empty array both give the default pacing, since every field of Pacing
  // has a default in either form. With [5] the first position, batch_delay_ms, is set and the rest
  // keep their defaults.
  EXPECT_EQ(kind_as<JobSpec>(job(R"(,"pacing":{})")).pacing, Pacing{});
  EXPECT_EQ(kind_as<JobSpec>(job(R"(,"pacing":[])")).pacing, Pacing{});
  EXPECT_EQ(kind_as<JobSpec>(job(R"(,"pacing":[5])")).pacing, (Pacing{5, std::nullopt, std::nullopt, false}));
  // Null is accepted for the two optional limits and means unset. It is refused for batch_delay_ms
  // and read_uncommitted, as the error table further down shows.
  EXPECT_EQ(kind_as<JobSpec>(job(R"(,"pacing":{"max_rows_per_sec":null,"max_dop":null})")).pacing, Pacing{});
  // The largest 64-bit unsigned value must survive exactly; a detour through a double would round
  // it.
  EXPECT_EQ(kind_as<JobSpec>(job(R"(,"pacing":{"batch_delay_ms":18446744073709551615})")).pacing.batch_delay_ms,
            18446744073709551615ull);
  EXPECT_FALSE(kind_as<JobSpec>(job(R"(,"cursor":null)")).cursor.has_value());
}

TEST(ExtractJob, BatchRowsRange) {
  // `rows` is pasted in as raw JSON, so a case can be a number, a quoted string or null.
  auto with_rows = [](const std::string& rows) {
    return R"({"kind":"extract_job","job_id":"$JOB","source":["postgres","pg","s","t",null,null],)"
           R"("destination":["kb","t","create"],"batch_rows":)" + rows + "}";
  };
  // Both ends of the u32 range are accepted, zero included; decoding sets no lower bound of its
  // own.
  EXPECT_EQ(kind_as<JobSpec>(with_rows("0")).batch_rows, 0u);
  EXPECT_EQ(kind_as<JobSpec>(with_rows("4294967295")).batch_rows, 4294967295u);
  // Out-of-range integers are an "invalid value", while 500.0 is an "invalid type": a number
  // written with a fraction is refused even when it is whole.
  expect_errors({
      {with_rows("4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {with_rows("-1"), "invalid value: integer `-1`, expected u32"},
      {with_rows("500.0"), "invalid type: floating point `500.0`, expected u32"},
      {with_rows(R"("500")"), "invalid type: string \"500\", expected u32"},
      {with_rows("null"), "invalid type: null, expected u32"},
  });
}

TEST(ExtractJob, ListsAndUnitEnums) {
  // An empty list stays a present, empty list, while null in the next check means no list at all.
  // Code that treats the two alike would lose the difference.
  EXPECT_EQ(source_fields(kind_as<JobSpec>(job("", R"({"source":"mysql","connection_ref":"c","schema":"s","table":"t","columns":[]})")).source).columns,
            std::vector<std::string>{});
  EXPECT_FALSE(source_fields(kind_as<JobSpec>(job("", R"({"source":"mysql","connection_ref":"c","schema":"s","table":"t","columns":null,"cursor_column":null})")).source).columns.has_value());

  auto dest = [](const std::string& d) {
    return R"({"kind":"extract_job","job_id":"$JOB","source":["postgres","pg","s","t",null,null],"destination":)" + d +
           R"(,"batch_rows":1})";
  };
  // An enum without data may also be written as a map with one key, whose value is null or an
  // empty object, as in this check and the next.
  EXPECT_EQ(kind_as<JobSpec>(dest(R"({"kb_uid":"","table":"t","mode":"create","placement":{"local":null}})")).destination.placement,
            Placement::Local);
  EXPECT_EQ(kind_as<JobSpec>(dest(R"({"kb_uid":"","table":"t","mode":{"replace":{}}})")).destination.mode,
            WriteMode::Replace);
  // The positions are kb_uid, table, mode, placement and key_columns.
  EXPECT_EQ(kind_as<JobSpec>(dest(R"(["k","t","append","local",["a","b"]])")).destination,
            (DestinationSpec{"k", "t", WriteMode::Append, Placement::Local, {"a", "b"}}));
}

TEST(ExtractJob, ArrayFormMatchesObjectForm) {
  auto object = kind_as<JobSpec>(
      R"({"kind":"extract_job","job_id":"$JOB","source":{"source":"postgres","connection_ref":"pg","schema":"s","table":"t"},)"
      R"("destination":{"kb_uid":"kb","table":"t","mode":"create"},"batch_rows":10,"pacing":{"batch_delay_ms":3}})");
  // The positions after the tag are job_id, source, destination, cursor, batch_rows and pacing.
  // The cursor is written as null to hold its place, because batch_rows comes after it.
  auto array = kind_as<JobSpec>(
      R"(["extract_job","$JOB",["postgres","pg","s","t",null,null],["kb","t","create"],null,10,[3]])");
  EXPECT_EQ(array, object);
  // Tags may also be given as the index of the variant: 0 is extract_job for "kind" and postgres
  // for "source".
  auto by_index = kind_as<JobSpec>(
      R"({"kind":0,"job_id":"$JOB","source":{"source":0,"connection_ref":"pg","schema":"s","table":"t"},)"
      R"("destination":{"kb_uid":"kb","table":"t","mode":"create"},"batch_rows":10,"pacing":{"batch_delay_ms":3}})");
  EXPECT_EQ(by_index, object);
  // Five elements: the default pacing.
  EXPECT_EQ(kind_as<JobSpec>(R"(["extract_job","$JOB",["mysql","c","s","t",null,null],["kb","t","create"],null,10])").pacing,
            Pacing{});
}

TEST(ExtractJob, ErrorTexts) {
  // Valid source and destination fragments, so that a case built from them can only fail at the
  // part it leaves out or adds.
  const std::string src = R"(["postgres","pg","s","t",null,null])";
  const std::string dst = R"(["kb","t","create"])";
  // In array form the reported length leaves out the tag and equals the position of the first
  // element that is missing and has no default: a bare ["extract_job"] gives 0, and id, source and
  // destination give 3. The cursor may be left out of an object but not skipped in an array. With
  // null in its place the length becomes 4, for batch_rows. Only pacing, the last position, may be
  // absent. Too many elements give a different message, with the full count.
  expect_errors({
      {R"({"kind":"extract_job"})", "missing field `job_id`"},
      {R"({"kind":"extract_job","job_id":"$JOB"})", "missing field `source`"},
      {R"({"kind":"extract_job","job_id":"$JOB","source":)" + src + "}", "missing field `destination`"},
      {R"({"kind":"extract_job","job_id":"$JOB","source":)" + src + R"(,"destination":)" + dst + "}",
       "missing field `batch_rows`"},
      {R"(["extract_job","$JOB",)" + src + "," + dst + "]", "invalid length 3, expected struct JobSpec with 6 elements"},
      {R"(["extract_job","$JOB",)" + src + "," + dst + ",null]", "invalid length 4, expected struct JobSpec with 6 elements"},
      {R"(["extract_job","$JOB",)" + src + "," + dst + ",null,10,[],1]", "invalid length 7, expected 6 elements in sequence"},
      {R"(["extract_job"])", "invalid length 0, expected struct JobSpec with 6 elements"},
      {job(R"(,"cursor":5)"), "invalid type: integer `5`, expected internally tagged enum Cursor"},
      {job(R"(,"cursor":{"kind":"integer"})"), "missing field `value`"},
      {job(R"(,"pacing":null)"), "invalid type: null, expected struct Pacing"},
      {job(R"(,"pacing":5)"), "invalid type: integer `5`, expected struct Pacing"},
      {job(R"(,"pacing":[0,null,null,false,1])"), "invalid length 5, expected 4 elements in sequence"},
      {job(R"(,"pacing":{"read_uncommitted":null})"), "invalid type: null, expected a boolean"},
      {job(R"(,"pacing":{"batch_delay_ms":null})"), "invalid type: null, expected u64"},
      {job(R"(,"pacing":{"batch_delay_ms":-1})"), "invalid value: integer `-1`, expected u64"},
      {job(R"(,"pacing":{"max_dop":4294967296})"), "invalid value: integer `4294967296`, expected u32"},
      {job(R"(,"batch_rows":1)"), "duplicate field `batch_rows`"},
      {job(R"(,"kind":"extract_job")"), "duplicate field `kind`"},
      {job("", R"({"source":"postgres","source":"mysql","connection_ref":"c","schema":"s","table":"t"})"),
       "duplicate field `source`"},
      {job("", R"({"source":"postgresql","connection_ref":"c","schema":"s","table":"t"})"),
       "unknown variant `postgresql`, expected one of `postgres`, `sql_server`, `mysql`"},
      {job("", R"({"source":3})"), "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {job("", R"({"connection_ref":"c"})"), "missing field `source`"},
      {job("", R"("postgres")"), "invalid type: string \"postgres\", expected internally tagged enum SourceSpec"},
      {job("", R"({"source":"postgres","schema":"s","table":"t"})"), "missing field `connection_ref`"},
      {job("", R"({"source":"postgres","connection_ref":"c","table":"t"})"), "missing field `schema`"},
      {job("", R"({"source":"postgres","connection_ref":"c","schema":"s"})"), "missing field `table`"},
      {job("", R"({"source":"postgres","connection_ref":null,"schema":"s","table":"t"})"),
       "invalid type: null, expected a string"},
      {job("", R"({"source":"postgres","connection_ref":"c","schema":"s","table":"t","columns":["a",1]})"),
       "invalid type: integer `1`, expected a string"},
      {job("", R"({"source":"postgres","connection_ref":"c","schema":"s","table":"t","columns":"a"})"),
       "invalid type: string \"a\", expected a sequence"},
      {job("", R"({"source":"postgres","connection_ref":"c","schema":"s","table":"t","cursor_column":5})"),
       "invalid type: integer `5`, expected a string"},
      // Source records in array form: the count is the first field with neither element nor default.
      {job("", R"(["postgres"])"), "invalid length 0, expected struct PostgresSource with 5 elements"},
      {job("", R"(["postgres","c","s"])"), "invalid length 2, expected struct PostgresSource with 5 elements"},
      {job("", R"(["postgres","c","s","t"])"), "invalid length 4, expected struct PostgresSource with 5 elements"},
      {job("", R"(["sql_server","c","s","t","x"])"), "invalid length 4, expected struct SqlServerSource with 5 elements"},
      {job("", R"(["mysql","c","s","t"])"), "invalid length 4, expected struct MySqlSource with 5 elements"},
      {job("", R"(["postgres","c","s","t",null,null,null])"), "invalid length 6, expected 5 elements in sequence"},
      {job("", R"([])"), "missing field `source`"},
  });
}

TEST(ExtractJob, DestinationErrorTexts) {
  // Keeps the rest of the job valid, so each message below comes from the destination alone.
  auto dest = [](const std::string& d) {
    return R"({"kind":"extract_job","job_id":"$JOB","source":["postgres","pg","s","t",null,null],"destination":)" + d +
           R"(,"batch_rows":1})";
  };
  // Unlike the tags "kind" and "source", mode and placement do not accept an index, so 5 and 3 are
  // type errors. In the map form the key is looked up before its value is checked: {"nope":1}
  // reports the unknown variant and not the wrong value. An empty array is no substitute for null
  // there, although an empty object is. Names are case-sensitive, so "Upsert" is unknown.
  expect_errors({
      {dest("null"), "invalid type: null, expected struct DestinationSpec"},
      {dest("5"), "invalid type: integer `5`, expected struct DestinationSpec"},
      {dest(R"({"table":"t","mode":"create"})"), "missing field `kb_uid`"},
      {dest(R"({"kb_uid":"k","mode":"create"})"), "missing field `table`"},
      {dest(R"({"kb_uid":"k","table":"t"})"), "missing field `mode`"},
      {dest(R"({"kb_uid":"k","table":"t","mode":"Upsert"})"),
       "unknown variant `Upsert`, expected one of `create`, `append`, `replace`, `upsert`"},
      {dest(R"({"kb_uid":"k","table":"t","mode":"create","placement":"remote"})"),
       "unknown variant `remote`, expected `hosted` or `local`"},
      {dest(R"({"kb_uid":"k","table":"t","mode":"create","placement":null})"),
       "invalid type: null, expected string or map"},
      {dest(R"({"kb_uid":"k","table":"t","mode":5})"), "invalid type: integer `5`, expected string or map"},
      {dest(R"(["k","t",3])"), "invalid type: integer `3`, expected string or map"},
      {dest(R"({"kb_uid":"k","table":"t","mode":{}})"), "invalid value: map, expected map with a single key"},
      {dest(R"({"kb_uid":"k","table":"t","mode":{"create":null,"append":null}})"),
       "invalid value: map, expected map with a single key"},
      {dest(R"({"kb_uid":"k","table":"t","mode":{"create":1}})"), "invalid type: integer `1`, expected unit"},
      {dest(R"({"kb_uid":"k","table":"t","mode":{"create":[]}})"), "invalid type: sequence, expected unit"},
      {dest(R"({"kb_uid":"k","table":"t","mode":{"nope":1}})"),
       "unknown variant `nope`, expected one of `create`, `append`, `replace`, `upsert`"},
      {dest(R"({"kb_uid":"k","table":"t","mode":"create","key_columns":null})"),
       "invalid type: null, expected a sequence"},
      {dest(R"(["k","t"])"), "invalid length 2, expected struct DestinationSpec with 5 elements"},
      {dest(R"(["k","t","create","hosted",[],1])"), "invalid length 6, expected 5 elements in sequence"},
  });
}

// ----- command kinds ---------------------------------------------------------------------------

TEST(CommandKindTag, ErrorTexts) {
  // Indexes 0 to 7 name the eight kinds, so 8 is out of range. A negative index is a type error
  // instead, unlike -1 in a u32 field, which is an invalid value. An empty array and an empty
  // object both report the missing tag. A second "kind" is a duplicate even when it repeats the
  // same value.
  expect_errors({
      {"null", "invalid type: null, expected internally tagged enum CommandKind"},
      {R"("stop_job")", "invalid type: string \"stop_job\", expected internally tagged enum CommandKind"},
      {"[]", "missing field `kind`"},
      {"{}", "missing field `kind`"},
      {R"({"job_id":"$JOB"})", "missing field `kind`"},
      {R"({"kind":8})", "invalid value: integer `8`, expected variant index 0 <= i < 8"},
      {R"({"kind":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"kind":1.0})", "invalid type: floating point `1.0`, expected variant identifier"},
      {R"({"kind":null})", "invalid type: null, expected variant identifier"},
      {R"({"kind":"Stop_job"})",
       "unknown variant `Stop_job`, expected one of `extract_job`, `stop_job`, `update_connector`, `request`, "
       "`rebind`, `copy_file_job`, `push_local_config`, `push_j4_config`"},
      {R"({"kind":"stop_job","job_id":"$JOB","kind":"stop_job"})", "duplicate field `kind`"},
  });
}

TEST(ControlCommands, StopUpdateRebind) {
  EXPECT_EQ(kind_as<StopJob>(R"({"kind":"stop_job","job_id":"$JOB"})").job_id, id(kJob));
  EXPECT_EQ(kind_as<StopJob>(R"(["stop_job","$JOB"])").job_id, id(kJob));
  EXPECT_EQ(kind_as<StopJob>(R"({"kind":1,"job_id":"$JOB"})").job_id, id(kJob));
  // "sha256" comes before the tag, and "ab" is accepted: decoding checks neither the length of the
  // digest nor the form of the URL.
  EXPECT_EQ(kind_as<UpdateConnector>(
                R"({"sha256":"ab","kind":"update_connector","target_version":"0.2.0","artifact_url":"https://x/y"})"),
            (UpdateConnector{"0.2.0", "https://x/y", "ab"}));
  // "reason" is not a field of this command and is ignored. The url is kept as written, and the
  // next check shows that even text that is no URL decodes, so whoever uses it has to validate it.
  EXPECT_EQ(kind_as<Rebind>(R"({"kind":"rebind","url":"wss://cp.example/ch","reason":"move"})").url,
            "wss://cp.example/ch");
  EXPECT_EQ(kind_as<Rebind>(R"({"kind":4,"url":"not a url"})").url, "not a url");
  expect_errors({
      {R"({"kind":"stop_job"})", "missing field `job_id`"},
      {R"({"kind":"stop_job","job_id":"$JOB","job_id":"$JOB"})", "duplicate field `job_id`"},
      {R"({"kind":"stop_job","job_id":5})", "invalid type: integer `5`, expected a formatted UUID string"},
      {R"(["stop_job"])", "invalid length 0, expected struct variant CommandKind::StopJob with 1 element"},
      {R"(["stop_job","$JOB",1])", "invalid length 2, expected 1 element in sequence"},
      {R"({"kind":"update_connector","target_version":"1","artifact_url":"u"})", "missing field `sha256`"},
      {R"(["update_connector","1","u"])",
       "invalid length 2, expected struct variant CommandKind::UpdateConnector with 3 elements"},
      {R"({"kind":"update_connector","target_version":null,"artifact_url":"u","sha256":"s"})",
       "invalid type: null, expected a string"},
      {R"({"kind":"rebind"})", "missing field `url`"},
      {R"(["rebind"])", "invalid length 0, expected struct variant CommandKind::Rebind with 1 element"},
      {R"({"kind":"rebind","url":null})", "invalid type: null, expected a string"},
  });
  // The last group has 11 digits instead of 12. Only the start of the message is compared, which
  // leaves the parser's detail after it free to change.
  auto bad_uuid = kind(R"({"kind":"stop_job","job_id":"8b0e5c4f-2a1d-4e7b-9f3a-6c5d2e1b0a9"})");
  ASSERT_FALSE(bad_uuid.has_value());
  EXPECT_THAT(bad_uuid.error(), StartsWith("UUID parsing failed: "));
}

TEST(ControlCommands, CopyFileJob) {
  auto minimal = kind_as<CopyFileSpec>(R"({"kind":"copy_file_job","job_id":"$JOB","filesystem_ref":"shares","path":"a/b"})");
  // The last four fields default to false and zeros. They also close the positional form, so an
  // array of four elements after the tag gives the same result.
  EXPECT_EQ(minimal, (CopyFileSpec{id(kJob), "shares", "a/b", false, 0, 0, 0}));
  EXPECT_EQ(kind_as<CopyFileSpec>(R"(["copy_file_job","$JOB","shares","a/b"])"), minimal);
  // Takes max_files and max_total_bytes to the top of u32 and u64, and shows that an empty path
  // decodes.
  EXPECT_EQ(kind_as<CopyFileSpec>(
                R"({"kind":"copy_file_job","job_id":"$JOB","filesystem_ref":"s","path":"","recursive":true,)"
                R"("max_files":4294967295,"max_total_bytes":18446744073709551615,"chunk_bytes":65536})"),
            (CopyFileSpec{id(kJob), "s", "", true, 4294967295u, 18446744073709551615ull, 65536}));
  // Having a default does not make a field nullable: a member may be left out, but an explicit
  // null is a type error.
  expect_errors({
      {R"({"kind":"copy_file_job","job_id":"$JOB","filesystem_ref":"s"})", "missing field `path`"},
      {R"({"kind":"copy_file_job","job_id":"$JOB","filesystem_ref":"s","path":"p","recursive":null})",
       "invalid type: null, expected a boolean"},
      {R"({"kind":"copy_file_job","job_id":"$JOB","filesystem_ref":"s","path":"p","max_files":null})",
       "invalid type: null, expected u32"},
      {R"({"kind":"copy_file_job","job_id":"$JOB","filesystem_ref":"s","path":"p","max_files":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"kind":"copy_file_job","job_id":"$JOB","filesystem_ref":"s","path":"p","chunk_bytes":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"kind":"copy_file_job","job_id":"$JOB","filesystem_ref":"s","path":"p","max_files":5.0})",
       "invalid type: floating point `5.0`, expected u32"},
      {R"(["copy_file_job","$JOB","shares"])", "invalid length 2, expected struct CopyFileSpec with 7 elements"},
      {R"(["copy_file_job","$JOB","s","p",false,0,0,0,0])", "invalid length 8, expected 7 elements in sequence"},
      // The fields are decoded before the surplus is counted.
      {R"(["copy_file_job","$JOB","s","p",false,-1,0,0,0])", "invalid value: integer `-1`, expected u32"},
      {R"({"kind":5,"job_id":"$JOB","filesystem_ref":"s","path":"p","max_total_bytes":"1"})",
       "invalid type: string \"1\", expected u64"},
  });
  // An exponent makes the number floating point even though 1e3 is a whole number. The digits
  // shown in the message are left open, so only its two ends are compared.
  auto exp = kind(R"({"kind":"copy_file_job","job_id":"$JOB","filesystem_ref":"s","path":"p","max_total_bytes":1e3})");
  ASSERT_FALSE(exp.has_value());
  EXPECT_THAT(exp.error(), StartsWith("invalid type: floating point `"));
  EXPECT_THAT(exp.error(), EndsWith("expected u64"));
}

TEST(ControlCommands, PushLocalConfigMaps) {
  auto none = kind_as<PushLocalConfig>(R"({"kind":"push_local_config"})");
  EXPECT_FALSE(none.connections.has_value());
  EXPECT_FALSE(none.filesystems.has_value());
  // Null, an absent member and an array with nothing after the tag all mean that no map was sent.
  // The next check keeps this apart from {}, a map that was sent and is empty.
  EXPECT_EQ(kind_as<PushLocalConfig>(R"({"kind":"push_local_config","connections":null,"filesystems":null})"), none);
  EXPECT_EQ(kind_as<PushLocalConfig>(R"(["push_local_config"])"), none);

  auto empty = kind_as<PushLocalConfig>(R"({"kind":"push_local_config","connections":{}})");
  ASSERT_TRUE(empty.connections.has_value());
  EXPECT_TRUE(empty.connections->empty());
  EXPECT_FALSE(empty.filesystems.has_value());

  // Entries keep the order of their first appearance, while a repeated name takes the last value:
  // b:1, a:2, b:3 gives b with 3, then a with 2. Code that sorts the entries or appends duplicates
  // would break the checks below.
  auto ordered = kind_as<PushLocalConfig>(
      R"({"kind":"push_local_config","connections":{"b":1,"a":2,"b":3},"filesystems":{"shares":{"path":"D:\\exports","n":[1.5,-2,null,true]}}})");
  ASSERT_TRUE(ordered.connections.has_value());
  ASSERT_EQ(ordered.connections->size(), 2u);
  EXPECT_EQ((*ordered.connections)[0].first, "b");
  EXPECT_EQ((*ordered.connections)[0].second, json::Value{uint64_t{3}});
  EXPECT_EQ((*ordered.connections)[1].first, "a");
  EXPECT_EQ((*ordered.connections)[1].second, json::Value{uint64_t{2}});
  ASSERT_TRUE(ordered.filesystems.has_value());
  const json::Value* path = (*ordered.filesystems)[0].second.find("path");
  ASSERT_NE(path, nullptr);
  // The JSON text holds an escaped backslash, which decodes to a single one.
  EXPECT_EQ(*path, json::Value{std::string("D:\\exports")});

  expect_errors({
      {R"({"kind":"push_local_config","connections":[]})", "invalid type: sequence, expected a map"},
      {R"({"kind":"push_local_config","filesystems":"x"})", "invalid type: string \"x\", expected a map"},
      {R"({"kind":"push_local_config","connections":{},"connections":{}})", "duplicate field `connections`"},
      {R"(["push_local_config",{},{},{}])", "invalid length 3, expected 2 elements in sequence"},
  });
}

TEST(ControlCommands, PushJ4Config) {
  EXPECT_TRUE(kind_as<PushJ4Config>(R"({"kind":"push_j4_config","kbs":{}})").kbs.empty());
  auto one = kind_as<PushJ4Config>(R"({"kind":"push_j4_config","kbs":{"main":{"memory_limit_mb":-1,"extra":true}}})");
  // Checked before the lookup, because kbs["main"] adds a default entry when the name is missing.
  ASSERT_EQ(one.kbs.count("main"), 1u);
  // A memory limit of -1 is accepted, since the field is a signed 32-bit integer, and the unknown
  // "extra" is skipped. Fields that were not given stay unset instead of becoming zero.
  EXPECT_EQ(one.kbs["main"], (J4KbSpawn{-1, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  // The first "kb" is positional and ends with the smallest i32, so it must decode even though its
  // values are dropped. The second replaces it as a whole: the limit of 64 does not carry over,
  // and only the allocator is set.
  auto full = kind_as<PushJ4Config>(
      R"(["push_j4_config",{"kb":[64,"mimalloc",4,null,2,-2147483648],"kb":{"allocator":"jemalloc"}}])");
  EXPECT_EQ(full.kbs["kb"], (J4KbSpawn{std::nullopt, "jemalloc", std::nullopt, std::nullopt, std::nullopt, std::nullopt}))
      << "a repeated name keeps the last value";
  // 2147483648 is one above the largest i32. A null map is refused here, whereas push_local_config
  // takes null as absent.
  expect_errors({
      {R"({"kind":"push_j4_config"})", "missing field `kbs`"},
      {R"({"kind":"push_j4_config","kbs":null})", "invalid type: null, expected a map"},
      {R"({"kind":"push_j4_config","kbs":[]})", "invalid type: sequence, expected a map"},
      {R"({"kind":"push_j4_config","kbs":{"main":{"memory_limit_mb":2147483648}}})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"kind":"push_j4_config","kbs":{"main":{"allocator":1}}})", "invalid type: integer `1`, expected a string"},
      {R"({"kind":"push_j4_config","kbs":{"main":5}})", "invalid type: integer `5`, expected struct J4KbSpawn"},
      {R"({"kind":"push_j4_config","kbs":{"main":[1,"a",1,1,1,1,1]}})", "invalid length 7, expected 6 elements in sequence"},
      {R"(["push_j4_config"])", "invalid length 0, expected struct variant CommandKind::PushJ4Config with 1 element"},
  });
}

TEST(ControlCommands, RequestCarriesTheNodeRequest) {
  // The outer "verb" is the field of the request and the inner one is the tag of the verb itself,
  // so the name appears on two levels. In the array form further down, 3 is the index of "request"
  // and the inner array starts with the verb's tag.
  auto r = kind_as<NodeRequest>(R"({"kind":"request","verb":{"verb":"list_tables","connection_ref":"pg"}})");
  ASSERT_TRUE(std::holds_alternative<ListTables>(r.verb));
  EXPECT_EQ(std::get<ListTables>(r.verb).connection_ref, "pg");
  EXPECT_TRUE(std::holds_alternative<ListConnections>(kind_as<NodeRequest>(R"([3,["list_connections"]])").verb));
  expect_errors({{R"({"kind":"request"})", "missing field `verb`"}});
}

// ----- the command record ----------------------------------------------------------------------

TEST(CommandRecord, UuidFormsAndLayouts) {
  // Upper case, no hyphens, braces and the urn prefix are four spellings of one id, and all must
  // compare equal to the canonical form.
  for (const char* cid : {"8B0E5C4F-2A1D-4E7B-9F3A-6C5D2E1B0A9F", "8b0e5c4f2a1d4e7b9f3a6c5d2e1b0a9f",
                          "{8b0e5c4f-2a1d-4e7b-9f3a-6c5d2e1b0a9f}", "urn:uuid:8b0e5c4f-2a1d-4e7b-9f3a-6c5d2e1b0a9f"}) {
    // The kind is placed before the id, so the order of members in the record does not matter
    // either.
    json::Document doc = parse(std::string(R"({"kind":{"kind":"stop_job","job_id":"$JOB"},"command_id":")") + cid + "\"}");
    auto c = deserialize_command(doc.root());
    ASSERT_TRUE(c.has_value()) << cid << ": " << c.error();
    EXPECT_EQ(c->command_id, id(kId)) << cid;
    EXPECT_EQ(std::get<StopJob>(c->kind).job_id, id(kJob));
  }
  json::Document arr = parse(R"(["$ID",["rebind","wss://x"]])");
  auto c = deserialize_command(arr.root());
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(std::get<Rebind>(c->kind).url, "wss://x");

  // Beside the frame's "type" tag, as the envelope hands it over.
  json::Document frame = parse(R"({"type":"command","command_id":"$ID","kind":{"kind":"stop_job","job_id":"$JOB"}})");
  // The fields are read straight from the frame object, where command_id and kind stand next to
  // "type", so no separate inner object has to be built.
  auto spread = deserialize_command(json::VariantBody{frame.root(), "type", false});
  ASSERT_TRUE(spread.has_value()) << spread.error();
  EXPECT_EQ(spread->command_id, id(kId));

  // These inputs are whole command records, which expect_errors can't take because it decodes only
  // the kind.
  struct Case {
    std::string input;
    std::string error;
  };
  // Errors from inside the kind come through unchanged, without a path or prefix: a stop_job
  // without its id reports just the missing job_id. In the duplicate case the repeated command_id
  // is reported although the kind, [], is invalid too, because it comes earlier in the text.
  for (const Case& e : std::vector<Case>{
           {R"({"command_id":"$ID"})", "missing field `kind`"},
           {R"({"kind":{"kind":"rebind","url":"u"}})", "missing field `command_id`"},
           {R"({"command_id":"$ID","command_id":"$ID","kind":[]})", "duplicate field `command_id`"},
           {R"(["$ID"])", "invalid length 1, expected struct Command with 2 elements"},
           {R"(["$ID",["rebind","u"],1])", "invalid length 3, expected 2 elements in sequence"},
           {"5", "invalid type: integer `5`, expected struct Command"},
           {R"({"command_id":"$ID","kind":{"kind":"stop_job"}})", "missing field `job_id`"},
       }) {
    json::Document doc = parse(e.input);
    auto r = deserialize_command(doc.root());
    ASSERT_FALSE(r.has_value()) << e.input;
    EXPECT_EQ(r.error(), e.error) << e.input;
  }
  json::Document short_id = parse(R"({"command_id":"8b0e5c4f-2a1d-4e7b-9f3a-6c5d2e1b0a9","kind":["rebind","u"]})");
  auto bad = deserialize_command(short_id.root());
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error(), StartsWith("UUID parsing failed: "));
}

// ----- diagnostic forms ------------------------------------------------------------------------

TEST(CommandDebug, Forms) {
  // Unset options print as None and set ones as Some(...), so a limit that is not set can't be
  // mistaken for 0.
  EXPECT_EQ(fmt_pacing(Pacing{}),
            "Pacing { batch_delay_ms: 0, max_rows_per_sec: None, max_dop: None, read_uncommitted: false }");
  EXPECT_EQ(fmt_pacing(Pacing{1, 2, 3, true}),
            "Pacing { batch_delay_ms: 1, max_rows_per_sec: Some(2), max_dop: Some(3), read_uncommitted: true }");
  EXPECT_EQ(fmt_write_mode(WriteMode::Upsert), "Upsert");
  EXPECT_EQ(fmt_placement(Placement::Local), "Local");

  // StopJob prints its fields directly, whereas kinds that hold a separate record, such as the
  // extract job below, print that record inside parentheses.
  Command stop{id(kId), StopJob{id(kJob)}};
  EXPECT_EQ(fmt_command(stop), expand("Command { command_id: $ID, kind: StopJob { job_id: $JOB } }"));

  // The quote in the table name must come out escaped, and the cursor is given in array form but
  // prints with its field name. Members left out of the input, such as placement and pacing,
  // appear with their defaults.
  auto j = kind(R"({"kind":"extract_job","job_id":"$JOB",)"
                R"("source":{"source":"mysql","connection_ref":"my","schema":"s","table":"t\"q","columns":["a"]},)"
                R"("destination":{"kb_uid":"kb","table":"t","mode":"create"},"cursor":["integer",42],"batch_rows":5})");
  ASSERT_TRUE(j.has_value()) << j.error();
  EXPECT_EQ(fmt_command_kind(*j),
            expand("ExtractJob(JobSpec { job_id: $JOB, source: MySql(MySqlSource { connection_ref: \"my\", "
                   "schema: \"s\", table: \"t\\\"q\", cursor_column: None, columns: Some([\"a\"]) }), "
                   "destination: DestinationSpec { kb_uid: \"kb\", table: \"t\", mode: Create, placement: Hosted, "
                   "key_columns: [] }, cursor: Some(Integer { value: 42 }), batch_rows: 5, pacing: Pacing { "
                   "batch_delay_ms: 0, max_rows_per_sec: None, max_dop: None, read_uncommitted: false } })"));
  EXPECT_EQ(fmt_source_spec(SourceSpec{PostgresSource{{"pg", "public", "t", "ts", std::nullopt}}}),
            "Postgres(PostgresSource { connection_ref: \"pg\", schema: \"public\", table: \"t\", "
            "cursor_column: Some(\"ts\"), columns: None })");
  // An empty column list prints as Some([]), apart from the None of a list that was not given.
  EXPECT_EQ(fmt_sqlserver_source(SqlServerSource{{"c", "dbo", "t", std::nullopt, std::vector<std::string>{}}}),
            "SqlServerSource { connection_ref: \"c\", schema: \"dbo\", table: \"t\", cursor_column: None, columns: Some([]) }");

  EXPECT_EQ(fmt_command_kind(CopyFileSpec{id(kJob), "shares", "a/b", true, 1, 2, 3}),
            expand("CopyFileJob(CopyFileSpec { job_id: $JOB, filesystem_ref: \"shares\", path: \"a/b\", "
                   "recursive: true, max_files: 1, max_total_bytes: 2, chunk_bytes: 3 })"));
  EXPECT_EQ(fmt_command_kind(UpdateConnector{"0.2.0", "https://u", "ab"}),
            "UpdateConnector { target_version: \"0.2.0\", artifact_url: \"https://u\", sha256: \"ab\" }");
  EXPECT_EQ(fmt_command_kind(Rebind{"wss://x"}), "Rebind { url: \"wss://x\" }");
  // The same distinction holds for pushed maps: None when nothing was sent, Some({}) when the map
  // is empty.
  EXPECT_EQ(fmt_command_kind(PushLocalConfig{}), "PushLocalConfig { connections: None, filesystems: None }");
  EXPECT_EQ(fmt_command_kind(PushLocalConfig{json::Object{}, std::nullopt}),
            "PushLocalConfig { connections: Some({}), filesystems: None }");

  PushJ4Config j4;
  j4.kbs["main"] = J4KbSpawn{-1, "mimalloc", std::nullopt, std::nullopt, std::nullopt, 4};
  EXPECT_EQ(fmt_command_kind(j4),
            "PushJ4Config { kbs: {\"main\": J4KbSpawn { memory_limit_mb: Some(-1), allocator: Some(\"mimalloc\"), "
            "tokio_worker_threads: None, tokio_max_blocking_threads: None, lance_cpu_threads: None, "
            "lance_io_threads: Some(4) }} }");

  auto req = kind(R"({"kind":"request","verb":{"verb":"list_connections"}})");
  ASSERT_TRUE(req.has_value()) << req.error();
  // Only the wrapper around the verb is compared here, so the printed form of the verb itself can
  // change without touching this test.
  EXPECT_THAT(fmt_command_kind(*req), StartsWith("Request(NodeRequest { verb: "));
  EXPECT_THAT(fmt_command_kind(*req), EndsWith(" })"));
}

TEST(CommandDebug, PushedSecretsAreMasked) {
  // Secrets are planted at several depths: in a connection's own members, in an object inside an
  // array, directly under the connections map, and in a filesystem. Masking must follow the member
  // name at each of these levels.
  auto k = kind(R"({"kind":"push_local_config","connections":{"pg":{"engine":"postgres",)"
                R"("dsn":"postgres://u:hunter2@db/app","password":"pa55","nested":[{"token":"t0ken"}]},)"
                R"("token":"top-secret"},"filesystems":{"f":{"path":"/srv","credential":"cred1"}}})");
  ASSERT_TRUE(k.has_value()) << k.error();
  std::string text = fmt_command_kind(*k);
  EXPECT_THAT(text, StartsWith("PushLocalConfig { connections: Some({\"pg\": Object {"));
  // The whole text is searched, so a secret that leaks through any member fails, including the
  // password embedded in the dsn.
  for (const char* secret : {"hunter2", "pa55", "t0ken", "top-secret", "cred1"}) {
    EXPECT_THAT(text, Not(HasSubstr(secret))) << text;
  }
  // The member name stays visible and only its value is replaced, so a reader can still see that a
  // token was sent.
  EXPECT_THAT(text, HasSubstr(std::string("\"token\": ") + std::string(json::kMask)));
  // Ordinary members must stay readable. The closing quote right after the word makes this match
  // the engine and not the start of the dsn.
  EXPECT_THAT(text, HasSubstr("String(\"postgres\")"));
  EXPECT_THAT(text, HasSubstr("\"/srv\""));
}

}  // namespace
}  // namespace pellox_channel::protocol

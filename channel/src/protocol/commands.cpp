/*
 * Turns parsed JSON into typed commands, and typed commands into diagnostic text. Constant tables
 * name the fields of a record; read_into walks a record against its table and hands a callback the
 * table index and the value, and the callback picks the member and its reader. For a union,
 * read_tag finds the alternative first and its body goes to that alternative's decoder, so a
 * Command leads to a CommandKind, then a JobSpec, then its source, destination and pacing. Errors
 * travel back up the same path as failed results. The debug overloads follow the same nesting to
 * write text. Nothing here keeps mutable state.
 */
#include "protocol/commands.hpp"

#include <array>
#include <string_view>
#include <type_traits>
#include <utility>

#include "protocol/debug_form.hpp"
#include "protocol/field_decode.hpp"

namespace pellox_channel::protocol {
namespace {

using json::FieldSpec;
using json::Presence;
using json::RecordShape;
using json::Status;
using json::TaggedShape;
using json::ValueRef;
using json::VariantBody;

// Short names so that a table row stays readable. The tables carry only the presence rule, never a
// default value, and the callbacks below set none: they assign what they are given.
constexpr Presence R = Presence::Required;
constexpr Presence O = Presence::Optional;
constexpr Presence D = Presence::Default;
// Differs from O in the array form of a record, where a trailing OD field may be left off and an O
// field may not.
constexpr Presence OD = Presence::OptionalDefault;

// Position is meaning here: read_tag reports a tag as its index in this array, and the switch in
// deserialize_command_kind casts that index to KindTag. "copy_file_job" is at position 5, and so
// is KindTag::CopyFileJob. Moving a tag without moving its enumerator sends a body to another
// command's decoder.
constexpr std::array<std::string_view, 8> kKindTags{"extract_job", "stop_job",      "update_connector",
                                                    "request",     "rebind",        "copy_file_job",
                                                    "push_local_config", "push_j4_config"};
// kKindTags and kSourceTags by name, in the order of their variants' alternatives: a tag added
// there and not here fails an assertion, and one added here and not to a switch is named by the
// compiler.
enum class KindTag : std::size_t {
  ExtractJob, StopJob, UpdateConnector, Request, Rebind, CopyFileJob, PushLocalConfig, PushJ4Config
};
// The last enumerator is 7, and 7 + 1 matches the eight tags. An enumerator added after
// PushJ4Config must take its place in this assertion, or the count stays at eight.
static_assert(kKindTags.size() == static_cast<std::size_t>(KindTag::PushJ4Config) + 1);
// An alternative added to CommandKind without a tag stops the build here. Only the counts are
// compared, so the order remains for the maintainer to keep.
static_assert(std::variant_size_v<CommandKind> == kKindTags.size());
constexpr std::array<std::string_view, 3> kSourceTags{"postgres", "sql_server", "mysql"};
enum class SourceTag : std::size_t { Postgres, SqlServer, MySql };
static_assert(kSourceTags.size() == static_cast<std::size_t>(SourceTag::MySql) + 1);
static_assert(std::variant_size_v<SourceSpec> == kSourceTags.size());
// These names reach read_unit_enum without any enumerator beside them, so position alone links a
// name to its WriteMode: "replace" at index 2 stands for the value that debug prints as kNames[2],
// "Replace". No assertion guards this array or kPlacements; a new mode has to be added at the same
// place in the enum, here and in that kNames.
constexpr std::array<std::string_view, 4> kWriteModes{"create", "append", "replace", "upsert"};
constexpr std::array<std::string_view, 2> kPlacements{"hosted", "local"};

// The row number in a field table is the index its callback receives, so rows can't be reordered
// on their own: the enum below, or the f == 0 test for a two-field record, has to follow.
constexpr std::array<FieldSpec, 2> kCommandFields{{{"command_id", R}, {"kind", R}}};
constexpr std::array<FieldSpec, 6> kJobFields{
    {{"job_id", R}, {"source", R}, {"destination", R}, {"cursor", O}, {"batch_rows", R}, {"pacing", D}}};
// In the array form `cursor_column` may be left off the end, `columns` may not.
constexpr std::array<FieldSpec, 5> kSourceFields{
    {{"connection_ref", R}, {"schema", R}, {"table", R}, {"cursor_column", OD}, {"columns", O}}};
// Placement and key_columns are the two fields a sender may omit; the other three are required.
constexpr std::array<FieldSpec, 5> kDestinationFields{
    {{"kb_uid", R}, {"table", R}, {"mode", R}, {"placement", D}, {"key_columns", D}}};
// No row is required, and the job table gives pacing itself the Default rule as well, so a job can
// leave out some or all of its pacing settings.
constexpr std::array<FieldSpec, 4> kPacingFields{
    {{"batch_delay_ms", D}, {"max_rows_per_sec", OD}, {"max_dop", OD}, {"read_uncommitted", D}}};
constexpr std::array<FieldSpec, 1> kStopJobFields{{{"job_id", R}}};
constexpr std::array<FieldSpec, 3> kUpdateFields{{{"target_version", R}, {"artifact_url", R}, {"sha256", R}}};
constexpr std::array<FieldSpec, 1> kRebindFields{{{"url", R}}};
constexpr std::array<FieldSpec, 7> kCopyFields{{{"job_id", R},
                                                {"filesystem_ref", R},
                                                {"path", R},
                                                {"recursive", D},
                                                {"max_files", D},
                                                {"max_total_bytes", D},
                                                {"chunk_bytes", D}}};
// Both maps are optional, unlike kbs in the next table, which a push_j4_config must carry.
constexpr std::array<FieldSpec, 2> kPushLocalFields{{{"connections", OD}, {"filesystems", OD}}};
constexpr std::array<FieldSpec, 1> kPushJ4Fields{{{"kbs", R}}};
constexpr std::array<FieldSpec, 6> kSpawnFields{{{"memory_limit_mb", OD},
                                                 {"allocator", OD},
                                                 {"tokio_worker_threads", OD},
                                                 {"tokio_max_blocking_threads", OD},
                                                 {"lance_cpu_threads", OD},
                                                 {"lance_io_threads", OD}}};

// The field tables by name: a field added to a table and not here fails an assertion, and one
// added here and not to its switch is named by the compiler. Two-field records test the index.
enum class SourceField : std::size_t { ConnectionRef, Schema, Table, CursorColumn, Columns };
// Compares counts, not order. Were "schema" and "table" swapped in the table alone, this would
// still hold, and as both are strings the values would land in each other's members without an
// error.
static_assert(kSourceFields.size() == static_cast<std::size_t>(SourceField::Columns) + 1);
enum class JobField : std::size_t { JobId, Source, Destination, Cursor, BatchRows, Pacing };
static_assert(kJobFields.size() == static_cast<std::size_t>(JobField::Pacing) + 1);
enum class DestinationField : std::size_t { KbUid, Table, Mode, Placement, KeyColumns };
static_assert(kDestinationFields.size() == static_cast<std::size_t>(DestinationField::KeyColumns) + 1);
enum class PacingField : std::size_t { BatchDelayMs, MaxRowsPerSec, MaxDop, ReadUncommitted };
static_assert(kPacingFields.size() == static_cast<std::size_t>(PacingField::ReadUncommitted) + 1);
enum class UpdateField : std::size_t { TargetVersion, ArtifactUrl, Sha256 };
static_assert(kUpdateFields.size() == static_cast<std::size_t>(UpdateField::Sha256) + 1);
enum class CopyField : std::size_t { JobId, FilesystemRef, Path, Recursive, MaxFiles, MaxTotalBytes, ChunkBytes };
static_assert(kCopyFields.size() == static_cast<std::size_t>(CopyField::ChunkBytes) + 1);
enum class SpawnField : std::size_t {
  MemoryLimitMb, Allocator, TokioWorkerThreads, TokioMaxBlockingThreads, LanceCpuThreads, LanceIoThreads
};
static_assert(kSpawnFields.size() == static_cast<std::size_t>(SpawnField::LanceIoThreads) + 1);
// The callbacks for these two records test f == 0 and treat every other index as the second field.
// A third row would therefore be written into the second member; give the record an enum and a
// switch before adding one.
static_assert(kCommandFields.size() == 2 && kPushLocalFields.size() == 2);


// A shape joins the record's name to its field table. A decoder must pass the shape whose table
// its own enum mirrors, since the callback sees a bare index and can't tell which table it came
// from.
constexpr RecordShape kCommandShape{"struct Command", kCommandFields};
constexpr RecordShape kJobShape{"struct JobSpec", kJobFields};
// The three sources share one table and differ only in the name they give the reader, so a field
// added to kSourceFields applies to all of them at once.
constexpr RecordShape kPostgresShape{"struct PostgresSource", kSourceFields};
constexpr RecordShape kSqlServerShape{"struct SqlServerSource", kSourceFields};
constexpr RecordShape kMySqlShape{"struct MySqlSource", kSourceFields};
constexpr RecordShape kDestinationShape{"struct DestinationSpec", kDestinationFields};
constexpr RecordShape kPacingShape{"struct Pacing", kPacingFields};
constexpr RecordShape kStopJobShape{"struct variant CommandKind::StopJob", kStopJobFields};
constexpr RecordShape kUpdateShape{"struct variant CommandKind::UpdateConnector", kUpdateFields};
constexpr RecordShape kRebindShape{"struct variant CommandKind::Rebind", kRebindFields};
constexpr RecordShape kCopyShape{"struct CopyFileSpec", kCopyFields};
constexpr RecordShape kPushLocalShape{"struct variant CommandKind::PushLocalConfig", kPushLocalFields};
constexpr RecordShape kPushJ4Shape{"struct variant CommandKind::PushJ4Config", kPushJ4Fields};
constexpr RecordShape kSpawnShape{"struct J4KbSpawn", kSpawnFields};

// The second string is the key that holds the tag, inside the same object as the variant's fields.
// As the record field is also called "kind", the key appears twice on the way down: {"command_id":
// ..., "kind": {"kind": "stop_job", "job_id": ...}}.
constexpr TaggedShape kKindShape{"internally tagged enum CommandKind", "kind", kKindTags};
// The same doubling as for kind: a job's "source" field holds an object whose own "source" key
// says "postgres", "sql_server" or "mysql".
constexpr TaggedShape kSourceShape{"internally tagged enum SourceSpec", "source", kSourceTags};

// Fixes the element reader, which leaves a one-argument function that can itself be passed to
// read_optional, as the columns field needs. Its return type is deduced, so the definition has to
// stay above its uses.
auto read_string_list(ValueRef v) { return json::read_list(v, json::read_string); }

// Keeps the content as generic JSON values: names and values inside the map are not interpreted
// here.
json::Result<json::Object> read_map(ValueRef v) {
  // Has to come before the std::get below, which throws std::bad_variant_access when the value
  // holds something other than an object; this way a wrong type becomes an ordinary decoding
  // error.
  if (!v.is_object()) return json::fail(json::invalid_type(v, "a map"));
  return std::get<json::Object>(json::Value::from(v).v);
}

// One body for the three source types, which have the same member names. They stay separate types
// so that the type alone can select the alternative of SourceSpec later, in widen.
template <class S>
json::Result<S> read_source(const VariantBody& body, const RecordShape& shape) {
  return read_into<S>(body, shape, [](S& s, std::size_t f, ValueRef v) -> Status {
    // Leave this switch, and the others over field and tag enums, without a default: a default
    // would silence the compiler's warning about an enumerator that has no case.
    switch (static_cast<SourceField>(f)) {
      case SourceField::ConnectionRef: return assign_field(s.connection_ref, json::read_string(v));
      case SourceField::Schema: return assign_field(s.schema, json::read_string(v));
      case SourceField::Table: return assign_field(s.table, json::read_string(v));
      case SourceField::CursorColumn: return assign_field(s.cursor_column, json::read_optional(v, json::read_string));
      // Read the same way as cursor_column above; the difference between the two optional fields
      // lies wholly in their presence rule in kSourceFields.
      case SourceField::Columns: return assign_field(s.columns, json::read_optional(v, read_string_list));
    }
    return {};  // not reached: read_into passes only the table's indices
  });
}

// Body is either a ValueRef or a VariantBody, and read_into is called the same way for both.
// Keeping the callback in one template means the two public overloads can't drift apart.
template <class Body>
json::Result<Command> read_command(const Body& in) {
  return read_into<Command>(in, kCommandShape, [](Command& c, std::size_t f, ValueRef v) -> Status {
    if (f == 0) return assign_field(c.command_id, read_uuid(v));
    return assign_field(c.kind, deserialize_command_kind(v));
  });
}

// Widens a decoded payload into the variant that holds it.
template <class V, class T>
json::Result<V> widen(json::Result<T>&& r) {
  // The error is passed on unchanged, so the caller sees the message of the decoder that failed,
  // not one about the union.
  if (!r) return json::fail(std::move(r.error()));
  // The payload's type picks the alternative, not the tag's index. Each payload type must
  // therefore match exactly one alternative of V; two alternatives of the same type would make
  // this ambiguous and fail to compile.
  return V{std::move(*r)};
}

}  // namespace

// ----- decoding --------------------------------------------------------------------------------

json::Result<Command> deserialize_command(ValueRef v) { return read_command(v); }
// Serves a command whose fields sit beside a tag in an enclosing union, where the reader has a
// variant body in hand and no plain value.
json::Result<Command> deserialize_command(const VariantBody& body) { return read_command(body); }

// Reads the tag, then gives the rest of the object to the matching decoder. For "stop_job"
// read_tag yields index 1, KindTag::StopJob, so deserialize_stop_job reads job_id from the body
// and widen wraps the StopJob. A new command needs a tag, an enumerator, an alternative, a
// decoder, a case here and a debug overload.
json::Result<CommandKind> deserialize_command_kind(ValueRef v) {
  auto t = json::read_tag(v, kKindShape);
  if (!t) return json::fail(std::move(t.error()));
  // Refers into t, which must stay alive until the chosen decoder has returned.
  const VariantBody& b = t->body;
  switch (static_cast<KindTag>(t->variant)) {
    case KindTag::ExtractJob: return widen<CommandKind>(deserialize_job_spec(b));
    case KindTag::StopJob: return widen<CommandKind>(deserialize_stop_job(b));
    case KindTag::UpdateConnector: return widen<CommandKind>(deserialize_update_connector(b));
    case KindTag::Request: return widen<CommandKind>(deserialize_node_request(b));
    case KindTag::Rebind: return widen<CommandKind>(deserialize_rebind(b));
    case KindTag::CopyFileJob: return widen<CommandKind>(deserialize_copy_file_spec(b));
    case KindTag::PushLocalConfig: return widen<CommandKind>(deserialize_push_local_config(b));
    case KindTag::PushJ4Config: return widen<CommandKind>(deserialize_push_j4_config(b));
  }
  return json::fail(std::string("unknown variant"));  // not reached: read_tag gives only kKindTags' indices
}

// The nested records report their own failures, which assign_field takes in like those of a plain
// field. The callback states its return type because the final return {} gives the compiler
// nothing to deduce it from.
json::Result<JobSpec> deserialize_job_spec(const VariantBody& body) {
  return read_into<JobSpec>(body, kJobShape, [](JobSpec& j, std::size_t f, ValueRef v) -> Status {
    switch (static_cast<JobField>(f)) {
      case JobField::JobId: return assign_field(j.job_id, read_uuid(v));
      case JobField::Source: return assign_field(j.source, deserialize_source_spec(v));
      case JobField::Destination: return assign_field(j.destination, deserialize_destination_spec(v));
      case JobField::Cursor: return assign_field(j.cursor, json::read_optional(v, deserialize_cursor));
      case JobField::BatchRows: return assign_field(j.batch_rows, json::read_u32(v));
      case JobField::Pacing: return assign_field(j.pacing, deserialize_pacing(v));
    }
    return {};  // not reached: read_into passes only the table's indices
  });
}

// Works as deserialize_command_kind does, one level down, with three decoders that all end in
// read_source.
json::Result<SourceSpec> deserialize_source_spec(ValueRef v) {
  auto t = json::read_tag(v, kSourceShape);
  if (!t) return json::fail(std::move(t.error()));
  switch (static_cast<SourceTag>(t->variant)) {
    case SourceTag::Postgres: return widen<SourceSpec>(deserialize_postgres_source(t->body));
    case SourceTag::SqlServer: return widen<SourceSpec>(deserialize_sqlserver_source(t->body));
    case SourceTag::MySql: return widen<SourceSpec>(deserialize_mysql_source(t->body));
  }
  return json::fail(std::string("unknown variant"));  // not reached: read_tag gives only kSourceTags' indices
}

json::Result<PostgresSource> deserialize_postgres_source(const VariantBody& body) {
  return read_source<PostgresSource>(body, kPostgresShape);
}
json::Result<SqlServerSource> deserialize_sqlserver_source(const VariantBody& body) {
  return read_source<SqlServerSource>(body, kSqlServerShape);
}
json::Result<MySqlSource> deserialize_mysql_source(const VariantBody& body) {
  return read_source<MySqlSource>(body, kMySqlShape);
}

// Fields are handled one at a time and in isolation. Whether key_columns suits the chosen mode is
// not decided here; code that depends on the pair has to check it.
json::Result<DestinationSpec> deserialize_destination_spec(ValueRef v) {
  return read_into<DestinationSpec>(v, kDestinationShape, [](DestinationSpec& d, std::size_t f, ValueRef fv) -> Status {
    switch (static_cast<DestinationField>(f)) {
      case DestinationField::KbUid: return assign_field(d.kb_uid, json::read_string(fv));
      case DestinationField::Table: return assign_field(d.table, json::read_string(fv));
      case DestinationField::Mode: return assign_field(d.mode, deserialize_write_mode(fv));
      case DestinationField::Placement: return assign_field(d.placement, deserialize_placement(fv));
      case DestinationField::KeyColumns: return assign_field(d.key_columns, read_string_list(fv));
    }
    return {};  // not reached: read_into passes only the table's indices
  });
}

json::Result<WriteMode> deserialize_write_mode(ValueRef v) { return read_unit_enum<WriteMode>(v, kWriteModes); }
json::Result<Placement> deserialize_placement(ValueRef v) { return read_unit_enum<Placement>(v, kPlacements); }

// batch_delay_ms is read as 64-bit while the two limits are 32-bit and optional, so "no limit
// given" stays distinct from a limit of 0.
json::Result<Pacing> deserialize_pacing(ValueRef v) {
  return read_into<Pacing>(v, kPacingShape, [](Pacing& p, std::size_t f, ValueRef fv) -> Status {
    switch (static_cast<PacingField>(f)) {
      case PacingField::BatchDelayMs: return assign_field(p.batch_delay_ms, json::read_u64(fv));
      case PacingField::MaxRowsPerSec: return assign_field(p.max_rows_per_sec, json::read_optional(fv, json::read_u32));
      case PacingField::MaxDop: return assign_field(p.max_dop, json::read_optional(fv, json::read_u32));
      case PacingField::ReadUncommitted: return assign_field(p.read_uncommitted, json::read_bool(fv));
    }
    return {};  // not reached: read_into passes only the table's indices
  });
}

// The index is ignored because kStopJobFields has a single row. With a second row its value would
// be assigned to job_id too; the same holds for the one-field records Rebind and PushJ4Config.
json::Result<StopJob> deserialize_stop_job(const VariantBody& body) {
  return read_into<StopJob>(body, kStopJobShape,
                            [](StopJob& s, std::size_t, ValueRef v) { return assign_field(s.job_id, read_uuid(v)); });
}

json::Result<UpdateConnector> deserialize_update_connector(const VariantBody& body) {
  return read_into<UpdateConnector>(body, kUpdateShape, [](UpdateConnector& u, std::size_t f, ValueRef v) -> Status {
    switch (static_cast<UpdateField>(f)) {
      case UpdateField::TargetVersion: return assign_field(u.target_version, json::read_string(v));
      case UpdateField::ArtifactUrl: return assign_field(u.artifact_url, json::read_string(v));
      case UpdateField::Sha256: return assign_field(u.sha256, json::read_string(v));
    }
    return {};  // not reached: read_into passes only the table's indices
  });
}

json::Result<Rebind> deserialize_rebind(const VariantBody& body) {
  return read_into<Rebind>(body, kRebindShape,
                           [](Rebind& r, std::size_t, ValueRef v) { return assign_field(r.url, json::read_string(v)); });
}

// max_total_bytes is the one 64-bit field: a total of 5 GiB is 5368709120, above the 32-bit
// maximum of 4294967295. max_files and chunk_bytes are read as 32-bit.
json::Result<CopyFileSpec> deserialize_copy_file_spec(const VariantBody& body) {
  return read_into<CopyFileSpec>(body, kCopyShape, [](CopyFileSpec& c, std::size_t f, ValueRef v) -> Status {
    switch (static_cast<CopyField>(f)) {
      case CopyField::JobId: return assign_field(c.job_id, read_uuid(v));
      case CopyField::FilesystemRef: return assign_field(c.filesystem_ref, json::read_string(v));
      case CopyField::Path: return assign_field(c.path, json::read_string(v));
      case CopyField::Recursive: return assign_field(c.recursive, json::read_bool(v));
      case CopyField::MaxFiles: return assign_field(c.max_files, json::read_u32(v));
      case CopyField::MaxTotalBytes: return assign_field(c.max_total_bytes, json::read_u64(v));
      case CopyField::ChunkBytes: return assign_field(c.chunk_bytes, json::read_u32(v));
    }
    return {};  // not reached: read_into passes only the table's indices
  });
}

// Both members have the same type, so the conditional yields the member itself, not a copy, and
// assign_field writes straight into p.
json::Result<PushLocalConfig> deserialize_push_local_config(const VariantBody& body) {
  return read_into<PushLocalConfig>(body, kPushLocalShape, [](PushLocalConfig& p, std::size_t f, ValueRef v) {
    return assign_field(f == 0 ? p.connections : p.filesystems, json::read_optional(v, read_map));
  });
}

// The keys of kbs are data, not field names, so no table can describe them: the map is walked by
// hand and only its values go through read_into, by way of deserialize_j4_kb_spawn.
json::Result<PushJ4Config> deserialize_push_j4_config(const VariantBody& body) {
  return read_into<PushJ4Config>(body, kPushJ4Shape, [](PushJ4Config& p, std::size_t, ValueRef v) -> Status {
    // members() is for objects, so the type is tested first, with the same wording as read_map.
    if (!v.is_object()) return json::fail(json::invalid_type(v, "a map"));
    for (json::Member m : v.members()) {
      auto spawn = deserialize_j4_kb_spawn(m.value());
      // One bad entry fails the whole command; entries before it are not delivered as a partial
      // result.
      if (!spawn) return json::fail(std::move(spawn.error()));
      // Should a key come up twice, the later entry replaces the earlier one. The key is copied
      // into a string that the map owns.
      p.kbs.insert_or_assign(std::string(m.key), std::move(*spawn));
    }
    return {};
  });
}

// Numbers are read as signed 32-bit here, unlike the unsigned ones in Pacing. Every member is
// optional, so an omitted setting can be told from one sent as 0.
json::Result<J4KbSpawn> deserialize_j4_kb_spawn(ValueRef v) {
  return read_into<J4KbSpawn>(v, kSpawnShape, [](J4KbSpawn& k, std::size_t f, ValueRef fv) -> Status {
    switch (static_cast<SpawnField>(f)) {
      case SpawnField::MemoryLimitMb: return assign_field(k.memory_limit_mb, json::read_optional(fv, json::read_i32));
      case SpawnField::Allocator: return assign_field(k.allocator, json::read_optional(fv, json::read_string));
      case SpawnField::TokioWorkerThreads: return assign_field(k.tokio_worker_threads, json::read_optional(fv, json::read_i32));
      case SpawnField::TokioMaxBlockingThreads: return assign_field(k.tokio_max_blocking_threads, json::read_optional(fv, json::read_i32));
      case SpawnField::LanceCpuThreads: return assign_field(k.lance_cpu_threads, json::read_optional(fv, json::read_i32));
      case SpawnField::LanceIoThreads: return assign_field(k.lance_io_threads, json::read_optional(fv, json::read_i32));
    }
    return {};  // not reached: read_into passes only the table's indices
  });
}

// ----- diagnostic forms ------------------------------------------------------------------------

namespace {

// Keeps an absent map apart from an empty one: the first prints None, the second still gets its
// Some( ... ) around whatever debug_map writes for no entries.
void raw_map(std::string& out, const std::optional<json::Object>& m) {
  if (!m) {
    out += "None";
    return;
  }
  out += "Some(";
  debug_map(out, *m, [](std::string& o, const json::Value& v) { json::debug_value(o, v); });
  out += ')';
}

// Sees the source through SourceFields, the part common to all three types. A member declared in
// only one of them would not be printed from here, and its own debug overload would have to add
// it.
void source(std::string& out, std::string_view name, const SourceFields& s) {
  RecordForm(out, name)
      .field("connection_ref", s.connection_ref)
      .field("schema", s.schema)
      .field("table", s.table)
      .field("cursor_column", s.cursor_column)
      .field("columns", s.columns)
      .done();
}

// Writes Variant(record), for variants whose payload is a record with a name of its own. The
// payload's debug overload is chosen by its type when the template is instantiated.
void wrapped(std::string& out, std::string_view variant, const auto& record) {
  out += variant;
  out += '(';
  debug(out, record);
  out += ')';
}

}  // namespace

void debug(std::string& out, const Command& c) {
  RecordForm(out, "Command").field("command_id", c.command_id).field("kind", c.kind).done();
}

// Two styles of variant meet here. A job prints as ExtractJob( followed by the JobSpec form and a
// closing parenthesis, since payload and variant have different names. StopJob, Rebind and the
// others in the last branch already print under the variant's name, so a wrapper would repeat it.
// A new payload falls into that last branch unless it is given its own.
void debug(std::string& out, const CommandKind& k) {
  std::visit([&](const auto& v) {
    using T = std::decay_t<decltype(v)>;
    if constexpr (std::is_same_v<T, JobSpec>) {
      wrapped(out, "ExtractJob", v);
    } else if constexpr (std::is_same_v<T, NodeRequest>) {
      wrapped(out, "Request", v);
    } else if constexpr (std::is_same_v<T, CopyFileSpec>) {
      wrapped(out, "CopyFileJob", v);
    } else {
      debug(out, v);
    }
  }, k);
}

// The order of the output is the order of these calls, and nothing ties them to kJobFields. A
// field added to the table and the decoder is missing from the text until it is added here; the
// other record forms are the same.
void debug(std::string& out, const JobSpec& j) {
  RecordForm(out, "JobSpec")
      .field("job_id", j.job_id)
      .field("source", j.source)
      .field("destination", j.destination)
      .field("cursor", j.cursor)
      .field("batch_rows", j.batch_rows)
      .field("pacing", j.pacing)
      .done();
}

void debug(std::string& out, const SourceSpec& s) {
  // Indexed by the variant's own index, so it must follow the order of SourceSpec's alternatives.
  // Index 1 gives SqlServer( and then the SqlServerSource form. The array size is written out, so
  // a fourth alternative needs a fourth name, and no assertion asks for it.
  static constexpr std::array<std::string_view, 3> kNames{"Postgres", "SqlServer", "MySql"};
  out += kNames[s.index()];
  out += '(';
  std::visit([&](const auto& r) { debug(out, r); }, s);
  out += ')';
}

// Separate overloads because the visit above selects by concrete type; each adds only the record's
// name.
void debug(std::string& out, const PostgresSource& s) { source(out, "PostgresSource", s); }
void debug(std::string& out, const SqlServerSource& s) { source(out, "SqlServerSource", s); }
void debug(std::string& out, const MySqlSource& s) { source(out, "MySqlSource", s); }

void debug(std::string& out, const DestinationSpec& d) {
  RecordForm(out, "DestinationSpec")
      .field("kb_uid", d.kb_uid)
      .field("table", d.table)
      .field("mode", d.mode)
      .field("placement", d.placement)
      .field("key_columns", d.key_columns)
      .done();
}

// Uses the enum's value as an index, so the enumerators have to stay consecutive from 0 and in
// this order.
void debug(std::string& out, WriteMode m) {
  static constexpr std::array<std::string_view, 4> kNames{"Create", "Append", "Replace", "Upsert"};
  out += kNames[static_cast<std::size_t>(m)];
}

// Tests for Hosted only: any other value prints as Local, so a third placement needs a change
// here.
void debug(std::string& out, Placement p) { out += p == Placement::Hosted ? "Hosted" : "Local"; }

void debug(std::string& out, const Pacing& p) {
  RecordForm(out, "Pacing")
      .field("batch_delay_ms", p.batch_delay_ms)
      .field("max_rows_per_sec", p.max_rows_per_sec)
      .field("max_dop", p.max_dop)
      .field("read_uncommitted", p.read_uncommitted)
      .done();
}

void debug(std::string& out, const StopJob& s) { RecordForm(out, "StopJob").field("job_id", s.job_id).done(); }

void debug(std::string& out, const UpdateConnector& u) {
  RecordForm(out, "UpdateConnector")
      .field("target_version", u.target_version)
      .field("artifact_url", u.artifact_url)
      .field("sha256", u.sha256)
      .done();
}

void debug(std::string& out, const Rebind& r) { RecordForm(out, "Rebind").field("url", r.url).done(); }

void debug(std::string& out, const CopyFileSpec& c) {
  RecordForm(out, "CopyFileSpec")
      .field("job_id", c.job_id)
      .field("filesystem_ref", c.filesystem_ref)
      .field("path", c.path)
      .field("recursive", c.recursive)
      .field("max_files", c.max_files)
      .field("max_total_bytes", c.max_total_bytes)
      .field("chunk_bytes", c.chunk_bytes)
      .done();
}

// The optional maps are written through raw_map, hence field_with and a writer in place of field
// and a value.
void debug(std::string& out, const PushLocalConfig& p) {
  RecordForm(out, "PushLocalConfig")
      .field_with("connections", [&](std::string& o) { raw_map(o, p.connections); })
      .field_with("filesystems", [&](std::string& o) { raw_map(o, p.filesystems); })
      .done();
}

void debug(std::string& out, const PushJ4Config& p) {
  RecordForm(out, "PushJ4Config")
      .field_with("kbs", [&](std::string& o) {
        // debug_map takes care of the map and calls back for each value; the lambda is there to
        // pick the J4KbSpawn overload.
        debug_map(o, p.kbs, [](std::string& oo, const J4KbSpawn& k) { debug(oo, k); });
      })
      .done();
}

void debug(std::string& out, const J4KbSpawn& k) {
  RecordForm(out, "J4KbSpawn")
      .field("memory_limit_mb", k.memory_limit_mb)
      .field("allocator", k.allocator)
      .field("tokio_worker_threads", k.tokio_worker_threads)
      .field("tokio_max_blocking_threads", k.tokio_max_blocking_threads)
      .field("lance_cpu_threads", k.lance_cpu_threads)
      .field("lance_io_threads", k.lance_io_threads)
      .done();
}

// These give callers a finished string instead of one to append to. They all go through debug_text
// and decide nothing about layout, so a change to the text belongs in the debug overloads above.
std::string fmt_command(const Command& c) { return debug_text(c); }
std::string fmt_command_kind(const CommandKind& k) { return debug_text(k); }
std::string fmt_job_spec(const JobSpec& j) { return debug_text(j); }
std::string fmt_source_spec(const SourceSpec& s) { return debug_text(s); }
std::string fmt_postgres_source(const PostgresSource& s) { return debug_text(s); }
std::string fmt_sqlserver_source(const SqlServerSource& s) { return debug_text(s); }
std::string fmt_mysql_source(const MySqlSource& s) { return debug_text(s); }
std::string fmt_destination_spec(const DestinationSpec& d) { return debug_text(d); }
std::string fmt_write_mode(WriteMode m) { return debug_text(m); }
std::string fmt_placement(Placement p) { return debug_text(p); }
std::string fmt_pacing(const Pacing& p) { return debug_text(p); }

}  // namespace pellox_channel::protocol

// Control-plane commands as decoded from a "command" frame: the command kinds, the extract job
// specification and the control payloads. Inbound only: decoded, never written; each type also
// has a one-line diagnostic form (secret members masked).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol/cursor.hpp"
#include "protocol/json.hpp"
#include "protocol/requests.hpp"
#include "protocol/uuid.hpp"

namespace pellox_channel::protocol {

// ----- extract job -----------------------------------------------------------------------------

// The fields the three source records share; each engine's record keeps its own name in
// error texts and diagnostic forms.
struct SourceFields {
  std::string connection_ref;
  std::string schema;
  std::string table;
  std::optional<std::string> cursor_column;
  std::optional<std::vector<std::string>> columns;  // an empty list differs from no list
  bool operator==(const SourceFields&) const = default;
};
struct PostgresSource : SourceFields {
  bool operator==(const PostgresSource&) const = default;
};
struct SqlServerSource : SourceFields {
  bool operator==(const SqlServerSource&) const = default;
};
struct MySqlSource : SourceFields {
  bool operator==(const MySqlSource&) const = default;
};

// Tag key "source": "postgres", "sql_server", "mysql".
using SourceSpec = std::variant<PostgresSource, SqlServerSource, MySqlSource>;
inline const SourceFields& source_fields(const SourceSpec& s) {
  return std::visit([](const auto& r) -> const SourceFields& { return r; }, s);
}

enum class WriteMode : uint8_t { Create, Append, Replace, Upsert };
enum class Placement : uint8_t { Hosted, Local };

struct DestinationSpec {
  std::string kb_uid;  // free text, not a UUID
  std::string table;
  WriteMode mode = WriteMode::Create;
  Placement placement = Placement::Hosted;
  std::vector<std::string> key_columns;
  bool operator==(const DestinationSpec&) const = default;
};

struct Pacing {
  uint64_t batch_delay_ms = 0;
  std::optional<uint32_t> max_rows_per_sec;
  std::optional<uint32_t> max_dop;
  bool read_uncommitted = false;
  bool operator==(const Pacing&) const = default;
};

struct JobSpec {
  Uuid job_id;
  SourceSpec source;
  DestinationSpec destination;
  std::optional<Cursor> cursor;
  uint32_t batch_rows = 0;
  Pacing pacing;
  bool operator==(const JobSpec&) const = default;
};

// ----- control payloads ------------------------------------------------------------------------

struct StopJob {
  Uuid job_id;
  bool operator==(const StopJob&) const = default;
};

struct UpdateConnector {
  std::string target_version;
  std::string artifact_url;
  std::string sha256;
  bool operator==(const UpdateConnector&) const = default;
};

struct Rebind {
  std::string url;
  bool operator==(const Rebind&) const = default;
};

// 0 in the three numbers selects the copy job's own default.
struct CopyFileSpec {
  Uuid job_id;
  std::string filesystem_ref;
  std::string path;
  bool recursive = false;
  uint32_t max_files = 0;
  uint64_t max_total_bytes = 0;
  uint32_t chunk_bytes = 0;
  bool operator==(const CopyFileSpec&) const = default;
};

// Raw maps, converted and checked by the local-config override. Insertion-ordered; an absent
// map differs from an empty one.
struct PushLocalConfig {
  std::optional<json::Object> connections;
  std::optional<json::Object> filesystems;
  bool operator==(const PushLocalConfig&) const = default;
};

struct J4KbSpawn {
  std::optional<int32_t> memory_limit_mb;
  std::optional<std::string> allocator;
  std::optional<int32_t> tokio_worker_threads;
  std::optional<int32_t> tokio_max_blocking_threads;
  std::optional<int32_t> lance_cpu_threads;
  std::optional<int32_t> lance_io_threads;
  bool operator==(const J4KbSpawn&) const = default;
};

struct PushJ4Config {
  std::map<std::string, J4KbSpawn> kbs;  // order not significant; a repeated name keeps the last
  bool operator==(const PushJ4Config&) const = default;
};

// ----- the command -----------------------------------------------------------------------------

// Tag key "kind". Alternatives in tag-index order: ExtractJob, StopJob, UpdateConnector, Request,
// Rebind, CopyFileJob, PushLocalConfig, PushJ4Config.
using CommandKind = std::variant<JobSpec, StopJob, UpdateConnector, NodeRequest, Rebind, CopyFileSpec,
                                 PushLocalConfig, PushJ4Config>;

struct Command {
  Uuid command_id;
  CommandKind kind;
};

// "struct Command": from its own value, or from the members beside a frame's "type" tag.
json::Result<Command> deserialize_command(json::ValueRef v);
json::Result<Command> deserialize_command(const json::VariantBody& body);
json::Result<CommandKind> deserialize_command_kind(json::ValueRef v);

json::Result<JobSpec> deserialize_job_spec(const json::VariantBody& body);
json::Result<SourceSpec> deserialize_source_spec(json::ValueRef v);
json::Result<PostgresSource> deserialize_postgres_source(const json::VariantBody& body);
json::Result<SqlServerSource> deserialize_sqlserver_source(const json::VariantBody& body);
json::Result<MySqlSource> deserialize_mysql_source(const json::VariantBody& body);
json::Result<DestinationSpec> deserialize_destination_spec(json::ValueRef v);
json::Result<WriteMode> deserialize_write_mode(json::ValueRef v);
json::Result<Placement> deserialize_placement(json::ValueRef v);
json::Result<Pacing> deserialize_pacing(json::ValueRef v);

json::Result<StopJob> deserialize_stop_job(const json::VariantBody& body);
json::Result<UpdateConnector> deserialize_update_connector(const json::VariantBody& body);
json::Result<Rebind> deserialize_rebind(const json::VariantBody& body);
json::Result<CopyFileSpec> deserialize_copy_file_spec(const json::VariantBody& body);
json::Result<PushLocalConfig> deserialize_push_local_config(const json::VariantBody& body);
json::Result<PushJ4Config> deserialize_push_j4_config(const json::VariantBody& body);
json::Result<J4KbSpawn> deserialize_j4_kb_spawn(json::ValueRef v);

// Diagnostic forms: `Command { command_id: …, kind: StopJob { job_id: … } }`,
// `ExtractJob(JobSpec { … })`, `Postgres(PostgresSource { … })`, `Create`, `Hosted`.
void debug(std::string& out, const Command& c);
void debug(std::string& out, const CommandKind& k);
void debug(std::string& out, const JobSpec& j);
void debug(std::string& out, const SourceSpec& s);
void debug(std::string& out, const PostgresSource& s);
void debug(std::string& out, const SqlServerSource& s);
void debug(std::string& out, const MySqlSource& s);
void debug(std::string& out, const DestinationSpec& d);
void debug(std::string& out, WriteMode m);
void debug(std::string& out, Placement p);
void debug(std::string& out, const Pacing& p);
void debug(std::string& out, const StopJob& s);
void debug(std::string& out, const UpdateConnector& u);
void debug(std::string& out, const Rebind& r);
void debug(std::string& out, const CopyFileSpec& c);
void debug(std::string& out, const PushLocalConfig& p);
void debug(std::string& out, const PushJ4Config& p);
void debug(std::string& out, const J4KbSpawn& k);

std::string fmt_command(const Command& c);
std::string fmt_command_kind(const CommandKind& k);
std::string fmt_job_spec(const JobSpec& j);
std::string fmt_source_spec(const SourceSpec& s);
std::string fmt_postgres_source(const PostgresSource& s);
std::string fmt_sqlserver_source(const SqlServerSource& s);
std::string fmt_mysql_source(const MySqlSource& s);
std::string fmt_destination_spec(const DestinationSpec& d);
std::string fmt_write_mode(WriteMode m);
std::string fmt_placement(Placement p);
std::string fmt_pacing(const Pacing& p);

}  // namespace pellox_channel::protocol

// Extract planning on SQL Server: checks a job's table, cursor and columns against the catalogue
// on one planning connection and builds the snapshot or incremental reader.
#pragma once

#include <string>
#include <vector>

#include "config/config.hpp"
#include "protocol/commands.hpp"
#include "source/sqlserver/catalog.hpp"
#include "source/sqlserver/readers.hpp"

namespace pellox_connect::source::sqlserver {

awaitable<Result<ExtractReaderPtr>> open_snapshot(std::string dsn, config::SqlServerAuth auth,
                                                  const protocol::SourceFields& source, const protocol::Pacing& pacing);
awaitable<Result<ExtractReaderPtr>> open_incremental(std::string dsn, config::SqlServerAuth auth,
                                                     const protocol::SourceFields& source,
                                                     const protocol::Pacing& pacing);

std::vector<protocol::ResultColumn> batch_columns(const std::vector<ExtractColumn>& catalogue);
std::vector<std::string> quote_column_names(const std::vector<protocol::ResultColumn>& columns);
std::vector<std::string> order_by_terms(const std::vector<KeysetColumn>& keys);

// The pure steps around the catalogue queries.
Result<SnapshotPlan> snapshot_plan(const protocol::SourceFields& source, const std::vector<ExtractColumn>& catalogue);
Result<const ExtractColumn*> check_cursor_column(const protocol::SourceFields& source,
                                                 const std::vector<ExtractColumn>& catalogue);
// key_names: empty when the cursor alone orders the rows, else the cursor and the tie-breakers.
Result<IncrementalPlan> incremental_plan(const protocol::SourceFields& source, const std::vector<ExtractColumn>& catalogue,
                                         const ExtractColumn& cursor, const std::vector<std::string>& key_names);

std::string nullable_cursor_message(std::string_view cursor, std::string_view schema, std::string_view table);
std::string unsupported_cursor_message(std::string_view data_type);
std::string not_unique_message(std::string_view cursor, std::string_view schema, std::string_view table);
// A tie-breaker whose values arrive as bytes, booleans or floats cannot be carried in a keyset
// cursor; refused when the job is planned.
std::string unusable_key_message(std::string_view key, std::string_view data_type, std::string_view schema,
                                 std::string_view table);
bool usable_key_type(std::string_view data_type);

}  // namespace pellox_connect::source::sqlserver

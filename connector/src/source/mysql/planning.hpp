// Extract planning on MySQL: resolves the schema, checks a job's table, cursor and columns
// against the catalogue on the job's own pool, and builds the snapshot or incremental reader.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "protocol/commands.hpp"
#include "source/mysql/catalog.hpp"
#include "source/mysql/readers.hpp"

namespace pellox_connect::source::mysql {

awaitable<Result<ExtractReaderPtr>> open_snapshot(std::string dsn, const protocol::SourceFields& source);
awaitable<Result<ExtractReaderPtr>> open_incremental(std::string dsn, const protocol::SourceFields& source);

// The list builders of a plan.
std::vector<protocol::ResultColumn> batch_columns(const std::vector<ExtractColumn>& catalogue);
std::vector<std::string> order_by_terms(const std::vector<KeysetColumn>& keys);

// The pure steps, in the order the openers run them around their catalogue queries. `schema`
// is the resolved one; `conn` gives the string literals of the JSON expression their escaping.
Result<SnapshotPlan> snapshot_plan(const protocol::SourceFields& source, const std::string& schema,
                                   const std::vector<ExtractColumn>& catalogue, const Connection& conn);
Result<const ExtractColumn*> check_cursor_column(const protocol::SourceFields& source, const std::string& schema,
                                                 const std::vector<ExtractColumn>& catalogue);
Result<IncrementalPlan> incremental_plan(const protocol::SourceFields& source, const std::string& schema,
                                         const std::vector<ExtractColumn>& catalogue, const ExtractColumn& cursor,
                                         const std::vector<std::string>& key_names, const Connection& conn);

std::string nullable_cursor_message(std::string_view cursor, std::string_view schema, std::string_view table);
std::string unsupported_cursor_message(std::string_view data_type);
std::string not_unique_message(std::string_view cursor, std::string_view schema, std::string_view table);
// A tie-breaker (float, enum, set) whose values cannot come back as a parameter compared exactly.
std::string unusable_key_message(std::string_view key, std::string_view data_type, std::string_view schema,
                                 std::string_view table);

}  // namespace pellox_connect::source::mysql

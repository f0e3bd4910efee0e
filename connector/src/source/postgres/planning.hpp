// Extract planning on PostgreSQL: checks a job's table, cursor and columns against the
// catalogue on the job's own pool and builds the snapshot or incremental reader.
#pragma once

#include <string>
#include <vector>

#include "protocol/commands.hpp"
#include "source/postgres/catalog.hpp"
#include "source/postgres/readers.hpp"

namespace pellox_connect::source::postgres {

awaitable<Result<ExtractReaderPtr>> open_snapshot(std::string dsn, const protocol::SourceFields& source);
awaitable<Result<ExtractReaderPtr>> open_incremental(std::string dsn, const protocol::SourceFields& source);

// The list builders of a plan.
std::vector<protocol::ResultColumn> batch_columns(const std::vector<ExtractColumn>& catalogue);
std::vector<std::string> quote_column_names(const std::vector<protocol::ResultColumn>& columns);
std::vector<std::string> quote_names(const std::vector<std::string>& names);
std::vector<std::string> order_by_terms(const std::vector<KeysetColumn>& keys);

// The pure steps, in the order the openers run them around their catalogue queries.
Result<SnapshotPlan> snapshot_plan(const protocol::SourceFields& source, const std::vector<ExtractColumn>& catalogue);
// The cursor column's entry: present, not nullable, of an integer or timestamp kind.
Result<const ExtractColumn*> check_cursor_column(const protocol::SourceFields& source,
                                                 const std::vector<ExtractColumn>& catalogue);
// key_names: empty when the cursor alone is unique, else the cursor and the tie-breakers.
Result<IncrementalPlan> incremental_plan(const protocol::SourceFields& source, const std::vector<ExtractColumn>& catalogue,
                                         const ExtractColumn& cursor, const std::vector<std::string>& key_names);

std::string nullable_cursor_message(std::string_view cursor, std::string_view schema, std::string_view table);
std::string unsupported_cursor_message(std::string_view data_type);
std::string not_unique_message(std::string_view cursor, std::string_view schema, std::string_view table);
// A tie-breaker whose values cannot come back as a parameter of its own type.
std::string uncastable_key_message(std::string_view key, std::string_view type, std::string_view schema,
                                   std::string_view table);

}  // namespace pellox_connect::source::postgres

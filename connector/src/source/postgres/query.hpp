// Ad-hoc queries on PostgreSQL: a fresh connection, a read-only session unless writing is asked
// for, a server-side statement time-out, and the SQL text sent whole with the simple protocol.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/reports.hpp"
#include "protocol/requests.hpp"
#include "source/postgres/connection.hpp"

namespace pellox_connect::source::postgres {

namespace protocol = pellox_channel::protocol;

// Read mode: the batch is checked against the read-mode statement list before anything is sent,
// then runs inside one read-only transaction begun (and its first snapshot taken) before it;
// after it the session must still be inside that transaction, which is rolled back. Cancelled
// (the budget expired): sends the server a cancel request before the connection is dropped.
awaitable<Result<protocol::QueryResult>> run_query(std::string dsn, std::string sql, protocol::QueryMode mode,
                                                   uint32_t max_rows, uint64_t budget_ms);

// The read-only transaction of a read-mode batch, known by its start time and the session's
// backend: a batch can read both but cannot give a transaction it begins the start time of one
// begun before it, so one that ends it and begins another is told apart.
struct ReadOnlyMark {
  std::string started;  // transaction_timestamp() as JSON text: ISO 8601 with its offset
  std::string backend;  // pg_backend_pid()
};
awaitable<Result<ReadOnlyMark>> begin_read_only(Connection& conn);
// Success while the session is inside the transaction begin_read_only marked (or failed inside
// it); else kLeftReadOnly.
inline constexpr std::string_view kLeftReadOnly =
    "read-mode query left its read-only transaction; treat its effects as unknown (a read-only connection "
    "should use a login without write privileges)";
awaitable<Status> check_still_inside(Connection& conn, const ReadOnlyMark& mark);

// The internal name of a built-in type in upper case ("INT4"), or empty when it is not one of
// the built-ins known here.
std::string_view builtin_type_name(Oid oid);
// name + the type's name lower-cased, no land type.
protocol::ResultColumn query_column(std::string name, std::string_view type_name);
// One column per field of a result row, with the built-in type names (empty for other types,
// whose names run_query reads from pg_type afterwards).
std::vector<protocol::ResultColumn> query_columns(const PgResult& row);

}  // namespace pellox_connect::source::postgres

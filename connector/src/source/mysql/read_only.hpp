// The MySQL statements a read-mode batch may not hold: those that end, nest or change the
// read-only transaction it runs in or the session's transaction setting, those that commit it
// implicitly (DDL, LOCK TABLES, ...), compound statements that may hold any of them, prepared
// text that cannot be checked, and versioned comments whose reading the server's version does
// not settle.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "source/sql/read_only.hpp"

namespace pellox_connect::source::mysql {

std::optional<std::string> refused_in_read_mode(const sql::Statement& statement);

// The label of a refused CALL, which has a refusal text of its own.
inline constexpr std::string_view kCall = "CALL";

// The label of a statement holding a versioned comment the check cannot read as the server
// will (sql::Unsettled), which has a refusal text of its own.
inline constexpr std::string_view kUnsettled = "versioned comment";

// The refusal text for the first such statement of the batch, as the server it goes to reads
// it, or nothing when it may run.
std::optional<std::string> read_mode_refusal(std::string_view sql, const sql::MySqlServer& server);

// A read-mode batch found outside the transaction it began in afterwards (its marker gone).
inline constexpr std::string_view kLeftTransaction =
    "the batch left the read-only transaction it ran in; statements after that point may have been committed. "
    "Read mode must not end or change its transaction (stored programs included)";

}  // namespace pellox_connect::source::mysql

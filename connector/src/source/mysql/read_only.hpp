// The MySQL statements a read-mode batch may not hold: those that end, nest or change the
// read-only transaction it runs in or the session's transaction setting, those that commit it
// implicitly (DDL, LOCK TABLES, ...), compound statements that may hold any of them, and
// prepared text that cannot be checked.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "source/sql/read_only.hpp"

namespace pellox_connect::source::mysql {

std::optional<std::string> refused_in_read_mode(const sql::Statement& statement);

// The refusal text for the first such statement of the batch, or nothing when it may run.
inline std::optional<std::string> read_mode_refusal(std::string_view sql) {
  return sql::read_mode_refusal(sql, sql::Dialect::MySql, refused_in_read_mode);
}

// A read-mode batch that ended up outside its transaction (through a stored program, say).
inline constexpr std::string_view kLeftTransaction =
    "read-mode query refused: the batch left the read-only transaction it ran in (a stored program may have "
    "ended it); send it in write mode";

}  // namespace pellox_connect::source::mysql

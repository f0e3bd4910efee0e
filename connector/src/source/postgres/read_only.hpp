// The PostgreSQL statements a read-mode batch may not hold: those that end, nest or change its
// transaction, or change the read-only, isolation or deferrable setting of it or of the
// session's next transactions.
#pragma once

#include <optional>
#include <string>

#include "source/sql/read_only.hpp"

namespace pellox_connect::source::postgres {

std::optional<std::string> refused_in_read_mode(const sql::Statement& statement);

}  // namespace pellox_connect::source::postgres

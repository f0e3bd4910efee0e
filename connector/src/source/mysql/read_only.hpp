// The read-mode rule of ad-hoc batches on MySQL: the batch runs inside one read-only
// transaction, so the statements that would end, nest or change that transaction (or its
// read-only setting) are refused before anything runs, found by a lexer that knows MySQL's
// quotes, comments and executable comments.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pellox_connect::source::mysql {

// The refusal for the first such statement of the batch, or nothing when it may run.
std::optional<std::string> read_mode_refusal(std::string_view sql);

// A read-mode batch that ended up outside its transaction (through a stored program, say).
inline constexpr std::string_view kLeftTransaction =
    "the batch left the read-only transaction it ran in, so its result is refused; run it with \"mode\": \"write\" "
    "on a connection that allows writes";

}  // namespace pellox_connect::source::mysql

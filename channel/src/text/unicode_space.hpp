// Trimming by the Unicode White_Space property (channel URL hosts, feature names, blank tokens).
#pragma once

#include <string_view>

namespace pellox_channel::text {

// The text without leading and trailing Unicode white space. A byte that does not start a
// well-formed UTF-8 character counts as one character that is not white space.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace pellox_channel::text

// Trimming by the Unicode White_Space property (feature names, blank tokens).
#pragma once

#include <string_view>

namespace pellox_connect::config {

// The text without leading and trailing Unicode white space; the input is valid UTF-8.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace pellox_connect::config

// Every target the events of this program carry. A log filter naming a target none of these is
// at or below is a mistake ("warning", a misspelt module), not a wish to see nothing.
#pragma once

#include <string_view>

namespace pellox_connect {

inline constexpr std::string_view kLogTargets[] = {
    "pellox_channel::transport::client",
    "pellox_connect::cli",
    "pellox_connect::config",
    "pellox_connect::daemon",
    "pellox_connect::local_config_guard",
    "pellox_connect::rebind_guard",
    "pellox_connect::runner",
    "pellox_connect::service::windows",
    "pellox_connect::source::mysql",
    "pellox_connect::source::postgres",
    "pellox_connect::source::sqlserver",
    "pellox_connect::state",
    "pellox_connect::update",
    "pellox_connect::update_guard",
};

}  // namespace pellox_connect

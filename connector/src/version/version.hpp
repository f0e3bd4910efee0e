// The connector's own version text ("0.1.31"): in ConnectorInfo, `--version`, the update guard's
// running version and the refusal of an undecodable command. Defined in one small translation
// unit of its own, so a test build with another version links a different one.
#pragma once

#include <string_view>

namespace pellox_connect {

std::string_view version();

}  // namespace pellox_connect

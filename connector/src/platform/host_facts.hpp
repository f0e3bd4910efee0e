// What the host says about the calling process: whether it runs with administrator rights, and
// where its executable is.
#pragma once

#include <filesystem>

#include "platform/files.hpp"

namespace pellox_connect::platform {

// Windows: a member of the Administrators group with an elevated token. Linux: effective uid 0;
// under the service-manager stand-in, whatever its knob says (elevated unless told otherwise).
bool is_administrator();

// The running executable's full path.
FileResult<std::filesystem::path> current_executable();

}  // namespace pellox_connect::platform

// The public web root certificates compiled into the program (PEM), the only trust anchors of
// the channel's TLS: nothing is taken from the operating system's store at run time.
#pragma once

#include <string_view>

namespace pellox_channel::transport::ws {

std::string_view builtin_root_certificates();

}  // namespace pellox_channel::transport::ws

// Whether a channel URL (a rebind target) names an acceptable endpoint: wss:// and a host within
// the control plane's domain, unless `relaxed` allows plaintext ws:// and any host.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace pellox_channel::transport::client {

// The control plane's domain, fixed at build time.
std::string_view control_plane_domain();

std::expected<void, std::string> check_channel_url(std::string_view url, bool relaxed);

}  // namespace pellox_channel::transport::client

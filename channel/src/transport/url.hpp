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

// The URL with its user information (if any) replaced by "***".
std::string redact_user_info(std::string_view url);
// A channel URL as logs and messages show it: user information and query (a token may travel
// in either) replaced by "***".
std::string shown_url(std::string_view url);

}  // namespace pellox_channel::transport::client

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "transport/url.hpp"

using pellox_channel::transport::client::check_channel_url;
using pellox_channel::transport::client::control_plane_domain;

namespace {

struct Case {
  std::string url;
  bool relaxed;
  std::string error;  // empty: passes
};

std::string host_error(const std::string& host) {
  return fmt::format("channel url host '{}' is not an allowed {} host", host, control_plane_domain());
}

}  // namespace

TEST(ChannelUrl, RulesTable) {
  const std::string d(control_plane_domain());
  const std::vector<Case> cases = {
      {"wss://" + d + "/v1/connect/channel", false, ""},
      {"wss://edge.eu." + d + ":443/v1/connect/channel?x=1", false, ""},
      {"ws://" + d + "/c", false, "channel url must use wss:// (refusing plaintext ws://): ws://" + d + "/c"},
      {"ws://" + d + "/c", true, ""},
      {"WSS://" + d + "/c", false, "channel url must start with wss:// or ws://: WSS://" + d + "/c"},
      {"WSS://" + d + "/c", true, "channel url must start with wss:// or ws://: WSS://" + d + "/c"},
      {"https://" + d + "/c", true, "channel url must start with wss:// or ws://: https://" + d + "/c"},
      {"wss://evil" + d + "/c", false, host_error("evil" + d)},
      {"wss://" + d + ".evil.com/c", false, host_error(d + ".evil.com")},
      {"wss://" + d + "./c", false, host_error(d + ".")},
      {"wss://." + d + "/c", false, ""},
      {"wss://a.b.c.d." + d + "#frag", false, ""},
      {"wss://user@evil.com@edge." + d + "/c", false, ""},
      {"wss://user@edge." + d + "@evil.com/c", false, host_error("evil.com")},
      {"wss://[::1]:8443/c", false, host_error("::1")},
      {"wss://[::1]:8443/c", true, ""},
      {"wss://[::1/c", true, ""},
      {"wss://", false, "channel url has no host: wss://"},
      {"wss:///path", true, "channel url has no host: wss:///path"},
      {"wss://:8443/path", false, "channel url has no host: wss://:8443/path"},
      {"ws://?q", true, "channel url has no host: ws://?q"},
      {"ws://10.0.0.5:9000/c", true, ""},
      {"ws://example.org", true, ""},
      {"wss://example.org/c", false, host_error("example.org")},
      {"wss:// \t\u3000/c", true, "channel url has no host: wss:// \t\u3000/c"},
      {"wss://\u00a0Edge." + d + " /c", false, ""},
      {"wss://\u00c9dge." + d + "/c", false, ""},
      {"wss://\u00c9VIL.com/c", false, host_error("\u00c9vil.com")},
  };
  for (const auto& c : cases) {
    auto r = check_channel_url(c.url, c.relaxed);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.url << " relaxed=" << c.relaxed << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r.has_value()) << c.url << " relaxed=" << c.relaxed;
      EXPECT_EQ(r.error(), c.error) << c.url;
    }
  }
}

TEST(ChannelUrl, DomainWrittenInCapitalsPasses) {
  std::string upper(control_plane_domain());
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(check_channel_url("wss://" + upper + "/c", false).has_value());
  EXPECT_TRUE(check_channel_url("wss://Edge." + upper + ":443/c", false).has_value());
}

// A channel URL as logs and messages show it: no password, no token in the query.
TEST(ChannelUrl, ShownWithoutSecrets) {
  using pellox_channel::transport::client::shown_url;
  const std::pair<const char*, const char*> cases[] = {
      {"wss://cp.pellox.cloud/v1/connect/channel", "wss://cp.pellox.cloud/v1/connect/channel"},
      {"wss://user:secret@cp.pellox.cloud/v1/c", "wss://***@cp.pellox.cloud/v1/c"},
      {"wss://cp.pellox.cloud/v1/c?token=abc&x=1", "wss://cp.pellox.cloud/v1/c?***"},
      {"ws://u:p@127.0.0.1:9/c?token=abc#frag", "ws://***@127.0.0.1:9/c?***#frag"},
      {"wss://cp.pellox.cloud?t", "wss://cp.pellox.cloud?***"},
      {"wss://cp.pellox.cloud/p@x", "wss://cp.pellox.cloud/p@x"},
      {"not a url ?q", "not a url ?***"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(shown_url(url), shown) << url;
}

/*
 * Keeps the trial state of a new channel URL in a small JSON marker and decides from it which URL
 * a start dials. A recorded target begins unconfirmed with no attempts; each start counts one
 * attempt before dialing, and an enrollment over that same URL confirms it. Once the budget is
 * spent the marker is removed and the configured URL applies again. The functions that work on the
 * installed marker take a turn first and hold it until they return, so a read and the write that
 * follows it belong together.
 */
#include "rebind_guard.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "marker_file.hpp"
#include "paths.hpp"
#include "platform/files.hpp"
#include "runtime/log.hpp"
#include "transport/url.hpp"

namespace pellox_connect::rebind_guard {

namespace {

namespace json = pellox_channel::protocol::json;
namespace log = pellox_channel::log;
using json::FieldSpec;
using json::Presence;
using json::Status;

constexpr std::string_view kTarget = "pellox_connect::rebind_guard";

// The position here is the field number that the switch in parse gets, so reordering the entries
// means reordering the cases.
constexpr FieldSpec kFields[] = {
    {"target_url", Presence::Required}, {"confirmed", Presence::Required}, {"attempts", Presence::Required}};
constexpr json::RecordShape kShape{"struct Marker", kFields};

// Turns marker text into a Marker, or an error at the first thing that doesn't fit. The URL check
// at the end uses the relaxed rules: the file doesn't say which rules the target was accepted
// under, and the strict ones could reject a target that was recorded as relaxed.
json::Result<Marker> parse(std::string text) {
  auto doc = json::Document::parse(std::move(text));
  if (!doc) return json::fail(std::move(doc.error()));
  Marker m;
  auto st = json::read_record(doc->root(), kShape, [&](std::size_t field, json::ValueRef v) -> Status {
    switch (field) {
      case 0:
        if (!v.is_string()) return json::fail(marker_file::type_error(v, "a string"));
        m.target_url = std::string(v.as_string());
        return {};
      case 1:
        if (v.kind() != json::Kind::Bool) return json::fail(marker_file::type_error(v, "a boolean"));
        m.confirmed = v.as_bool();
        return {};
      // Field 2, attempts. A number that read_u32 refuses gets its position in the text added to
      // the error.
      default: {
        auto n = json::read_u32(v);
        if (!n) return json::fail(json::with_position(std::move(n.error()), v.type_error_position()));
        m.attempts = *n;
        return {};
      }
    }
  }, json::Mode::Positioned);
  if (!st) return json::fail(std::move(st.error()));
  // A hand-edited target is held to the dialer's host rule before anything dials it.
  if (auto ok = check_target_url(m.target_url, true); !ok) return json::fail(std::move(ok.error()));
  return m;
}

// Tests single characters only, not the layout of labels: "node-1.example" passes, while
// "node%2eexample" fails at the '%' and "my_host" at the '_'. An empty host fails too.
bool plain_host_name(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::filesystem::path marker_path() { return paths::install_root() / "rebind.json"; }

// Applies the general channel URL rules first and returns their error unchanged; only a URL that
// passes them gets the host check.
std::expected<void, std::string> check_target_url(std::string_view url, bool relaxed) {
  if (auto ok = pellox_channel::transport::client::check_channel_url(url, relaxed); !ok) return ok;
  // The rules above read the host from the raw text; the dialer decodes it. Both must see one
  // and the same host, so a host that decoding could change is refused.
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected(fmt::format("channel url is not a valid URL: {}", url));
  // Address literals pass once the parser has recognised them. A missing host or another literal
  // form falls through to the error.
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      return {};
    case boost::urls::host_type::name:
      if (plain_host_name(parsed->encoded_host())) return {};
      break;
    default:
      break;
  }
  return std::unexpected(fmt::format("channel url host is not a plain host name or IP address: {}", url));
}

// The keys have to match kFields, since parse requires all three when the text is read back.
std::string encode_marker(const Marker& marker) {
  std::string out;
  json::Writer w(out, true);
  w.begin_object();
  w.key("target_url");
  w.string(marker.target_url);
  w.key("confirmed");
  w.boolean(marker.confirmed);
  w.key("attempts");
  w.u64(marker.attempts);
  w.end_object();
  return out;
}

// Takes no turn itself; the callers below already hold one.
std::optional<Marker> read_marker(const std::filesystem::path& path) {
  return marker_file::read<Marker>(path, kTarget, "ignoring corrupt rebind marker", parse);
}

std::expected<void, std::string> write_marker(const std::filesystem::path& path, const Marker& marker) {
  return marker_file::write(path, encode_marker(marker));
}

// Replaces an earlier marker, even a confirmed one, so the new target starts with its full budget
// of trials.
std::expected<void, std::string> record_target(const std::string& url) {
  const auto turn = marker_file::take_turn();
  return write_marker(marker_path(), Marker{url, false, 0});
}

// With a budget of 3, starts that find 0, 1 and 2 attempts store 1, 2 and 3 and dial the target. A
// fourth start finds 3, removes the marker and falls back. A confirmed marker skips the counting.
UrlChoice on_boot() {
  const auto turn = marker_file::take_turn();
  const auto path = marker_path();
  auto marker = read_marker(path);
  if (!marker) return {};
  if (marker->confirmed) return {UrlChoice::Kind::Confirmed, marker->target_url};
  if (marker->attempts < kTrialBudget) {
    // The attempt is stored before the URL is returned, so a process that dies while dialing has
    // still used one up.
    Marker next = *marker;
    next.attempts += 1;
    auto written = write_marker(path, next);
    log::warn(kTarget, "dialing rebind target on trial; will revert to the configured URL if it can't enroll",
              {{"target_url", pellox_channel::transport::client::shown_url(next.target_url)},
               {"attempt", std::to_string(next.attempts)},
               {"budget", std::to_string(kTrialBudget)}});
    // A failed write doesn't stop the trial; this start still dials the target.
    if (!written) log::warn(kTarget, "failed to record rebind attempt", {{"error", written.error()}});
    return {UrlChoice::Kind::Trial, next.target_url};
  }
  (void)platform::remove_file(path);
  log::error(kTarget, "rebind target never enrolled within budget; reverting to the configured channel URL",
             {{"target_url", pellox_channel::transport::client::shown_url(marker->target_url)}, {"attempts", std::to_string(marker->attempts)}});
  // The default choice: Configured, with an empty target_url.
  return {};
}

bool is_confirmed() {
  const auto turn = marker_file::take_turn();
  auto marker = read_marker(marker_path());
  return !marker || marker->confirmed;
}

// The URLs are compared as exact text, so even a trailing slash makes enrolled_url a different one
// and leaves the trial pending.
bool confirm(std::string_view enrolled_url) {
  const auto turn = marker_file::take_turn();
  const auto path = marker_path();
  auto marker = read_marker(path);
  if (!marker || marker->confirmed) return true;
  // An enrollment over another URL (the old one, in the moment before a rebind's restart) says
  // nothing about the target.
  if (marker->target_url != enrolled_url) return false;
  marker->confirmed = true;
  marker->attempts = 0;
  // If the file still holds the unconfirmed marker after a failed write, the next start treats the
  // target as on trial again, or drops it when the budget is used up.
  if (auto written = write_marker(path, *marker); !written) {
    log::warn(kTarget, "failed to persist rebind confirmation", {{"error", written.error()}});
    return true;
  }
  log::info(kTarget, "rebind confirmed; the new channel URL is now durable", {{"target_url", pellox_channel::transport::client::shown_url(marker->target_url)}});
  return true;
}

// Only reads: unlike on_boot, it uses up no attempt.
std::optional<Peek> peek() {
  const auto turn = marker_file::take_turn();
  auto marker = read_marker(marker_path());
  if (!marker) return std::nullopt;
  return Peek{marker->target_url, marker->confirmed};
}

}  // namespace pellox_connect::rebind_guard

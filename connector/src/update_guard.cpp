/*
 * Puts a new version on trial by way of a small JSON marker that outlives the process. arm writes
 * it with a zero count before the install; on_boot, in the started program, counts the start or,
 * once the budget is spent, reinstalls the previous executable. mark_stable sets the count back to
 * zero and keeps the trial open, while confirm ends it by deleting the marker. These four share
 * nothing but that file, and each holds the turn from marker_file::take_turn across its whole
 * access, so one's read and write are not mixed with another's.
 */
#include "update_guard.hpp"

#include <fmt/format.h>

#include "marker_file.hpp"
#include "paths.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "runtime/log.hpp"
#include "service/swap.hpp"
#include "version/version.hpp"

namespace pellox_connect::update_guard {

namespace {

namespace json = pellox_channel::protocol::json;
namespace log = pellox_channel::log;
using json::FieldSpec;
using json::Presence;
using json::Status;

constexpr std::string_view kTarget = "pellox_connect::update_guard";

// The order matters: parse receives a field's index in this table and takes 0 as the pending
// version, 2 as the count and the remaining one as the previous version.
constexpr FieldSpec kFields[] = {{"pending_version", Presence::Required},
                                 {"previous_version", Presence::Required},
                                 {"trial_boots", Presence::Required}};
constexpr json::RecordShape kShape{"struct Marker", kFields};

json::Result<Marker> parse(std::string text) {
  auto doc = json::Document::parse(std::move(text));
  if (!doc) return json::fail(std::move(doc.error()));
  Marker m;
  auto st = json::read_record(doc->root(), kShape, [&](std::size_t field, json::ValueRef v) -> Status {
    if (field == 2) {
      auto n = json::read_u32(v);
      if (!n) return json::fail(json::with_position(std::move(n.error()), v.type_error_position()));
      m.trial_boots = *n;
      return {};
    }
    if (!v.is_string()) return json::fail(marker_file::type_error(v, "a string"));
    (field == 0 ? m.pending_version : m.previous_version) = std::string(v.as_string());
    return {};
  }, json::Mode::Positioned);
  if (!st) return json::fail(std::move(st.error()));
  // Both versions may end up in a path (the rollback's source): refuse any that is not one
  // plain folder name.
  for (const std::string* version : {&m.pending_version, &m.previous_version}) {
    if (auto ok = paths::check_release_name(*version); !ok) return json::fail(std::move(ok.error()));
  }
  return m;
}

// The result is dropped on purpose: a marker that could not be deleted is simply read again at the
// next start.
void remove_marker(const std::filesystem::path& path) { (void)platform::remove_file(path); }

// Whether a marker's version is the one running: on Windows a version in another letter case is
// staged in the same release folder, so it is this executable.
bool running(const std::string& pending) { return paths::same_release(pending, version()); }

}  // namespace

std::filesystem::path marker_path() { return paths::install_root() / "update.json"; }

std::string encode_marker(const Marker& marker) {
  std::string out;
  json::Writer w(out, true);
  w.begin_object();
  w.key("pending_version");
  w.string(marker.pending_version);
  w.key("previous_version");
  w.string(marker.previous_version);
  w.key("trial_boots");
  w.u64(marker.trial_boots);
  w.end_object();
  return out;
}

std::optional<Marker> read_marker(const std::filesystem::path& path) {
  return marker_file::read<Marker>(path, kTarget, "ignoring corrupt update marker", parse);
}

std::expected<void, std::string> write_marker(const std::filesystem::path& path, const Marker& marker) {
  return marker_file::write(path, encode_marker(marker));
}

std::expected<void, std::string> arm(const std::string& target_version) {
  // parse refuses a marker with such a name, so writing one would leave the new version without a
  // trial.
  if (auto ok = paths::check_release_name(target_version); !ok) return ok;
  const auto turn = marker_file::take_turn();
  // The running version is recorded as the previous one, because its release folder is where a
  // rollback takes the executable from.
  return write_marker(marker_path(), Marker{target_version, std::string(version()), 0});
}

BootOutcome on_boot() {
  const auto turn = marker_file::take_turn();
  const auto path = marker_path();
  auto marker = read_marker(path);
  if (!marker) return BootOutcome::Normal;
  if (!running(marker->pending_version)) {
    remove_marker(path);  // stale: the armed install never took effect, or another one came since
    return BootOutcome::Normal;
  }
  // With a budget of 3, the first three starts find 0, 1 and 2 and store 1, 2 and 3. The fourth
  // finds 3 and goes on to the rollback.
  if (marker->trial_boots < kTrialBudget) {
    Marker next = *marker;
    next.trial_boots += 1;
    // Stored at the start, before the outcome is known, so a crash at any later point has already
    // been counted.
    auto written = write_marker(path, next);
    log::warn(kTarget, "running freshly self-updated version on trial; will auto-roll back if it crash-loops",
              {{"version", std::string(version())},
               {"trial_boot", std::to_string(next.trial_boots)},
               {"budget", std::to_string(kTrialBudget)}});
    if (!written) log::warn(kTarget, "failed to record trial boot", {{"error", written.error()}});
    return BootOutcome::OnTrial;
  }

  const auto source = paths::release_dir(marker->previous_version) / platform::executable_name();
  // A missing previous executable takes the same path as a failed install, so both are logged and
  // handled below.
  std::expected<std::filesystem::path, std::string> installed =
      platform::has_metadata(source)
          ? service::install_current_exe(source)
          : std::unexpected(fmt::format("previous release binary missing: {}", platform::path_text(source)));
  // Removed whether or not the install worked. If it stayed, the count would still be 3 and each
  // further start of this version would attempt the rollback again.
  remove_marker(path);
  if (!installed) {
    log::error(kTarget, "rollback failed; continuing on the updated version",
               {{"error", installed.error()}, {"restored_version", marker->previous_version}});
    // This version carries on, and with the marker gone its later starts are ordinary ones.
    return BootOutcome::Normal;
  }
  log::error(kTarget, "self-update crash-looped past budget; rolled back `current` to the previous version",
             {{"failed_version", marker->pending_version},
              {"restored_version", marker->previous_version},
              {"trial_boots", std::to_string(marker->trial_boots)}});
  // The process is still the failed version at this point; only the installed executable has
  // changed, which the caller learns from this value.
  return BootOutcome::RolledBack;
}

void mark_stable() {
  const auto turn = marker_file::take_turn();
  const auto path = marker_path();
  auto marker = read_marker(path);
  // A count of zero needs no write. A marker for another version is left alone, since it belongs
  // to an update that is armed but not yet running.
  if (!marker || !running(marker->pending_version) || marker->trial_boots == 0) return;
  // The marker itself stays, so until confirm deletes it a later crash loop is still caught, after
  // three new trial boots.
  marker->trial_boots = 0;
  if (auto written = write_marker(path, *marker); !written) {
    log::warn(kTarget, "failed to reset trial boots", {{"error", written.error()}});
    return;
  }
  log::info(kTarget, "trial version stable past the window; reset rollback crash budget");
}

void confirm() {
  const auto turn = marker_file::take_turn();
  const auto path = marker_path();
  auto marker = read_marker(path);
  // After arm, the old process may still be running and enroll again; this test keeps it from
  // deleting the new version's marker.
  if (!marker || !running(marker->pending_version)) return;
  // A file that is already gone is the wanted result, so only other errors are reported.
  if (auto removed = platform::remove_file(path); !removed && !removed.error().not_found()) {
    log::warn(kTarget, "failed to clear trial marker", {{"error", removed.error().message}});
    return;
  }
  log::info(kTarget, "self-update confirmed healthy; cleared trial marker", {{"version", std::string(version())}});
}

}  // namespace pellox_connect::update_guard

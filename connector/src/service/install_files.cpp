/*
 * Prepares the files a service install needs, without calling the service manager. One path puts a
 * copy of the running executable into its version's release folder, and the command line for such
 * an executable is built separately. The other edits the config for a new token and yields the
 * state path whose old identity can then be moved aside. Failures come back as text naming the
 * step and, where there is one, the path.
 */
#include <chrono>

#include <fmt/format.h>

#include "paths.hpp"
#include "platform/files.hpp"
#include "platform/host_facts.hpp"
#include "platform/platform.hpp"
#include "protocol/json.hpp"
#include "service/service.hpp"
#include "service/swap.hpp"
#include "version/version.hpp"

namespace pellox_connect::service {

namespace json = pellox_channel::protocol::json;
namespace fs = std::filesystem;
using platform::path_text;

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// The UTF-8 byte order mark, cut off before parsing because JSON grammar has no place for it.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Overwrites the first member with this key where it stands, so the order of the object is kept; a
// key not found goes to the end.
void set_member(json::Object& object, std::string_view key, std::string value) {
  for (auto& [k, v] : object) {
    if (k == key) {
      v = json::Value{std::move(value)};
      return;
    }
  }
  object.emplace_back(std::string(key), json::Value{std::move(value)});
}

uint64_t stamp_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives 0; a plain cast would wrap the negative count to a huge number.
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

// Whether a state file holds a credential worth keeping: readable, JSON, and a `credential`
// that is not null.
bool holds_credential(const fs::path& state) {
  auto text = platform::read_file(state);
  if (!text) return false;
  auto doc = json::Document::parse(std::move(*text));
  if (!doc || !doc->root().is_object()) return false;
  auto credential = doc->root().find("credential");
  return credential && !credential->is_null();
}

}  // namespace

// An unquoted blank would end the program path early: C:\My Apps\a.exe becomes "C:\My Apps\a.exe"
// run --service, while C:\a.exe stays bare. An empty path is quoted too, so it still shows as an
// argument.
std::string service_command_line(const fs::path& exe) {
  const std::string text = path_text(exe);
  const bool quote = text.empty() || text.find_first_of(" \t") != std::string::npos;
  return fmt::format("{}{}{} run --service", quote ? "\"" : "", text, quote ? "\"" : "");
}

Result<fs::path> stage_binary() {
  auto running = platform::current_executable();
  if (!running) return fail(fmt::format("locate current exe: {}", running.error().message));
  const auto release = paths::release_dir(version());
  if (auto r = platform::create_directories(release); !r) {
    return fail(fmt::format("create {}: {}", path_text(release), r.error().message));
  }
  const std::string name(platform::executable_name());
  const auto target = release / name;
  // Run from the staged copy itself, however its path is spelled (case, short names, links):
  // copying it over itself would fail or leave a spare behind.
  if (platform::same_file(*running, target)) return target;

  // Two installs of one version stage into one folder: they take turns on the swap's lock, so
  // neither renames the other's copy.
  const fs::path lock_path = swap_lock_path();
  // The lock lives in this local until the function returns, so it covers the clean-up, the copy
  // and all the renames.
  auto lock = platform::FileLock::lock(lock_path);
  if (!lock) return fail(fmt::format("lock {}: {}", path_text(lock_path), lock.error().message));
  // Staging and spare sit in the target's own folder, so each rename stays within one directory
  // and a half-written copy never bears the final name.
  const auto staging = release / fmt::format(".{}.staging", name);
  const auto spare = release / fmt::format(".{}.old", name);
  (void)platform::remove_file(staging);
  (void)platform::remove_file(spare);
  if (auto r = platform::copy_file(*running, staging); !r) {
    return fail(fmt::format("copy {} -> {}: {}", path_text(*running), path_text(staging), r.error().message));
  }
  auto first = platform::rename_file(staging, target);
  if (first) return target;
  // The target may be held by a running process and still be movable out of the way.
  auto second = platform::rename_file(target, spare);
  // Runs only if the target was moved away; `second` then holds the error of whichever of the two
  // renames failed, reported beside the first.
  if (second) second = platform::rename_file(staging, target);
  if (second) return target;
  return fail(fmt::format("stage {}: {}; {}", path_text(target), first.error().message, second.error().message));
}

Result<fs::path> write_token_into_config(const fs::path& config, std::string_view token,
                                         const std::optional<std::string>& url) {
  auto text = platform::read_file(config);
  if (!text) return fail(fmt::format("read {}: {}", path_text(config), text.error().message));
  if (text->starts_with(kBom)) text->erase(0, kBom.size());
  auto doc = json::Document::parse(std::move(*text));
  if (!doc) {
    return fail(fmt::format("{} is not valid JSON ({}); fix it or remove it to reinstall from scratch", path_text(config),
                            doc.error()));
  }
  if (!doc->root().is_object()) return fail(fmt::format("{} is not a JSON object", path_text(config)));
  // An editable tree built from the parsed document. The object check above must come first, as
  // std::get throws on any other kind of value.
  auto value = json::Value::from(doc->root());
  auto& object = std::get<json::Object>(value.v);
  set_member(object, "enrollment_token", std::string(token));
  if (url) set_member(object, "url", *url);

  fs::path state = paths::state_json();
  if (const auto* sp = value.find("state_path")) {
    if (const auto* s = std::get_if<std::string>(&sp->v)) state = *s;
  }

  std::string out;
  json::Writer w(out, true);
  w.value(value);
  // The file holds the token: written whole and readable by its owner only.
  auto written = platform::replace_file_steps(config, out, platform::Access::Private);
  if (!written) {
    using Step = platform::ReplaceError::Step;
    const auto& e = written.error();
    // These two steps concern the config's own path; a failure in an earlier one is reported
    // against the temporary sibling being written.
    if (e.step == Step::Rename || e.step == Step::FsyncFolder) {
      return fail(fmt::format("replace {}: {}", path_text(config), e.error.message));
    }
    return fail(fmt::format("write {}: {}", path_text(platform::temp_sibling(config)), e.error.message));
  }
  return state;
}

Result<fs::path> move_aside(const fs::path& path, uint64_t stamp) {
  // += appends to the file name itself, where / would add a folder level: state.json with stamp
  // 1700000000 becomes state.json.pre-reenroll-1700000000.
  auto aside = path;
  aside += fmt::format(".pre-reenroll-{}", stamp);
  // Never over an earlier identity moved aside under the same stamp.
  if (auto r = platform::rename_no_replace(path, aside); !r) {
    return fail(fmt::format("move {} aside: {}", path_text(path), r.error().message));
  }
  return aside;
}

// The state goes first, and if it cannot be moved the marker is left alone. If only the marker
// fails, a repeat call finds no credential at the old state path and goes straight on to the
// marker.
Result<void> reenroll_move_aside(const fs::path& state, const fs::path& rebind_marker) {
  const uint64_t stamp = stamp_now();
  if (holds_credential(state)) {
    auto moved = move_aside(state, stamp);
    if (!moved) return fail(std::move(moved.error()));
    fmt::print("re-enrolling: the previous connector identity was moved to {}. That connector goes offline for good; "
               "revoke it in Pellox.\n",
               path_text(*moved));
  }
  if (platform::has_metadata(rebind_marker)) {
    auto moved = move_aside(rebind_marker, stamp);
    if (!moved) return fail(std::move(moved.error()));
    fmt::print("re-enrolling: dropped the rebind override (kept as {})\n", path_text(*moved));
  }
  std::fflush(stdout);
  return {};
}

}  // namespace pellox_connect::service

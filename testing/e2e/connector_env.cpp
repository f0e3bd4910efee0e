/*
 * Gives each test a folder tree and an environment of its own and starts the connector or its
 * supervisor inside them. The constructor creates the folders and fills env_, which start later
 * passes to every process along with root() as working folder; run and supervise both go through
 * start. A test that needs a configuration calls write_config before starting, as the file goes
 * where PELLOX_CONNECT_CONFIG points. The free functions prepare and compare installed files and
 * deal with the supervisor's output and the update marker.
 */
#include "e2e/connector_env.hpp"

#include <algorithm>
#include <fstream>

#include <boost/json.hpp>
#include <fmt/format.h>

namespace pellox_testing {

ConnectorEnv::ConnectorEnv() {
  std::filesystem::create_directories(install_root());
  std::filesystem::create_directories(program_data() / "PelloxConnect");
  env_["ProgramFiles"] = program_files().string();
  env_["ProgramData"] = program_data().string();
  env_["PELLOX_CONNECT_CONFIG"] = config_path().string();
  env_["NO_COLOR"] = "1";
  env_["COMPUTERNAME"] = "e2e-host";
  for (const char* name : {"PELLOX_CONNECT_URL", "PELLOX_CONNECT_ENROLLMENT_TOKEN", "PELLOX_CONNECT_STATE_PATH",
                           "PELLOX_CONNECT_CONNECTIONS_PATH", "PELLOX_CONNECT_FEATURES", "PELLOX_LOG",
                           "PELLOX_CONNECT_TEST_TRIAL_MS", "PELLOX_CONNECT_TEST_TLS_ROOTS"})
    env_[name] = std::nullopt;
}

// The result already has its quotes, so callers insert it without adding any.
std::string json_text(const std::string& s) { return boost::json::serialize(boost::json::value(s)); }

// extra holds further members without outer braces or a leading comma, such as "connections":
// {...}. An empty token leaves its member out entirely. Only the path is escaped here; url and
// token go in as they are.
void ConnectorEnv::write_config(const std::string& url, const std::string& token, const std::string& extra) {
  std::string body = fmt::format(R"("url": "{}", "state_path": {})", url, json_text(state_path().string()));
  if (!token.empty()) body += fmt::format(R"(, "enrollment_token": "{}")", token);
  if (!extra.empty()) body += ", " + extra;
  write_file(config_path(), "{" + body + "}");
}

// The child works in root(), so exe should be an absolute path.
std::unique_ptr<Process> ConnectorEnv::start(const std::string& exe, std::vector<std::string> args) const {
  ProcessOptions o;
  o.args.push_back(exe);
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env = env_;
  o.cwd = root();
  return std::make_unique<Process>(std::move(o));
}

ConnectorEnv::Finished ConnectorEnv::run(const std::string& exe, std::vector<std::string> args,
                                         std::chrono::milliseconds limit) const {
  auto p = start(exe, std::move(args));
  Finished f;
  // -1 stands for no exit status within the limit.
  f.status = p->wait(limit).value_or(-1);
  f.out = p->out();
  f.err = p->err();
  return f;
}

std::unique_ptr<Process> ConnectorEnv::supervise(const std::string& supervisor, int launches,
                                                bool on_failure) const {
  std::vector<std::string> args{"--exe", current_exe().string(), "--max-launches", std::to_string(launches)};
  if (on_failure) args.push_back("--relaunch-on-failure");
  return start(supervisor, args);
}

void install_copy(const std::string& from, const std::filesystem::path& to) {
  namespace fs = std::filesystem;
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  // Mode 0750, set explicitly so that the copy can be run whatever the mode of the source was.
  fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

bool same_content(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  // The streams are tested first because file_size throws for a missing file, while this function
  // answers false.
  if (!x || !y || std::filesystem::file_size(a) != std::filesystem::file_size(b)) return false;
  std::vector<char> bx(1 << 20), by(1 << 20);
  // A short read ends the loop after its bytes are compared: 2.5 MiB takes reads of 1, 1 and 0.5
  // MiB. At exactly 1 MiB a second read gives 0 bytes on both sides, which compare equal.
  while (x && y) {
    x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
    y.read(by.data(), static_cast<std::streamsize>(by.size()));
    if (x.gcount() != y.gcount() || !std::equal(bx.begin(), bx.begin() + x.gcount(), by.begin())) return false;
  }
  return true;
}

// Gives 0 while that child has not been announced. The text after the number keeps child 1 from
// matching child 12; from "child 2 pid 4711" the result is 4711.
pid_t supervised_child_pid(const std::string& out, int n) {
  const std::string tag = "pellox-test-supervisor: child " + std::to_string(n) + " pid ";
  const auto at = out.find(tag);
  if (at == std::string::npos) return 0;
  return static_cast<pid_t>(std::stol(out.substr(at + tag.size())));
}

std::string update_marker_text(const std::string& pending, const std::string& previous, int boots) {
  return "{\n  \"pending_version\": \"" + pending + "\",\n  \"previous_version\": \"" + previous +
         "\",\n  \"trial_boots\": " + std::to_string(boots) + "\n}";
}

}  // namespace pellox_testing

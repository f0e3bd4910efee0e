// A place for process-level tests to run the connector in: temporary install and data folders
// (ProgramFiles / ProgramData), a config.json, and the environment the executable gets (colour
// off, a fixed host name, none of the developer's PELLOX_CONNECT_* variables).
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "env_dir.hpp"
#include "process/process.hpp"

namespace pellox_testing {

class ConnectorEnv {
 public:
  ConnectorEnv();

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path program_files() const { return root() / "pf"; }
  std::filesystem::path program_data() const { return root() / "pd"; }
  std::filesystem::path install_root() const { return program_files() / "PelloxConnect"; }
  std::filesystem::path current_exe() const { return install_root() / "current" / "pellox-connect"; }
  std::filesystem::path release_exe(const std::string& version) const {
    return install_root() / "releases" / version / "pellox-connect";
  }
  std::filesystem::path config_path() const { return root() / "config.json"; }
  std::filesystem::path state_path() const { return root() / "state" / "state.json"; }

  // Writes config.json: the URL, the token (none when empty), the state path, and `extra`
  // members (JSON text without braces, e.g. R"("features":["x"])").
  void write_config(const std::string& url, const std::string& token = "tok-1", const std::string& extra = "");

  // Environment changes for every process started here (set, or unset with nullopt).
  std::map<std::string, std::optional<std::string>>& env() { return env_; }

  // Starts `exe` with `args` in the root folder.
  std::unique_ptr<Process> start(const std::string& exe, std::vector<std::string> args) const;
  // Runs it to its end (or kills it after the limit); its status, out and err.
  struct Finished {
    int status = -1;
    std::string out, err;
  };
  Finished run(const std::string& exe, std::vector<std::string> args,
               std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

  // The test supervisor (`supervisor` is its path) over current/pellox-connect: at most
  // `launches` launches, relaunched after any exit when `on_failure`, else after exit 0 only.
  std::unique_ptr<Process> supervise(const std::string& supervisor, int launches, bool on_failure) const;

 private:
  TempDir dir_;
  std::map<std::string, std::optional<std::string>> env_;
};

// A text as a JSON string, quoted (Windows paths hold backslashes).
std::string json_text(const std::string& s);

// Copies an executable to `to`, executable.
void install_copy(const std::string& from, const std::filesystem::path& to);

// Executables are large (a sanitizer build): compared a block at a time.
bool same_content(const std::filesystem::path& a, const std::filesystem::path& b);

// The pid the supervisor announced for its n-th child (0 when not announced yet).
pid_t supervised_child_pid(const std::string& supervisor_out, int n);

// update.json as the update guard writes it.
std::string update_marker_text(const std::string& pending, const std::string& previous, int boots);

}  // namespace pellox_testing

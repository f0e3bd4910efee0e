#include "service/seams.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "paths.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"

extern char** environ;

namespace pellox_connect::service::seam {

std::string_view running_version() { return PELLOX_VERSION; }

std::filesystem::path rebind_marker_path() { return paths::install_root() / "rebind.json"; }

std::expected<std::filesystem::path, std::string> install_current_exe(const std::filesystem::path& source) {
  const auto target = paths::current_exe();
  const auto folder = target.parent_path();
  if (auto r = platform::create_directories(folder); !r) {
    return std::unexpected(fmt::format("create {}: {}", platform::path_text(folder), r.error().message));
  }
  remove_old_exes();
  const auto name = target.filename().native();
  const auto incoming = folder / ("." + name + ".new");
  (void)platform::remove_file(incoming);
  std::error_code ec;
  std::filesystem::copy_file(source, incoming, ec);
  if (ec) {
    return std::unexpected(fmt::format("copy {} -> {}: {}", platform::path_text(source), platform::path_text(incoming),
                                       platform::os_error_text(ec.value())));
  }
  if (platform::has_metadata(target)) {
    const auto aside = folder / fmt::format(".{}.{}.old", name, ::getpid());
    (void)platform::remove_file(aside);
    if (auto r = platform::rename_file(target, aside); !r) {
      return std::unexpected(fmt::format("rename aside {}: {}", platform::path_text(target), r.error().message));
    }
  }
  if (auto r = platform::rename_file(incoming, target); !r) {
    return std::unexpected(fmt::format("install {}: {}", platform::path_text(target), r.error().message));
  }
  return target;
}

void remove_old_exes() {
  const auto target = paths::current_exe();
  const std::string prefix = "." + target.filename().native() + ".";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(target.parent_path(), ec)) {
    const auto name = entry.path().filename().native();
    if (name.starts_with(prefix) && name.ends_with(".old")) (void)platform::remove_file(entry.path());
  }
}

std::string log_filter() {
  auto v = platform::env_var("RUST_LOG");
  return v && !v->empty() ? *v : std::string("info");
}

std::expected<ExitStatus, std::string> run_tool(std::string_view program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{std::string(program)};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(platform::os_error_text(rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(platform::os_error_text(errno));
  }
  if (WIFSIGNALED(status)) return ExitStatus{true, WTERMSIG(status)};
  return ExitStatus{false, WEXITSTATUS(status)};
}

}  // namespace pellox_connect::service::seam

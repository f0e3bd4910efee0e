#include "service/seams.hpp"

#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

#include "paths.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"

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

}  // namespace pellox_connect::service::seam

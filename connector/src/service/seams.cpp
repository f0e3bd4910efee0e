/*
 * Thin forwards that let the service commands reach version, rebind guard, swap and log code
 * through one header; they keep no state and return what the callee returns.
 */
#include "service/seams.hpp"

#include "rebind_guard.hpp"
#include "service/swap.hpp"
#include "version/version.hpp"

namespace pellox_connect::service::seam {

std::string_view running_version() { return version(); }

std::filesystem::path rebind_marker_path() { return rebind_guard::marker_path(); }

// Qualified with service:: because the bare name would find this function itself and recurse.
std::expected<std::filesystem::path, std::string> install_current_exe(const std::filesystem::path& source) {
  return service::install_current_exe(source);
}

void remove_old_exes() { service::remove_old_exes(); }

pellox_channel::log::Filter log_filter() { return pellox_channel::log::filter_from_environment(); }

}  // namespace pellox_connect::service::seam

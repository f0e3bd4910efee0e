/*
 * Returns the version text the build defines; without it, compilation stops.
 */
#include "version/version.hpp"

#ifndef PELLOX_CONNECT_VERSION
#error "PELLOX_CONNECT_VERSION must be defined by the build"
#endif

namespace pellox_connect {

std::string_view version() { return PELLOX_CONNECT_VERSION; }

}  // namespace pellox_connect

// The engine names as connections.json spells a connection's kind, which engines this build has
// a driver for, and the answer for an engine it has none for.
#pragma once

#include <string>
#include <string_view>

#include <fmt/core.h>

#include "config/config.hpp"

namespace pellox_connect::source {

inline std::string_view engine_name(config::Engine e) {
  switch (e) {
    case config::Engine::Postgres:
      return "postgres";
    case config::Engine::SqlServer:
      return "sql_server";
    case config::Engine::MySql:
      return "mysql";
  }
  return "postgres";
}

// True when the registry's engine dispatch has a driver for the engine (registry.cpp).
bool engine_built(config::Engine e);

inline std::string engine_unavailable(config::Engine e) {
  return fmt::format("{} connections are not supported by this build", engine_name(e));
}

}  // namespace pellox_connect::source

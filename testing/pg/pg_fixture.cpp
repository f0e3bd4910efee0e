#include "pg/pg_fixture.hpp"

#include "fixture_script.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string_view>

namespace pellox_testing::pg {

namespace {

std::filesystem::path script() { return fixture_script("pg-fixture"); }

}  // namespace

std::string dsn_from_env() {
  const char* v = std::getenv("PELLOX_TEST_PG_DSN");
  return v ? v : "";
}

Cluster::Cluster(bool seed) {
  std::string out = run_capture(script().string() + (seed ? " start" : " start --no-seed"));
  dir_ = export_value(out, "PELLOX_TEST_PG_DIR");
  dsn_ = export_value(out, "PELLOX_TEST_PG_DSN");
  port_ = export_value(out, "PELLOX_TEST_PG_PORT");
  if (dsn_.empty()) throw std::runtime_error("pg-fixture printed no DSN");
}

Cluster::~Cluster() {
  if (dir_.empty()) return;
  std::string command = script().string() + " stop '" + dir_ + "' >/dev/null 2>&1";
  [[maybe_unused]] int rc = std::system(command.c_str());
}

std::string Cluster::password() const {
  // postgres://user:password@host:port/db
  auto scheme = dsn_.find("://");
  auto colon = dsn_.find(':', scheme + 3);
  auto at = dsn_.find('@', scheme + 3);
  if (scheme == std::string::npos || colon == std::string::npos || at == std::string::npos || colon > at) return {};
  return dsn_.substr(colon + 1, at - colon - 1);
}

}  // namespace pellox_testing::pg

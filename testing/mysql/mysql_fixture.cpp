#include "mysql/mysql_fixture.hpp"

#include "fixture_script.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string_view>

namespace pellox_testing::mysql {

namespace {

std::filesystem::path script() { return fixture_script("mysql-fixture"); }

}  // namespace

std::string dsn_from_env() {
  const char* v = std::getenv("PELLOX_TEST_MYSQL_DSN");
  return v ? v : "";
}

Server::Server(bool seed) {
  std::string out = run_capture(script().string() + (seed ? " start" : " start --no-seed"));
  dir_ = export_value(out, "PELLOX_TEST_MYSQL_DIR");
  dsn_ = export_value(out, "PELLOX_TEST_MYSQL_DSN");
  port_ = export_value(out, "PELLOX_TEST_MYSQL_PORT");
  socket_ = export_value(out, "PELLOX_TEST_MYSQL_SOCKET");
  if (dsn_.empty()) throw std::runtime_error("mysql-fixture printed no DSN");
}

Server::~Server() {
  if (dir_.empty()) return;
  std::string command = script().string() + " stop '" + dir_ + "' >/dev/null 2>&1";
  [[maybe_unused]] int rc = std::system(command.c_str());
}

std::string Server::password() const {
  // mysql://user:password@host:port/db
  auto scheme = dsn_.find("://");
  auto colon = dsn_.find(':', scheme + 3);
  auto at = dsn_.find('@', scheme + 3);
  if (scheme == std::string::npos || colon == std::string::npos || at == std::string::npos || colon > at) return {};
  return dsn_.substr(colon + 1, at - colon - 1);
}

}  // namespace pellox_testing::mysql

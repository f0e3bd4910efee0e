#include "mysql/mysql_fixture.hpp"

#include "fixture_script.hpp"

#include <cstdio>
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

namespace {

// A word for the shell, between single quotes.
std::string shell_word(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace

Server::Server(bool seed, const std::vector<std::string>& options) {
  std::string command = script().string() + (seed ? " start" : " start --no-seed");
  if (!options.empty()) {
    command += " --";
    for (const auto& o : options) command += " " + shell_word(o);
  }
  std::string out = run_capture(command);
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

void Server::run_sql(const std::string& sql) const {
  const auto file = std::filesystem::path(dir_) / "run.sql";
  {
    std::FILE* f = std::fopen(file.string().c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + file.string());
    std::fwrite(sql.data(), 1, sql.size(), f);
    std::fclose(f);
  }
  run_capture("MYSQL_PWD=" + shell_word(password()) + " mariadb --no-defaults -S " + shell_word(socket_) +
              " -u pellox mysql < " + shell_word(file.string()));
}

void Server::load_zone(const std::string& name) const {
  run_sql(run_capture("mariadb-tzinfo-to-sql " + shell_word("/usr/share/zoneinfo/" + name) + " " + shell_word(name) +
                      " 2>/dev/null"));
}

}  // namespace pellox_testing::mysql

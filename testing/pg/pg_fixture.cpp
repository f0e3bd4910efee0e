#include "pg/pg_fixture.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string_view>

namespace pellox_testing::pg {

namespace {

std::filesystem::path fixture_script() {
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "scripts" / "pg-fixture";
}

std::string run_capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) throw std::runtime_error("cannot run " + command);
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int rc = pclose(p);
  if (rc != 0) throw std::runtime_error(command + " failed");
  return out;
}

std::string export_value(const std::string& text, std::string_view name) {
  std::string key = "export " + std::string(name) + "=";
  auto at = text.find(key);
  if (at == std::string::npos) return {};
  auto begin = at + key.size();
  auto end = text.find('\n', begin);
  return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

}  // namespace

std::string dsn_from_env() {
  const char* v = std::getenv("PELLOX_TEST_PG_DSN");
  return v ? v : "";
}

Cluster::Cluster(bool seed) {
  std::string out = run_capture(fixture_script().string() + (seed ? " start" : " start --no-seed"));
  dir_ = export_value(out, "PELLOX_TEST_PG_DIR");
  dsn_ = export_value(out, "PELLOX_TEST_PG_DSN");
  port_ = export_value(out, "PELLOX_TEST_PG_PORT");
  if (dsn_.empty()) throw std::runtime_error("pg-fixture printed no DSN");
}

Cluster::~Cluster() {
  if (dir_.empty()) return;
  std::string command = fixture_script().string() + " stop '" + dir_ + "' >/dev/null 2>&1";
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

// The MariaDB side of the mysql tests and benchmarks: the DSN of the server that scripts/test
// started (tests fail, not skip, without one) and a server of one's own for benchmarks.
#pragma once

#include <string>
#include <vector>

namespace pellox_testing::mysql {

// PELLOX_TEST_MYSQL_DSN, or empty when it is not set.
std::string dsn_from_env();
inline constexpr const char* kMissingDsn =
    "PELLOX_TEST_MYSQL_DSN is not set: start the test server with `eval \"$(scripts/mysql-fixture start)\"` "
    "(scripts/test does this for label mysql)";

// A throwaway server started with scripts/mysql-fixture and stopped when the object goes.
class Server {
 public:
  // seed: load testing/mysql/seed.sql; options: further server options (they win over the
  // fixture's own, such as its character set). Throws std::runtime_error when the server does
  // not start.
  explicit Server(bool seed = true, const std::vector<std::string>& options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  const std::string& dsn() const { return dsn_; }
  const std::string& port() const { return port_; }
  const std::string& socket() const { return socket_; }
  // The password part of the DSN, for the mariadb client's MYSQL_PWD.
  std::string password() const;
  // Runs SQL text through the mariadb client as the test login (the zone tables'
  // mariadb-tzinfo-to-sql output, say); throws when it fails.
  void run_sql(const std::string& sql) const;
  // Loads one zone of the host's zoneinfo into the server's zone tables.
  void load_zone(const std::string& name) const;

 private:
  std::string dir_;
  std::string dsn_;
  std::string port_;
  std::string socket_;
};

}  // namespace pellox_testing::mysql

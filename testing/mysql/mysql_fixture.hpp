// The MariaDB side of the mysql tests and benchmarks: the DSN of the server that scripts/test
// started (tests fail, not skip, without one) and a server of one's own for benchmarks.
#pragma once

#include <string>

namespace pellox_testing::mysql {

// PELLOX_TEST_MYSQL_DSN, or empty when it is not set.
std::string dsn_from_env();
inline constexpr const char* kMissingDsn =
    "PELLOX_TEST_MYSQL_DSN is not set: start the test server with `eval \"$(scripts/mysql-fixture start)\"` "
    "(scripts/test does this for label mysql)";

// A throwaway server started with scripts/mysql-fixture and stopped when the object goes.
class Server {
 public:
  // seed: load testing/mysql/seed.sql. Throws std::runtime_error when the server does not start.
  explicit Server(bool seed = true);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  const std::string& dsn() const { return dsn_; }
  const std::string& port() const { return port_; }
  const std::string& socket() const { return socket_; }
  // The password part of the DSN, for the mariadb client's MYSQL_PWD.
  std::string password() const;

 private:
  std::string dir_;
  std::string dsn_;
  std::string port_;
  std::string socket_;
};

}  // namespace pellox_testing::mysql

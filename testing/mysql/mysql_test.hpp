// Helpers shared by the mysql test files: a fixture that fails without the server's DSN.
// Draining a reader and running a coroutine are the pg tests' own (engine-neutral) helpers.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "mysql/mysql_fixture.hpp"
#include "pg/pg_test.hpp"

namespace pellox_testing::mysql {

using pellox_testing::pg::drain;
using pellox_testing::pg::Drained;
using pellox_testing::pg::run;

class MySqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dsn = dsn_from_env();
    ASSERT_FALSE(dsn.empty()) << kMissingDsn;
  }
  pellox_connect::config::Connection connection(
      pellox_connect::config::QueryAccess access = pellox_connect::config::QueryAccess::Read) const {
    pellox_connect::config::Connection c;
    c.engine = pellox_connect::config::Engine::MySql;
    c.dsn = dsn;
    c.query = access;
    return c;
  }
  // The DSN with another password: a login the server refuses.
  std::string wrong_password_dsn() const {
    auto at = dsn.find('@');
    auto colon = dsn.rfind(':', at);
    return dsn.substr(0, colon + 1) + "not-the-password" + dsn.substr(at);
  }
  // The DSN without its database: a connection that selects no default database.
  std::string no_database_dsn() const { return dsn.substr(0, dsn.rfind('/')); }
  std::string dsn;
};

}  // namespace pellox_testing::mysql

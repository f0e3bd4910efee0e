// `pellox-connect query` against the TDS test server: the SQL Server client's private
// configuration folder goes with the process.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "e2e/connector_env.hpp"
#include "tds/tds_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pellox_testing;

const std::string kExe = PELLOX_CONNECT_EXE;

TEST(QueryCommandSqlServer, LeavesNoClientFolderBehind) {
  tds::Server server(tds::Options{.logins = {{"sa", "s3cret"}}});
  tds::Column n;
  n.name = "n";
  n.type = "int";
  server.script("SELECT 1 AS n", tds::Script::rows(tds::ResultSet{{n}, {{tds::Value::Int(1)}}}));
  ConnectorEnv env;
  const fs::path tmp = env.root() / "tmp";
  fs::create_directories(tmp);
  env.env()["TMPDIR"] = tmp.string();
  env.write_config("wss://cp.pellox.cloud/v1/connect/channel", "",
                   R"("connections": {"mssql": {"kind": "sql_server", "dsn": "Server=tcp:)" + server.address() +
                       R"(;User Id=sa;Password=s3cret", "query": "write"}})");
  // Both ways out: a result, and a failure after the client made its folder.
  for (const std::string sql : {"SELECT 1 AS n", "SELECT no_such_thing"}) {
    auto r = env.run(kExe, {"query", "--connection", "mssql", sql});
    ASSERT_TRUE(server.logins().size() >= 1) << r.err;
    for (const auto& e : fs::directory_iterator(tmp)) ADD_FAILURE() << sql << ": left behind " << e.path();
  }
  auto ok = env.run(kExe, {"query", "--connection", "mssql", "SELECT 1 AS n"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "n\n1\n");
}

}  // namespace

// Helpers shared by the SQL Server driver's tests against the TDS test server: model columns, a
// small table with ties, and a fixture with a server, a DSN and a registry over it. Header-only:
// it needs the connector's headers, which the connector's tests have and the testing library
// does not.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "pg/pg_test.hpp"
#include "protocol/commands.hpp"
#include "source/registry.hpp"
#include "tds/tds_server.hpp"

namespace pellox_testing::tds {

inline Column column(std::string name, std::string type, bool nullable = false, int length = 0) {
  Column c;
  c.name = std::move(name);
  c.type = std::move(type);
  c.nullable = nullable;
  c.length = length;
  return c;
}

// dbo.events: id (int identity, primary key), at (datetime2, not unique), tag (nvarchar(20)).
inline Table events(int rows) {
  Table t;
  t.schema = "dbo";
  t.name = "events";
  t.columns = {column("id", "int"), column("at", "datetime2"), column("tag", "nvarchar", true, 40)};
  t.columns[0].identity = true;
  t.indexes.push_back(Index{.name = "PK_events", .columns = {"id"}, .unique = true, .primary = true, .type_desc = "CLUSTERED"});
  for (int i = 1; i <= rows; ++i) {
    // Two rows share each timestamp: ties the keyset must break.
    int64_t ns = static_cast<int64_t>((i + 1) / 2) * 1000000000LL;
    t.rows.push_back({Value::Int(i), Value::DateTime2(days_from_0001(2024, 3, 7), ns),
                      i % 3 ? Value::Text("t" + std::to_string(i)) : Value::Null()});
  }
  return t;
}

class TdsTest : public ::testing::Test {
 public:
  static std::string dsn_of(const Server& s, const std::string& extra = "") {
    return "Server=tcp:127.0.0.1," + std::to_string(s.port()) + ";User Id=sa;Password=s3cret;" + extra;
  }
  static pellox_connect::config::Connection connection_to(
      const Server& s, pellox_connect::config::QueryAccess access = pellox_connect::config::QueryAccess::Write) {
    pellox_connect::config::Connection c;
    c.engine = pellox_connect::config::Engine::SqlServer;
    c.dsn = dsn_of(s);
    c.query = access;
    return c;
  }
  static Options options() { return Options{.logins = {{"sa", "s3cret"}}}; }

 protected:
  std::string dsn(const std::string& extra = "") const { return dsn_of(server, extra); }
  pellox_connect::config::Connection connection(
      pellox_connect::config::QueryAccess access = pellox_connect::config::QueryAccess::Write) const {
    return connection_to(server, access);
  }
  // The statements a server received, logins' own settings left out.
  static std::vector<std::string> statements(const Server& s) {
    std::vector<std::string> out;
    for (const auto& r : s.requests())
      if (r.kind != Request::Attention && !r.sql.starts_with("set textsize")) out.push_back(r.sql);
    return out;
  }
  pellox_connect::source::ConnectionRegistry registry() const {
    return pellox_connect::source::ConnectionRegistry({{"ms", connection()}});
  }
  pellox_connect::source::ExtractReaderPtr reader(std::optional<std::string> cursor,
                                                  std::optional<std::vector<std::string>> columns = {},
                                                  pellox_channel::protocol::Pacing pacing = {},
                                                  const std::string& table = "events",
                                                  const std::string& schema = "dbo") {
    pellox_channel::protocol::JobSpec job;
    job.source = pellox_channel::protocol::SqlServerSource{{"ms", schema, table, std::move(cursor), std::move(columns)}};
    job.pacing = pacing;
    auto reg = registry();
    auto r = pellox_testing::pg::run(reg.open_extract(job));
    if (!r) {
      ADD_FAILURE() << r.error();
      return nullptr;
    }
    return std::move(*r);
  }
  Server server{options()};
};

}  // namespace pellox_testing::tds

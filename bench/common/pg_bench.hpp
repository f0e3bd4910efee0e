// What the PostgreSQL benchmarks share: psql against the benchmark's own cluster, and the table
// of 8 columns they all extract.
#pragma once

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <fmt/core.h>

#include "pg/pg_fixture.hpp"

namespace pellox_bench {

// Runs psql with the cluster's password in its environment only.
inline int psql(const pellox_testing::pg::Cluster& pg, const std::string& sql, const char* out = "/dev/null") {
  std::string quoted;
  for (char c : sql) {
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  std::string cmd = fmt::format("PGPASSWORD='{}' psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p {} -U postgres -d pellox_test -c '{}' > {}",
                                pg.password(), pg.port(), quoted, out);
  return std::system(cmd.c_str());
}

inline double time_psql(const pellox_testing::pg::Cluster& pg, const std::string& sql) {
  const auto t = std::chrono::steady_clock::now();
  if (psql(pg, sql) != 0) throw std::runtime_error("psql failed: " + sql);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// bench_rows: id 1..rows and 7 columns of the common types.
inline void load_bench_rows(const pellox_testing::pg::Cluster& pg, long rows) {
  fmt::print("loading {} rows of 8 columns...\n", rows);
  if (psql(pg, fmt::format("CREATE TABLE bench_rows (id bigint PRIMARY KEY, a integer NOT NULL, b bigint NOT NULL, "
                           "c double precision NOT NULL, d numeric(12,2) NOT NULL, e text NOT NULL, "
                           "f timestamptz NOT NULL, g boolean NOT NULL); "
                           "INSERT INTO bench_rows SELECT i, i % 1000, i::bigint * 7919, i / 3.0, (i % 100000) / 100.0, "
                           "'name ' || i, timestamptz '2024-01-01 00:00:00+00' + i * interval '1 second', i % 2 = 0 "
                           "FROM generate_series(1, {}) i",
                           rows)) != 0 ||
      psql(pg, "VACUUM ANALYZE bench_rows") != 0) {
    throw std::runtime_error("loading the table failed");
  }
}

}  // namespace pellox_bench

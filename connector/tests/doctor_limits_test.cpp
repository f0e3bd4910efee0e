// The doctor's time limits end a check that hangs: a database that accepts the connection and
// never answers, and a control plane whose packets are dropped.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/doctor.hpp"
#include "env_dir.hpp"
#include "silent_port.hpp"

namespace {

namespace asio = boost::asio;
namespace doctor = pellox_connect::commands::doctor;
using namespace std::chrono_literals;

struct Outcome {
  std::expected<void, std::string> result;
  std::string out;
};

// Runs the report with standard output sent to a file.
Outcome run_doctor(pellox_connect::config::Config config, doctor::Settings settings) {
  pellox_testing::TempDir dir;
  const auto out_path = dir / "out.txt";
  std::fflush(stdout);
  // The duplicate keeps the real standard output open while descriptor 1 points at the file; the
  // dup2 after the run puts it back for the tests that follow.
  const int saved = ::dup(STDOUT_FILENO);
  const int file = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(file, STDOUT_FILENO);
  ::close(file);

  asio::io_context io;
  Outcome outcome;
  asio::co_spawn(asio::make_strand(io), doctor::run(std::move(config), {}, settings),
                 [&](std::exception_ptr e, std::expected<void, std::string> r) {
                   // An exception becomes an ordinary error text, so the caller has one result to
                   // compare whichever way the coroutine ends.
                   outcome.result = e ? std::unexpected(std::string("exception")) : std::move(r);
                   io.stop();
                 });
  // Two threads run the context, so a handler that blocks one leaves the other free to serve
  // timers, while the strand keeps the coroutine's own steps from overlapping. The completion
  // handler's stop() makes both run() calls return even if a hung operation is still pending;
  // without it the join could wait for that operation.
  std::thread helper([&] { io.run(); });
  io.run();
  helper.join();

  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  outcome.out = pellox_testing::read_file(out_path);
  return outcome;
}

TEST(DoctorLimits, HungChecksEndAtTheirLimits) {
  pellox_testing::SilentPort database, control_plane;
  control_plane.fill();
  pellox_testing::TempDir dir;
  pellox_testing::ScopedEnv env;
  // Both folders lead into the temporary directory, so an installation on the machine running the
  // test cannot change the counts expected below.
  env.set("ProgramFiles", (dir / "pf").string());
  env.set("ProgramData", (dir / "pd").string());

  pellox_connect::config::Config config;
  config.url = fmt::format("wss://127.0.0.1:{}/v1/connect/channel", control_plane.port());
  config.state_path = dir / "state.json";
  pellox_connect::config::Connection hung;
  hung.dsn = fmt::format("host=127.0.0.1 port={} user=u dbname=d", database.port());
  config.connections["hung"] = hung;

  doctor::Settings settings;
  settings.egress = 300ms;
  settings.probe = 300ms;
  auto outcome = run_doctor(config, settings);
  ASSERT_FALSE(outcome.result.has_value());
  // The two failures are the two hung checks. Because the warning count is compared too, no other
  // part of the report may complain about this configuration.
  EXPECT_EQ(outcome.result.error(), "2 check(s) failed, 0 warning(s)");
  EXPECT_NE(outcome.out.find(fmt::format(
                "  [FAIL] timeout connecting to 127.0.0.1:{} (firewall/proxy blocking outbound 443?)\n",
                control_plane.port())),
            std::string::npos)
      << outcome.out;
  EXPECT_NE(outcome.out.find("[connection: hung]  kind=postgres  query=read\n"
                             "  [FAIL] timeout connecting/querying (is the database reachable from this box?)\n"),
            std::string::npos)
      << outcome.out;
}

}  // namespace

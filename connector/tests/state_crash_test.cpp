// A process killed at any moment while saving never leaves a state file that fails to load or
// has lost its identity. Kept in its own binary: on POSIX the children are forked from a process
// that has started no threads; on Windows each child is this program run again.
#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "env_dir.hpp"
#include "platform/host_facts.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "state/persist.hpp"

namespace state = pellox_connect::state;
namespace platform = pellox_connect::platform;
namespace fs = std::filesystem;
using pellox_channel::protocol::Cursor;
using pellox_channel::protocol::Uuid;

namespace {

state::Persist base_state() {
  state::Persist base;
  base.connector_id = *Uuid::parse("0192f3a4-5b6c-7d8e-9fa0-b1c2d3e4f5a6");
  base.credential = std::string(4096, 'c');  // a few pages, so a kill can land inside the write
  return base;
}

// Saves the base state with a changing set of cursors until a save fails; `saved` runs after
// the first save.
void save_until_killed(const fs::path& path, const std::function<void()>& saved) {
  state::Persist p = base_state();
  for (int64_t i = 0;; ++i) {
    p.cursors.clear();
    for (int j = 0; j < 1 + i % 8; ++j) p.cursors[Uuid::v4()] = Cursor{Cursor::Integer{i}};
    if (!state::save(path, p)) return;
    if (i == 0) saved();
  }
}

::testing::AssertionResult loads_with_its_identity(const fs::path& path, int round) {
  const auto loaded = state::read_state_file(path);
  if (loaded.condition != state::FileCondition::Loaded) {
    return ::testing::AssertionFailure() << "round " << round << ": " << pellox_testing::read_file(path);
  }
  const auto base = base_state();
  if (loaded.persist.connector_id != base.connector_id || loaded.persist.credential != base.credential) {
    return ::testing::AssertionFailure() << "round " << round << ": the identity is lost";
  }
  return ::testing::AssertionSuccess();
}

#ifdef _WIN32

constexpr const char* kPathVariable = "PELLOX_TEST_STATE_CRASH_PATH";
constexpr UINT kEndedItself = 77;

// The saver, run by the test below as a child: once it saves in its loop, a thread of its own
// ends the process (every thread at once, as a kill from outside does) at a random moment of a
// later save.
TEST(StateCrashChild, DISABLED_SavesUntilItEndsItself) {
  const char* path = std::getenv(kPathVariable);
  if (path == nullptr) GTEST_SKIP() << "a child of StateCrash only";
  std::thread killer;
  save_until_killed(platform::utf8_path(path), [&] {
    killer = std::thread([] {
      std::mt19937 rng(std::random_device{}());
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng)));
      ::TerminateProcess(::GetCurrentProcess(), kEndedItself);
    });
  });
  std::_Exit(3);
}

TEST(StateCrash, KilledSaversLeaveALoadableStateWithItsIdentity) {
  pellox_testing::TempDir dir;
  const auto path = dir / "state.json";
  ASSERT_TRUE(state::save(path, base_state()));
  pellox_testing::ScopedEnv env;
  env.set(kPathVariable, platform::path_text(path));
  const auto self = platform::current_executable();
  ASSERT_TRUE(self) << self.error().message;
  platform::ProcessSpec saver;
  saver.program = platform::path_text(*self);
  saver.args = {"--gtest_filter=StateCrashChild.DISABLED_SavesUntilItEndsItself", "--gtest_also_run_disabled_tests"};
  saver.stdout_to = platform::ChildOutput::Null;
  saver.timeout = std::chrono::minutes(5);  // a hang guard only
  for (int round = 0; round < 40; ++round) {
    const auto run = platform::run_process(saver);
    ASSERT_TRUE(run) << run.error().message;
    ASSERT_FALSE(run->timed_out) << "round " << round;
    // A child that stopped otherwise failed to save.
    ASSERT_EQ(run->status.code, kEndedItself) << "round " << round << ": " << platform::exit_status_text(run->status);
    ASSERT_TRUE(loads_with_its_identity(path, round));
  }
}

#else

TEST(StateCrash, KilledSaversLeaveALoadableStateWithItsIdentity) {
  pellox_testing::TempDir dir;
  const auto path = dir / "state.json";
  ASSERT_TRUE(state::save(path, base_state()));

  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 3000);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int kills = 0;
  for (int round = 0; round < 80 && std::chrono::steady_clock::now() < deadline; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      save_until_killed(path, [&] {
        if (::write(ready[1], "r", 1) != 1 || ::close(ready[1]) != 0) ::_exit(4);
      });
      ::_exit(3);
    }
    // Kill only once the child is saving in its loop, at a random point of some later save.
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child that stopped on its own failed to save.
    ASSERT_TRUE(WIFSIGNALED(status)) << "saver exited with " << WEXITSTATUS(status);
    ++kills;
    ASSERT_TRUE(loads_with_its_identity(path, round));
  }
  EXPECT_GE(kills, 50);
}

#endif

}  // namespace

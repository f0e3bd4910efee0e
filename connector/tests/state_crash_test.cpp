// A process killed at any moment while saving never leaves a state file that fails to load or
// has lost its identity. Kept in its own binary: the children are forked from a process that has
// started no threads.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "env_dir.hpp"
#include "state/persist.hpp"

namespace state = pellox_connect::state;
using pellox_channel::protocol::Cursor;
using pellox_channel::protocol::Uuid;

namespace {

TEST(StateCrash, KilledSaversLeaveALoadableStateWithItsIdentity) {
  pellox_testing::TempDir dir;
  const auto path = dir / "state.json";
  state::Persist base;
  base.connector_id = *Uuid::parse("0192f3a4-5b6c-7d8e-9fa0-b1c2d3e4f5a6");
  base.credential = std::string(4096, 'c');  // a few pages, so a kill can land inside the write
  ASSERT_TRUE(state::save(path, base));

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
      state::Persist p = base;
      for (int64_t i = 0;; ++i) {
        p.cursors.clear();
        for (int j = 0; j < 1 + i % 8; ++j) p.cursors[Uuid::v4()] = Cursor{Cursor::Integer{i}};
        if (!state::save(path, p)) ::_exit(3);
        if (i == 0 && (::write(ready[1], "r", 1) != 1 || ::close(ready[1]) != 0)) ::_exit(4);
      }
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

    const auto loaded = state::read_state_file(path);
    ASSERT_EQ(loaded.condition, state::FileCondition::Loaded) << "round " << round << ": "
                                                              << pellox_testing::read_file(path);
    ASSERT_EQ(loaded.persist.connector_id, base.connector_id);
    ASSERT_EQ(loaded.persist.credential, base.credential);
  }
  EXPECT_GE(kills, 50);
}

}  // namespace

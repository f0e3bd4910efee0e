/*
 * Checks how connector state is turned into JSON text and back, and how the store keeps its memory
 * and its file in step. The first group works on strings alone: exact encoded bytes, forms the
 * decoder accepts, and forms it rejects with their error text. The store tests then follow one
 * path: load a file, change an identity or cursor through a coroutine, and load the same path
 * again to see what really reached the disk. They cover missing, corrupt, unreadable and oversized
 * files, failed saves, leftover temp files, concurrent writers and cancelled callers.
 */
#include "state/state.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>
#include <future>
#include <string>

#include "env_dir.hpp"
#include "file_checks.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "runtime/log.hpp"

namespace state = pellox_connect::state;
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace platform = pellox_connect::platform;
using pellox_channel::protocol::Cursor;
using pellox_channel::protocol::CursorKey;
using pellox_channel::protocol::CursorScalar;
using pellox_channel::protocol::Uuid;
using pellox_testing::has_os_error;
using pellox_testing::read_file;
using pellox_testing::TempDir;
using pellox_testing::write_file;

namespace {

std::string text(const fs::path& p) { return platform::path_text(p); }

// The files moved aside in `folder`.
std::vector<fs::path> moved_aside(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    // Matches on the file name only, so the state file itself and its temp sibling are not
    // counted. The folder must exist, since the iterator throws otherwise.
    if (text(e.path().filename()).starts_with("state.json.corrupt-")) out.push_back(e.path());
  }
  return out;
}

const Uuid kJob = *Uuid::parse("3f6a9d2e-7c4b-4a8e-b1d5-0e9f8a7b6c5d");
const Uuid kOtherJob = *Uuid::parse("8b0e5c4f-2a1d-4e7b-9f3a-6c5d2e1b0a9f");
const Uuid kConnector = *Uuid::parse("0192f3a4-5b6c-7d8e-9fa0-b1c2d3e4f5a6");

Cursor integer(int64_t v) { return Cursor{Cursor::Integer{v}}; }

// Runs one coroutine to completion on a few threads and returns its value.
template <class T>
T run(asio::awaitable<T> task) {
  asio::thread_pool pool(2);
  auto future = asio::co_spawn(pool, std::move(task), asio::use_future);
  // Blocks the test thread until the coroutine ends, and rethrows here anything it threw. The
  // pool's own threads drive the coroutine, so this wait cannot starve it.
  T value = future.get();
  pool.join();
  return value;
}

// Builds a separate State from the file. Tests call it again after a change because the first
// object could answer from memory even if nothing had been written.
std::shared_ptr<state::State> load(const fs::path& p) { return run(state::load(p)); }

std::string decode_error(const std::string& text) {
  // Success becomes the marker "<ok>", so a caller can compare one string whether decoding failed
  // or not.
  auto r = state::decode_persist(text);
  return r ? std::string("<ok>") : r.error();
}

TEST(StateFile, EmptyStateBytes) {
  // Absent values are written as null and not left out, an empty map stays on one line, and no
  // newline follows the last brace.
  EXPECT_EQ(state::encode_persist({}),
            "{\n"
            "  \"connector_id\": null,\n"
            "  \"credential\": null,\n"
            "  \"cursors\": {}\n"
            "}");
}

TEST(StateFile, FullStateBytes) {
  state::Persist p;
  p.connector_id = kConnector;
  p.credential = "s\"e\\c\n\x01/\xC3\xA9";
  p.cursors[kJob] = Cursor{Cursor::Keyset{{CursorKey{"id", CursorScalar{CursorScalar::Integer{42}}}}}};
  EXPECT_EQ(state::encode_persist(p),
            "{\n"
            "  \"connector_id\": \"0192f3a4-5b6c-7d8e-9fa0-b1c2d3e4f5a6\",\n"
            "  \"credential\": \"s\\\"e\\\\c\\n\\u0001/\xC3\xA9\",\n"
            "  \"cursors\": {\n"
            "    \"3f6a9d2e-7c4b-4a8e-b1d5-0e9f8a7b6c5d\": {\n"
            "      \"kind\": \"keyset\",\n"
            "      \"keys\": [\n"
            "        {\n"
            "          \"column\": \"id\",\n"
            "          \"value\": {\n"
            "            \"type\": \"integer\",\n"
            "            \"value\": 42\n"
            "          }\n"
            "        }\n"
            "      ]\n"
            "    }\n"
            "  }\n"
            "}");
  auto back = state::decode_persist(state::encode_persist(p));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, p);
}

TEST(StateFile, AcceptedForms) {
  // `identity` is true only when both the id and the credential were decoded; `cursors` is the
  // number of entries left after decoding.
  struct Case {
    std::string text;
    bool identity;
    std::size_t cursors;
  };
  // Besides objects in any member order, a positional array of id, credential and cursors is
  // accepted, and its third element may be missing. Unknown members are skipped, and a UUID may be
  // plain, hyphenated, braced or a URN in either case. The last row spells one job two ways, so
  // its two entries collapse into one.
  const Case cases[] = {
      {"{}", false, 0},
      {"[null,null]", false, 0},
      {R"([null,null,{}])", false, 0},
      {"{}\n \r\t", false, 0},
      {R"({"cursors":{},"credential":"c","connector_id":"0192F3A45B6C7D8E9FA0B1C2D3E4F5A6"})", true, 0},
      {R"({"connector_id":"0192f3a4-5b6c-7d8e-9fa0-b1c2d3e4f5a6","credential":null})", false, 0},
      {R"({"other":[1,{"deep":null}],"cursors":{"{3F6A9D2E-7C4B-4A8E-B1D5-0E9F8A7B6C5D}":["integer",1]}})", false, 1},
      {R"({"cursors":{"3f6a9d2e-7c4b-4a8e-b1d5-0e9f8a7b6c5d":["integer",1],
                      "urn:uuid:3f6a9d2e-7c4b-4a8e-b1d5-0e9f8a7b6c5d":{"kind":"integer","value":2}}})", false, 1},
  };
  for (const auto& c : cases) {
    auto p = state::decode_persist(c.text);
    ASSERT_TRUE(p) << c.text << ": " << p.error();
    EXPECT_EQ(p->connector_id.has_value() && p->credential.has_value(), c.identity) << c.text;
    EXPECT_EQ(p->cursors.size(), c.cursors) << c.text;
  }
  // The later of two entries for one job wins.
  auto dup = state::decode_persist(
      R"({"cursors":{"3f6a9d2e-7c4b-4a8e-b1d5-0e9f8a7b6c5d":["integer",1],"3F6A9D2E7C4B4A8EB1D50E9F8A7B6C5D":["integer",2]}})");
  ASSERT_TRUE(dup);
  // Both keys parse to kJob, the second being the same digits in capitals without hyphens, so the
  // value 1 is replaced by 2.
  EXPECT_EQ(dup->cursors.at(kJob), integer(2));
}

TEST(StateFile, UnparseableForms) {
  // Near neighbours of the accepted forms: an array of one or four elements instead of two or
  // three, a repeated member, and a null cursors map, although leaving cursors out is fine. A byte
  // order mark or text after the closing brace also fails.
  const std::string cases[] = {
      "",
      "   \n",
      "\xEF\xBB\xBF{}",
      "{} x",
      "[null]",
      "[null,null,{},null]",
      R"({"credential":"a","credential":"b"})",
      R"({"cursors":null})",
      R"({"connector_id":"not-a-uuid"})",
      R"({"connector_id":5})",
      R"({"credential":5})",
      R"({"cursors":{"3f6a9d2e-7c4b-4a8e-b1d5-0e9f8a7b6c5d":{"kind":1,"value":5}}})",
      R"({"cursors":{"3f6a9d2e-7c4b-4a8e-b1d5-0e9f8a7b6c5d":null}})",
      R"({"cursors":{"job-1":["integer",1]}})",
      "\"state\"",
  };
  for (const auto& text : cases) EXPECT_NE(decode_error(text), "<ok>") << text;
  EXPECT_EQ(decode_error(""), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(decode_error("{} x"), "trailing characters at line 1 column 4");
  // The column is that of the last character read: the brace, the quoted name and the colon take
  // 11 characters, and null ends at 15.
  EXPECT_EQ(decode_error(R"({"cursors":null})"), "invalid type: null, expected a map at line 1 column 15");
}

// The state path lies one folder below the temporary directory, and the fixture does not create
// that folder, so a test that writes nothing there first also exercises its creation.
class StateStore : public ::testing::Test {
 protected:
  fs::path path() const { return dir / "PelloxConnect" / "state.json"; }
  TempDir dir;
};

TEST_F(StateStore, MissingFileStartsFreshAndFirstSaveWritesIt) {
  // Has to exist before the load, or a warning logged while loading would be missed and the empty
  // check below would prove nothing.
  pellox_channel::log::Capture capture;
  auto s = load(path());  // its folder is missing too: created at the first save
  EXPECT_EQ(run(s->identity()), std::nullopt);
  EXPECT_TRUE(capture.events().empty());
  EXPECT_FALSE(fs::exists(path()));

  auto saved = run(s->set_identity(kConnector, "cred"));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(read_file(path()),
            "{\n"
            "  \"connector_id\": \"0192f3a4-5b6c-7d8e-9fa0-b1c2d3e4f5a6\",\n"
            "  \"credential\": \"cred\",\n"
            "  \"cursors\": {}\n"
            "}");
  EXPECT_TRUE(pellox_testing::only_connector_accounts_may_open(path()));
  EXPECT_EQ(run(load(path())->identity()), (state::Identity{kConnector, "cred"}));
}

TEST_F(StateStore, CursorsRoundTripAndRemovalSavesOnlyWhenNeeded) {
  auto s = load(path());
  ASSERT_TRUE(run(s->set_cursor(kJob, integer(1024))));
  ASSERT_TRUE(run(s->set_cursor(kOtherJob, integer(7))));
  EXPECT_EQ(run(s->cursor(kJob)), integer(1024));
  // Read through a second load, which shows that the cursor was saved as part of set_cursor and
  // not just held by `s`.
  EXPECT_EQ(run(load(path())->cursor(kOtherJob)), integer(7));

  ASSERT_TRUE(run(s->remove_cursor(kOtherJob)));
  EXPECT_EQ(run(load(path())->cursor(kOtherJob)), std::nullopt);
  EXPECT_EQ(read_file(path()),
            "{\n"
            "  \"connector_id\": null,\n"
            "  \"credential\": null,\n"
            "  \"cursors\": {\n"
            "    \"3f6a9d2e-7c4b-4a8e-b1d5-0e9f8a7b6c5d\": {\n"
            "      \"kind\": \"integer\",\n"
            "      \"value\": 1024\n"
            "    }\n"
            "  }\n"
            "}");

  // Nothing to remove: no file work at all, even where no folder exists.
  auto nowhere = load(dir / "missing" / "state.json");
  ASSERT_TRUE(run(nowhere->remove_cursor(kJob)));
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST_F(StateStore, HalfIdentityAndUnknownMembersAcrossSaves) {
  // An id without a credential is no identity to callers, yet the id must survive the next save.
  // It is written back in hyphenated lower case, while the unknown member is dropped.
  write_file(path(), R"({"connector_id":"{0192F3A4-5B6C-7D8E-9FA0-B1C2D3E4F5A6}","note":"gone after save"})");
  auto s = load(path());
  EXPECT_EQ(run(s->identity()), std::nullopt);
  ASSERT_TRUE(run(s->set_cursor(kJob, integer(1))));
  const std::string text = read_file(path());
  EXPECT_NE(text.find("\"connector_id\": \"0192f3a4-5b6c-7d8e-9fa0-b1c2d3e4f5a6\""), std::string::npos) << text;
  EXPECT_EQ(text.find("note"), std::string::npos);
}

TEST_F(StateStore, CorruptFileIsMovedAsideBeforeItIsReplaced) {
  // Well-formed JSON that still fails to decode, because the credential appears twice. Its bytes
  // are worth keeping, so they are compared again after the move.
  write_file(path(), R"({"credential":"precious","credential":"twice"})");
  pellox_channel::log::Capture capture;
  auto s = load(path());
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].level, pellox_channel::log::Level::Warn);
  EXPECT_EQ(capture.events()[0].target, "pellox_connect::state");
  EXPECT_EQ(capture.events()[0].message, "state file unparseable; starting fresh");
  EXPECT_EQ(capture.events()[0].fields.at(0).first, "error");
  EXPECT_EQ(run(s->identity()), std::nullopt);
  // Loading never writes.
  EXPECT_EQ(read_file(path()), R"({"credential":"precious","credential":"twice"})");

  ASSERT_TRUE(run(s->set_identity(kConnector, "new")));
  EXPECT_EQ(run(load(path())->identity()), (state::Identity{kConnector, "new"}));
  const auto aside = moved_aside(path().parent_path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), R"({"credential":"precious","credential":"twice"})");

  // Only the file found at load is moved; later saves replace in place.
  ASSERT_TRUE(run(s->set_cursor(kJob, integer(3))));
  std::size_t count = 0;
  // Each regular file adds one. The expected two are the current state file and the single copy
  // moved aside, so a second copy or a leftover temp file would fail the check.
  for (const auto& e : fs::directory_iterator(path().parent_path())) count += e.is_regular_file();
  EXPECT_EQ(count, 2u);
}

// A FIFO (on Windows a named pipe), a device or a file past the read cap at the state path is an
// unreadable file, not a first start, and loading does not wait on it.
TEST_F(StateStore, AStatePathThatIsNotARegularFileIsUnreadable) {
  auto condition = [](const fs::path& p) { return state::read_state_file(p).condition; };
#ifdef _WIN32
  pellox_testing::NamedPipe pipe;
  auto loaded = pellox_testing::without_blocking_on(pipe, [&] { return condition(pipe.path()); });
  ASSERT_TRUE(loaded) << "the load waited on the pipe";
  EXPECT_EQ(*loaded, state::FileCondition::Unreadable);
  EXPECT_EQ(condition("NUL"), state::FileCondition::Unreadable);
#else
  pellox_testing::make_fifo(path());
  // The result is empty if the load had to wait for a writer on the FIFO, which is asserted
  // separately from the condition it reports.
  auto loaded = pellox_testing::without_blocking_on(path(), [&] { return condition(path()); });
  ASSERT_TRUE(loaded) << "the load waited on the FIFO";
  EXPECT_EQ(*loaded, state::FileCondition::Unreadable);
  fs::remove(path());
  // The link leads to a device that never reaches end of file, so a reader that trusted the path
  // would not finish by itself.
  fs::create_symlink("/dev/zero", path());
  EXPECT_EQ(condition(path()), state::FileCondition::Unreadable);
  // Takes away the link and not its target; otherwise the large file below would be written
  // through it to the device.
  fs::remove(path());
#endif
  // A single byte over the cap is enough to be refused. The file is sparse, so the test need not
  // fill that much disk.
  pellox_testing::write_sparse_file(path(), platform::kMaxReadBytes + 1);
  const auto big = state::read_state_file(path());
  EXPECT_EQ(big.condition, state::FileCondition::Unreadable);
  EXPECT_EQ(big.error, "larger than the 64 MiB limit");
}

#ifdef _WIN32
// A state file another program holds open without sharing (a backup, a scanner) cannot be read
// nor moved aside: the save fails and leaves it, and the next save moves it aside first.
TEST_F(StateStore, FileHeldByAnotherProgramIsNeverOverwritten) {
  write_file(path(), R"({"connector_id":null,"credential":"precious"})");
  // A share mode of 0 makes other opens fail until the handle is closed. It is held across both
  // the load and the first save.
  HANDLE held = ::CreateFileW(path().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  auto s = load(path());
  auto failed = run(s->set_identity(kConnector, "new"));
  ::CloseHandle(held);
  // Asserted only after the handle is closed, so that a failure here does not leave the file
  // locked while the temporary folder is removed.
  ASSERT_FALSE(failed);
  // "rename <path> -> <path>.corrupt-<unix seconds>: <the system's text>"
  const std::string moving = "rename " + text(path()) + " -> " + text(path()) + ".corrupt-";
  ASSERT_TRUE(failed.error().starts_with(moving)) << failed.error();
  const auto digits = failed.error().find_first_not_of("0123456789", moving.size());
  // With no digit after the prefix, the search would stop at moving.size() itself, so strictly
  // greater means at least one digit of the timestamp is there.
  ASSERT_GT(digits, moving.size()) << failed.error();
  // The timestamp cannot be known beforehand, so the expected prefix is cut from the message
  // itself, up to the last digit, and only the system error after it is judged.
  EXPECT_TRUE(has_os_error(failed.error(), failed.error().substr(0, digits) + ": ",
                           {.windows = ERROR_SHARING_VIOLATION}));
  EXPECT_EQ(read_file(path()), R"({"connector_id":null,"credential":"precious"})");
  EXPECT_TRUE(moved_aside(path().parent_path()).empty());

  // The same State object is used again: it still has to remember that the file it found at load
  // must be moved before anything replaces it.
  ASSERT_TRUE(run(s->set_identity(kConnector, "new")));
  EXPECT_EQ(run(load(path())->identity()), (state::Identity{kConnector, "new"}));
  const auto aside = moved_aside(path().parent_path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), R"({"connector_id":null,"credential":"precious"})");
}
#else
TEST_F(StateStore, UnreadableFileIsNeverOverwritten) {
  write_file(path(), R"({"connector_id":null,"credential":"precious"})");
  ::chmod(path().c_str(), 0);  // unreadable to the child, whether it runs as nobody or as us
  fs::permissions(dir.path(), fs::perms::all);
  fs::permissions(path().parent_path(), fs::perms::all);  // the unprivileged child may rename in here
  // The steps run in a child without privileges, since root could read the file despite its mode.
  // The child returns the first step that failed, or "ok".
  auto out = pellox_testing::run_unprivileged([&]() -> std::string {
    auto loaded = state::read_state_file(path());
    if (loaded.condition != state::FileCondition::Unreadable) return "condition";
    // Renaming needs rights on the folder and not on the file, so a file that cannot be read can
    // still be moved out of the way.
    if (auto r = state::move_aside(path()); !r) return r.error();
    auto r = state::save(path(), loaded.persist);
    return r ? "ok" : r.error();
  });
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "ok");
  bool kept = false;
  for (const auto& e : moved_aside(path().parent_path())) {
    ::chmod(e.c_str(), 0600);
    // Stays false when nothing was moved aside, so a lost original fails the test as surely as a
    // changed one.
    kept = read_file(e) == R"({"connector_id":null,"credential":"precious"})";
  }
  EXPECT_TRUE(kept);
}
#endif

TEST_F(StateStore, FolderAtTheStatePathIsLeftAlone) {
  write_file(path().parent_path() / "config.json", "{}");
  auto s = load(path().parent_path());
  auto r = run(s->set_identity(kConnector, "c"));
  ASSERT_FALSE(r);
  const std::string folder = text(path().parent_path());
  // The failing rename is the one from the temp file onto the folder, with no ".corrupt-" target
  // in it: a folder at the path is not moved aside, and its contents stay where they are.
  EXPECT_TRUE(has_os_error(r.error(), "rename " + folder + ".tmp -> " + folder + ": ", pellox_testing::kFolderInTheWay));
  EXPECT_EQ(read_file(path().parent_path() / "config.json"), "{}");
  EXPECT_EQ(run(s->identity()), (state::Identity{kConnector, "c"}));
}

TEST_F(StateStore, FailedSaveKeepsChangeInMemoryAndOldFile) {
  auto s = load(path());
  ASSERT_TRUE(run(s->set_cursor(kJob, integer(1))));
  const std::string before = read_file(path());
  const auto tmp = platform::temp_sibling(path());
  // Makes the temp name a folder with something in it, so the save fails at creating its temp
  // file, before the real state file is touched.
  write_file(tmp / "blocker", "x");  // a temp name that cannot be cleared

  auto failed = run(s->set_cursor(kOtherJob, integer(2)));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(has_os_error(failed.error(), "create " + text(tmp) + ": ", pellox_testing::kFolderInTheWay));
  EXPECT_EQ(read_file(path()), before);
  EXPECT_EQ(run(s->cursor(kOtherJob)), integer(2));

  fs::remove_all(tmp);
  ASSERT_TRUE(run(s->set_identity(kConnector, "c")));
  auto reloaded = load(path());
  // Each save writes the whole state, so the identity save also carries the cursor whose own save
  // failed earlier.
  EXPECT_EQ(run(reloaded->cursor(kOtherJob)), integer(2));
  EXPECT_EQ(run(reloaded->cursor(kJob)), integer(1));
}

TEST_F(StateStore, LeftoverTempIsIgnoredAndReplaced) {
  write_file(path(), R"({"connector_id":"0192f3a4-5b6c-7d8e-9fa0-b1c2d3e4f5a6","credential":"c"})");
  write_file(platform::temp_sibling(path()), "garbage {");
  auto s = load(path());
  EXPECT_EQ(run(s->identity()), (state::Identity{kConnector, "c"}));
  ASSERT_TRUE(run(s->set_cursor(kJob, integer(5))));
  // The save reuses the leftover's name and then renames it onto the state file, so nothing
  // remains under the temp name.
  EXPECT_FALSE(fs::exists(platform::temp_sibling(path())));
  EXPECT_EQ(run(load(path())->cursor(kJob)), integer(5));
}

TEST_F(StateStore, ConcurrentSavesKeepEveryCursor) {
  auto s = load(path());
  asio::thread_pool pool(4);
  std::vector<std::future<state::Result<void>>> pending;
  std::vector<Uuid> jobs;
  for (int i = 0; i < 16; ++i) {
    jobs.push_back(Uuid::v4());
    pending.push_back(asio::co_spawn(pool, s->set_cursor(jobs.back(), integer(i)), asio::use_future));
  }
  for (auto& f : pending) EXPECT_TRUE(f.get());
  pool.join();
  auto reloaded = load(path());
  // Sixteen changes compete on four threads. If an older snapshot were written after a newer one,
  // some cursor would be missing from the reloaded file.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(run(reloaded->cursor(jobs[i])), integer(i));
}

// Whatever moment the caller is cancelled at, a change that reached memory is on disk by the
// time anyone else holds the lock: the save owns the lock until its rename is done. The moments:
// after each step of the caller's run in turn (among them the one where the lock has been
// granted but the caller not yet resumed), and after a growing delay.
TEST_F(StateStore, CancelledSaveNeverLeavesMemoryAheadOfFile) {
  auto s = load(path());
  int applied = 0;
  // Each attempt uses a new job, so whether its cursor exists tells whether this one change was
  // applied. `cancel_at` runs before the context does and decides when the signal fires.
  auto attempt = [&](int i, const std::function<void(asio::io_context&, asio::cancellation_signal&)>& cancel_at) {
    const Uuid job = Uuid::v4();
    asio::io_context io;
    asio::cancellation_signal cancel;
    asio::co_spawn(io, s->set_cursor(job, integer(i)),
                   asio::bind_cancellation_slot(cancel.slot(), [](std::exception_ptr, state::Result<void>) {}));
    cancel_at(io, cancel);
    io.run();
    // Memory is read before the file on purpose: this read has to wait for a save that still holds
    // the lock, so the file read after it sees the finished rename.
    const auto in_memory = run(s->cursor(job));
    EXPECT_EQ(in_memory, run(load(path())->cursor(job))) << i;
    // Counts the changes that took effect. Without it the test would also pass if each caller were
    // cancelled before doing anything, with both sides empty.
    applied += in_memory.has_value();
  };
  for (int i = 0; i < 24; ++i) {
    attempt(i, [&](asio::io_context& io, asio::cancellation_signal& cancel) {
      // Runs at most one ready handler per step and does not wait for more. With i at 0 the signal
      // comes before the coroutine has started; with 3, after up to three handlers.
      for (int step = 0; step < i; ++step) io.poll_one();
      cancel.emit(asio::cancellation_type::terminal);
    });
    attempt(i, [&](asio::io_context& io, asio::cancellation_signal& cancel) {
      auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::microseconds(i * 100));
      // The handler holds a shared pointer to the timer, because destroying the timer when this
      // lambda returns would end the wait at once. Delays run from 0 to 2300 microseconds in steps
      // of 100.
      timer->async_wait([timer, &cancel](boost::system::error_code) { cancel.emit(asio::cancellation_type::terminal); });
    });
  }
  EXPECT_GT(applied, 0);
}

}  // namespace

// service install, uninstall and status as library calls under the service-manager stand-in,
// and the file work of install. No service process is started here: the start is failed by a
// knob where a run gets that far (service_probe_e2e_test runs whole services).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "version/version.hpp"
#include "paths.hpp"
#include "platform/files.hpp"
#include "platform/service_manager.hpp"
#include "service/service.hpp"
#include "service/standin_fixture.hpp"
#include "service/windows.hpp"

namespace service = pellox_connect::service;
namespace windows = pellox_connect::service::windows;
namespace scm = pellox_connect::platform::scm;
namespace fs = std::filesystem;
using pellox_testing::read_file;
using pellox_testing::ServiceHost;
using pellox_testing::text_at;
using pellox_testing::write_file;

namespace {

// Returns just the nine permission bits; the file type bits of st_mode are masked off, so a result
// can be compared with 0600 directly. st starts zeroed, so a path that cannot be examined gives 0
// and fails such a comparison.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Whole-file comparison in large reads: the executables here are debug builds of about 100 MiB,
// beyond the connector's own file reader (64 MiB), and a read char by char takes minutes.
bool same_bytes(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  // Comparing the sizes first rejects most unequal pairs without reading either file.
  if (!fs::is_regular_file(a) || fs::file_size(a, ec) != fs::file_size(b, ec) || ec) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  // read() on the last, short block sets eofbit and failbit, which ends the loop, but gcount()
  // still tells how many bytes arrived and those are compared. A file of 2.5 MiB takes three
  // rounds, the last with half a buffer; one of exactly 2 MiB takes a third round that compares 0
  // bytes.
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount() || !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
  }
  // The loop also ends when a file could not be opened or a read failed. Those leave eofbit unset,
  // so they count as different.
  return fa.eof() && fb.eof();
}

// The outcome of one command: its error text (empty on success) and what it printed.
struct Outcome {
  std::string error;
  std::string out;
};

// Accepts any callable whose result converts to bool and has error(). The capture works on the
// stdout file descriptor, so what child processes such as the fake tools print is caught too, in
// the order it was written. Captures cannot be nested, so a command passed here must not start one
// itself.
template <class F>
Outcome capture(F&& command) {
  testing::internal::CaptureStdout();
  auto r = command();
  Outcome o{r ? std::string() : r.error(), testing::internal::GetCapturedStdout()};
  return o;
}

std::vector<std::string> tool_runs(const ServiceHost& host) {
  std::vector<std::string> out;
  const std::string text = read_file(host.tools_log());
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    auto doc = pellox_channel::protocol::json::Document::parse(text.substr(start, end - start));
    start = end + 1;
    // A line that does not parse is left out, so it shows up as a missing run in the list a test
    // compares.
    if (!doc) continue;
    auto v = pellox_channel::protocol::json::Value::from(doc->root());
    std::string line = text_at(v, "tool");
    for (const auto& a : std::get<pellox_channel::protocol::json::Array>(v.find("args")->v)) {
      line += " [" + std::get<std::string>(a.v) + "]";
    }
    out.push_back(line);
  }
  return out;
}

// Reduces the journal to call names in order, with "!" and the error number for a call that
// failed, for example "ControlService!1062".
std::vector<std::string> calls(const ServiceHost& host) {
  std::vector<std::string> out;
  for (const auto& e : host.journal()) {
    // Closing handles is left out, so the expected lists do not depend on when or how often
    // handles are closed.
    if (e.call == "CloseServiceHandle") continue;
    out.push_back(e.call + (e.error ? "!" + std::to_string(*e.error) : ""));
  }
  return out;
}

// Writes a service record straight into the stand-in's database.
void define_record(const ServiceHost& host, uint32_t state) {
  // The whole file is replaced, so this is the only service in it afterwards. The state is written
  // unchecked, which lets StatusWords store values such as 4096 that no service can have.
  write_file(host.standin() / "services.json",
             R"({"services": {"pellox-connect": {"command_line": "/bin/false", "state": )" + std::to_string(state) +
                 R"(, "pid": 0}}})");
}

// A space or a tab in the path brings the quotes, and they enclose the path alone: the arguments
// stay outside, otherwise they would be read as part of the file name.
TEST(ServiceCommandLine, QuotesOnlyWhatNeedsIt) {
  EXPECT_EQ(service::service_command_line("/opt/PelloxConnect/current/pellox-connect"),
            "/opt/PelloxConnect/current/pellox-connect run --service");
  EXPECT_EQ(service::service_command_line("/x/Program Files/PelloxConnect/current/pellox-connect"),
            "\"/x/Program Files/PelloxConnect/current/pellox-connect\" run --service");
  EXPECT_EQ(service::service_command_line("/x/a\tb/pellox-connect"), "\"/x/a\tb/pellox-connect\" run --service");
}

// Gives each test its own folder for the config file and a holder for the environment variables it
// changes.
class ConfigRewrite : public ::testing::Test {
 protected:
  fs::path config() const { return dir / "config.json"; }
  pellox_testing::TempDir dir;
  pellox_testing::ScopedEnv env;
};

// The token is replaced where it stands, before "m", rather than removed and appended. Without a
// new url the old one stays. The nested values and the number 1.5 come through unchanged, while
// the layout is rewritten with two-space indents and no final newline.
TEST_F(ConfigRewrite, KeepsKeysAndOrderDropsTheByteOrderMark) {
  env.set("ProgramData", (dir / "data").native());
  write_file(config(), "\xEF\xBB\xBF{\"url\": \"wss://old\", \"n\": 1.5, \"enrollment_token\": \"old\", \"m\": {\"a\": [1, -2, null]}}\n");
  auto state = service::write_token_into_config(config(), "tok-2", std::nullopt);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(*state, pellox_connect::paths::state_json());  // no state_path key
  EXPECT_EQ(read_file(config()),
            "{\n"
            "  \"url\": \"wss://old\",\n"
            "  \"n\": 1.5,\n"
            "  \"enrollment_token\": \"tok-2\",\n"
            "  \"m\": {\n"
            "    \"a\": [\n"
            "      1,\n"
            "      -2,\n"
            "      null\n"
            "    ]\n"
            "  }\n"
            "}");
  EXPECT_EQ(mode_of(config()), 0600u);  // it holds the token
  // No temporary file may stay beside the config, as it would be a second copy of the token.
  EXPECT_FALSE(fs::exists(config().native() + ".tmp"));
}

// Keys that were absent are appended, the token before the url, and existing keys keep their
// places. The returned path is the one the caller must use for the state file, here taken from the
// config itself.
TEST_F(ConfigRewrite, NewKeysGoLastAndStatePathComesFromTheFile) {
  write_file(config(), R"({"state_path": "/srv/state.json", "a": true})");
  auto state = service::write_token_into_config(config(), "t", std::string("wss://new"));
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(*state, fs::path("/srv/state.json"));
  EXPECT_EQ(read_file(config()),
            "{\n  \"state_path\": \"/srv/state.json\",\n  \"a\": true,\n  \"enrollment_token\": \"t\",\n  \"url\": \"wss://new\"\n}");

  env.set("ProgramData", (dir / "data").native());
  // A state_path that is not a string counts as absent: it is no error, and the default path is
  // returned.
  write_file(config(), R"({"state_path": 7})");
  state = service::write_token_into_config(config(), "t", std::nullopt);
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, pellox_connect::paths::state_json());
}

// Covers a missing file, valid JSON of the wrong type and broken JSON. The column in the last
// message counts the characters read: the text {"a": with its trailing space is 6 long, and the
// value is missing after it.
TEST_F(ConfigRewrite, Refusals) {
  const std::string p = config().native();
  struct Case {
    std::optional<std::string> content;
    std::string error;
  };
  const Case cases[] = {
      {std::nullopt, "read " + p + ": No such file or directory (os error 2)"},
      {"[1, 2]", p + " is not a JSON object"},
      {"\"text\"", p + " is not a JSON object"},
      {"{\"a\": ", p + " is not valid JSON (EOF while parsing a value at line 1 column 6); fix it or remove it to "
                       "reinstall from scratch"},
  };
  for (const auto& c : cases) {
    // Removing the file first gives the case without content a missing file instead of the
    // previous case's leftovers.
    fs::remove(config());
    if (c.content) write_file(config(), *c.content);
    auto r = service::write_token_into_config(config(), "t", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // A refused rewrite must leave the user's file byte for byte as it was, since it may be the
    // only copy.
    if (c.content) {
      EXPECT_EQ(read_file(config()), *c.content);  // untouched
    }
  }
}

// The number passed in becomes the suffix of the new name. A plain POSIX rename would silently
// replace the file already at 42, so the test requires an error and both files intact. With 43 the
// name is free, and the new path is returned.
TEST(MoveAside, NeverReplacesAnEarlierOne) {
  pellox_testing::TempDir dir;
  const auto state = dir / "state.json";
  write_file(state, "new");
  write_file(dir / "state.json.pre-reenroll-42", "earlier");
  auto r = service::move_aside(state, 42);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "move " + state.native() + " aside: File exists (os error 17)");
  EXPECT_EQ(read_file(state), "new");
  EXPECT_EQ(read_file(dir / "state.json.pre-reenroll-42"), "earlier");
  r = service::move_aside(state, 43);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, dir / "state.json.pre-reenroll-43");
  EXPECT_FALSE(fs::exists(state));
}

// The state file moves only if it is a JSON object with a credential that is not null. A null
// credential, a connector_id alone, text that is not JSON and an array holding the word
// "credential" all leave it in place without an error. The marker moves whenever it exists,
// whatever the state file holds.
TEST(Reenroll, MovesWhatHoldsAnIdentity) {
  struct Case {
    std::optional<std::string> state;
    bool marker;
    bool state_moved;
  };
  const Case cases[] = {
      {R"({"connector_id": "x", "credential": "c"})", true, true},
      {R"({"connector_id": "x", "credential": "c"})", false, true},
      {R"({"credential": null})", true, false},
      {R"({"connector_id": "x"})", false, false},
      {"not json", true, false},
      {"[\"credential\"]", false, false},
      {std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    pellox_testing::TempDir dir;
    const auto state = dir / "state.json";
    const auto marker = dir / "rebind.json";
    if (c.state) write_file(state, *c.state);
    if (c.marker) write_file(marker, R"({"target_url": "wss://x"})");
    auto o = capture([&] { return service::reenroll_move_aside(state, marker); });
    ASSERT_EQ(o.error, "");
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      if (e.path().filename().native().find(".pre-reenroll-") != std::string::npos) aside.push_back(e.path());
    }
    // The first case expects 2 moved files, the third only the marker, so 1, and the fourth none.
    EXPECT_EQ(aside.size(), (c.state_moved ? 1u : 0u) + (c.marker ? 1u : 0u)) << o.out;
    EXPECT_EQ(fs::exists(state), c.state.has_value() && !c.state_moved);
    EXPECT_FALSE(fs::exists(marker));
    if (c.state_moved && c.marker) {
      // One stamp for both, the identity's notice first.
      const auto stamp = [](const fs::path& p) { return p.native().substr(p.native().rfind('-') + 1); };
      // Directory order is unspecified, so aside[0] may be either file. As both must carry the
      // same stamp, the expected text below can be built from either one.
      EXPECT_EQ(stamp(aside[0]), stamp(aside[1]));
      const std::string moved_state = state.native() + ".pre-reenroll-" + stamp(aside[0]);
      EXPECT_EQ(o.out, "re-enrolling: the previous connector identity was moved to " + moved_state +
                           ". That connector goes offline for good; revoke it in Pellox.\n"
                           "re-enrolling: dropped the rebind override (kept as " + marker.native() +
                           ".pre-reenroll-" + stamp(aside[0]) + ")\n");
    }
    // With nothing to move the command stays silent.
    if (!c.state_moved && !c.marker) {
      EXPECT_EQ(o.out, "");
    }
  }
}

// Maps the folders of the service host to the files the commands work on. release() contains the
// version number in its path; current() is the fixed path that the service definition names.
class Commands : public ::testing::Test {
 protected:
  fs::path release() const { return host.install_root() / "releases" / std::string(pellox_connect::version()) / "pellox-connect"; }
  fs::path current() const { return host.install_root() / "current" / "pellox-connect"; }
  fs::path config() const { return host.data_folder() / "config.json"; }
  fs::path connections() const { return host.data_folder() / "connections.json"; }
  // Runs install with its output captured. An empty optional stands for an option the user did not
  // give.
  Outcome install(std::optional<std::string> url, std::optional<std::string> token) {
    return capture([&] { return windows::install({std::move(url), std::move(token)}); });
  }

  ServiceHost host;
};

// The running executable is this test binary, which is why the staged copy is compared with
// /proc/self/exe. All three execute bits must be set, because the service runs under another
// account than the installer.
TEST_F(Commands, StagesTheRunningExecutable) {
  auto staged = service::stage_binary();
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(*staged, release());
  EXPECT_TRUE(same_bytes(release(), "/proc/self/exe"));
  EXPECT_EQ(mode_of(release()) & 0111, 0111u);
  for (const auto& e : fs::directory_iterator(release().parent_path())) {
    EXPECT_EQ(e.path().filename(), "pellox-connect");  // no staging or spare file left
  }

  // A target that cannot be renamed over is moved to the spare name first.
  fs::remove(release());
  // This makes release() a folder with a file in it, and a file cannot be renamed over a folder.
  // Staging must therefore succeed by way of the spare name, where the folder arrives with its
  // content.
  write_file(release() / "in-the-way", "x");
  staged = service::stage_binary();
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_TRUE(fs::is_regular_file(release()));
  EXPECT_TRUE(fs::exists(release().parent_path() / ".pellox-connect.old" / "in-the-way"));
}

TEST_F(Commands, StagingNeedsAWritableInstallRoot) {
  // CI runs as root, which ignores folder permissions.
  fs::create_directories(host.program_files());
  // Without the write bit nothing can be created below this folder, so staging fails while making
  // the release folder and names that folder in its error.
  fs::permissions(host.program_files(), fs::perms(0555));
  ::chmod(host.root().c_str(), 0755);
  // The result is reduced to text, so a staging that unexpectedly worked appears as "staged" in
  // the comparison below.
  auto out = pellox_testing::run_unprivileged([] {
    auto r = service::stage_binary();
    return r ? std::string("staged") : r.error();
  });
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "create " + release().parent_path().native() + ": Permission denied (os error 13)");
}

// Covers a tool made to fail by the knob, a program that does not exist and a tool that fails by
// itself. The first and last report an exit code, the second the system error.
TEST_F(Commands, ExecReportsHowAToolFailed) {
  host.env().set("PELLOX_FAKE_TOOLS_FAIL", "icacls=5");
  auto r = windows::exec("icacls", {"C:\\a b", "/grant", "x"});
  ASSERT_FALSE(r);
  // The message joins the arguments with plain spaces, so "C:\a b" looks like two of them here.
  // The log checked at the end shows that the tool received it as one.
  EXPECT_EQ(r.error(), "icacls C:\\a b /grant x failed (exit code: 5)");
  r = windows::exec("pellox-no-such-tool", {"a"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "exec pellox-no-such-tool: No such file or directory (os error 2)");
  auto o = capture([] { return windows::exec("sc.exe", {"query"}); });
  EXPECT_EQ(o.error, "sc.exe query failed (exit code: 1)");
  EXPECT_EQ(o.out, "[SC] fake sc.exe knows only `failure`\n");
  // The missing program has no entry, as it never ran.
  EXPECT_EQ(tool_runs(host), (std::vector<std::string>{"icacls [C:\\a b] [/grant] [x]", "sc.exe [query]"}));
}

// Failing StartServiceW, the last call of an install, lets all the earlier work happen and be
// checked without starting a process.
TEST_F(Commands, FirstInstallUpToTheStart) {
  host.knobs(R"({"fail": {"StartServiceW": 1053}})");
  const auto o = install("wss://cp.example/v1/connect/channel", "tok-1");
  // The text is the same for any error number; the number itself appears only in the journal.
  EXPECT_EQ(o.error, "start service: IO error in winapi call");

  const std::string data = host.data_folder().native();
  const std::string root = host.install_root().native();
  // The order of the lines fixes the order of the work: both folder grants come before the config
  // and connections files are written, and sc.exe runs after them. The tools write to the same
  // stdout, so install's own lines must be flushed before sc.exe starts or they would appear out
  // of place.
  EXPECT_EQ(o.out, "processed file: " + data + "\nSuccessfully processed 1 files; Failed processing 0 files\n"
                   "processed file: " + root + "\nSuccessfully processed 1 files; Failed processing 0 files\n"
                   "wrote " + config().native() + "\n"
                   "seeded " + connections().native() + " (add your DSNs!)\n"
                   "[SC] ChangeServiceConfig2 SUCCESS\n");
  EXPECT_EQ(read_file(config()), "{\n"
                                 "  \"url\": \"wss://cp.example/v1/connect/channel\",\n"
                                 "  \"enrollment_token\": \"tok-1\",\n"
                                 "  \"state_path\": \"" + data + "/state.json\",\n"
                                 "  \"connections_path\": \"" + data + "/connections.json\"\n"
                                 "}");
  // The seed is an empty JSON object with a Windows line ending, unlike the config, which has no
  // final newline.
  EXPECT_EQ(read_file(connections()), "{}\r\n");
  EXPECT_EQ(mode_of(config()), 0600u);
  EXPECT_EQ(mode_of(connections()), 0600u);
  EXPECT_TRUE(same_bytes(current(), "/proc/self/exe"));
  EXPECT_TRUE(same_bytes(release(), "/proc/self/exe"));

  // sc.exe expects an option name with its equals sign and the value as separate arguments, hence
  // [reset=] [86400] rather than one argument.
  EXPECT_EQ(tool_runs(host),
            (std::vector<std::string>{
                "icacls [" + data + "] [/grant] [NT AUTHORITY\\NetworkService:(OI)(CI)M]",
                "icacls [" + root + "] [/grant] [NT AUTHORITY\\NetworkService:(OI)(CI)M]",
                "sc.exe [failure] [pellox-connect] [reset=] [86400] [actions=] [restart/5000/restart/5000/restart/5000]",
            }));
  EXPECT_EQ(calls(host), (std::vector<std::string>{"OpenSCManagerW", "CreateServiceW", "QueryServiceStatusEx",
                                                   "ChangeServiceConfig2W", "ChangeServiceConfig2W",
                                                   "StartServiceW!1053"}));
  const auto journal = host.journal();
  EXPECT_EQ(text_at(journal[0].args, "access"), "3");
  // The access mask is the sum 32 + 16 + 4 + 2 = 54, in the order of the rights named here.
  EXPECT_EQ(text_at(journal[1].args, "access"), "54");  // stop, start, query status, change config

  // text_at gives numbers and booleans as text, so all fields are compared with strings.
  auto record = host.service();
  ASSERT_TRUE(record);
  EXPECT_EQ(text_at(*record, "display_name"), "Pellox Connect");
  // The service is registered with the path under current, not the versioned one, and in quotes as
  // that path needs them.
  EXPECT_EQ(text_at(*record, "command_line"), "\"" + current().native() + "\" run --service");
  EXPECT_EQ(text_at(*record, "account"), "NT AUTHORITY\\NetworkService");
  EXPECT_EQ(text_at(*record, "password_set"), "false");
  EXPECT_EQ(text_at(*record, "start_type"), "2");
  EXPECT_EQ(text_at(*record, "error_control"), "1");
  EXPECT_EQ(text_at(*record, "failure_actions_on_non_crash_failures"), "true");
  auto* recovery = record->find("recovery");
  ASSERT_NE(recovery, nullptr);
  EXPECT_EQ(text_at(*recovery, "reset_secs"), "86400");
  const auto& actions = std::get<pellox_channel::protocol::json::Array>(recovery->find("actions")->v);
  ASSERT_EQ(actions.size(), 3u);
  for (const auto& a : actions) EXPECT_EQ(text_at(a, "type") + "/" + text_at(a, "delay_ms"), "restart/5000");

  // Run again, the service now exists: its definition is written over.
  host.knobs(R"({"fail": {"StartServiceW": 1053}})");
  // Dropping the journal leaves only the second run's calls in it. The config, the connections
  // file and the service record stay, and they are what this run is about.
  fs::remove(host.standin() / "journal.jsonl");
  // With a config already present neither url nor token is required, unlike on a first install.
  const auto again = install(std::nullopt, std::nullopt);
  EXPECT_EQ(again.error, "start service: IO error in winapi call");
  EXPECT_NE(again.out.find("keeping existing " + config().native() + "\n"), std::string::npos);
  EXPECT_EQ(again.out.find("seeded"), std::string::npos);
  // An existing service is discovered by the failing create: install then opens it and changes its
  // definition, and from the status query on takes the same steps as a first install.
  EXPECT_EQ(calls(host), (std::vector<std::string>{"OpenSCManagerW", "CreateServiceW!1073", "OpenServiceW",
                                                   "ChangeServiceConfigW", "QueryServiceStatusEx",
                                                   "ChangeServiceConfig2W", "ChangeServiceConfig2W",
                                                   "StartServiceW!1053"}));
}

// Each case stops install at a different step. When url and token are both missing, the url is
// reported. When the create fails with 5, the message still speaks of opening, so install tries to
// open the service after a create error other than 1073 too.
TEST_F(Commands, InstallRefusals) {
  const std::string data = host.data_folder().native();
  struct Case {
    std::string knobs;
    std::string tools_fail;
    std::optional<std::string> url, token;
    std::string error;
  };
  const std::string start_fails = R"({"fail": {"StartServiceW": 1053}})";
  const Case cases[] = {
      {"{}", "", std::nullopt, std::nullopt, "first install needs --url"},
      {"{}", "", std::nullopt, "t", "first install needs --url"},
      {"{}", "", "wss://x", std::nullopt, "first install needs --token"},
      {"{}", "icacls=5", "wss://x", "t",
       "icacls " + data + " /grant NT AUTHORITY\\NetworkService:(OI)(CI)M failed (exit code: 5)"},
      {R"({"not_administrator": true})", "", "wss://x", "t",
       "open service manager (run as Administrator?): IO error in winapi call"},
      {R"({"fail": {"CreateServiceW": 5, "OpenServiceW": 5}})", "", "wss://x", "t",
       "open existing service: IO error in winapi call"},
      {start_fails, "sc.exe=60", "wss://x", "t",
       "sc.exe failure pellox-connect reset= 86400 actions= restart/5000/restart/5000/restart/5000 failed (exit code: 60)"},
  };
  for (const auto& c : cases) {
    // Without the data folder and the service record each case is a first install again; otherwise
    // the config left by one case would make the url and token optional in the next.
    fs::remove_all(host.data_folder());
    fs::remove(host.standin() / "services.json");
    host.knobs(c.knobs);
    host.env().set("PELLOX_FAKE_TOOLS_FAIL", c.tools_fail);
    const auto o = install(c.url, c.token);
    EXPECT_EQ(o.error, c.error);
    // The executable is in place whatever failed later.
    EXPECT_TRUE(fs::exists(current()));
  }
}

// The record makes the create fail by itself, which leads install to the update of the definition,
// where the knob then fails it.
TEST_F(Commands, UpdatingAnExistingDefinitionCanFail) {
  define_record(host, scm::kStopped);
  host.knobs(R"({"fail": {"ChangeServiceConfigW": 1072}})");
  const auto o = install("wss://x", "t");
  EXPECT_EQ(o.error, "update service config: IO error in winapi call");
}

// Each of the states 1 to 7 has its own word. The values next to that range, 0 and 8, and a far
// larger one are errors, and then nothing is printed.
TEST_F(Commands, StatusWords) {
  const std::pair<uint32_t, std::string> cases[] = {
      {1, "pellox-connect: Stopped\n"},         {2, "pellox-connect: StartPending\n"},
      {3, "pellox-connect: StopPending\n"},     {4, "pellox-connect: Running\n"},
      {5, "pellox-connect: ContinuePending\n"}, {6, "pellox-connect: PausePending\n"},
      {7, "pellox-connect: Paused\n"},
  };
  for (const auto& [state, printed] : cases) {
    define_record(host, state);
    const auto o = capture([] { return windows::status(); });
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.out, printed);
  }
  for (uint32_t state : {0u, 8u, 4096u}) {
    define_record(host, state);
    const auto o = capture([] { return windows::status(); });
    EXPECT_EQ(o.error, "query status: invalid service status value") << state;
    EXPECT_EQ(o.out, "");
  }
}

// Each call to knobs replaces the earlier settings, so one failure is active at a time.
TEST_F(Commands, StatusRefusals) {
  EXPECT_EQ(windows::status().error(), "pellox-connect: not installed");
  define_record(host, scm::kRunning);
  host.knobs(R"({"fail": {"QueryServiceStatusEx": 6}})");
  EXPECT_EQ(windows::status().error(), "query status: IO error in winapi call");
  // The record still exists here: status reports any failure to open the service as not installed.
  host.knobs(R"({"fail": {"OpenServiceW": 5}})");
  EXPECT_EQ(windows::status().error(), "pellox-connect: not installed");
  host.knobs(R"({"not_administrator": true})");
  EXPECT_TRUE(windows::status()) << "querying needs no administrator rights";
  host.env().unset("PELLOX_SERVICE_STANDIN");
  EXPECT_EQ(windows::status().error(),
            "the Windows service manager is not on this system: `service` install, uninstall and status run on Windows");
}

// Uninstalling an absent service is a success, with or without purge. Only the purge deletes
// files, and it takes the two product folders while leaving the Program Files folder above them.
TEST_F(Commands, UninstallOfWhatIsNotInstalled) {
  write_file(config(), "{}");
  auto o = capture([] { return windows::uninstall(false); });
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.out, "pellox-connect is not installed; kept " + host.data_folder().native() + " (use --purge to remove)\n");
  EXPECT_TRUE(fs::exists(config()));

  write_file(current(), "exe");
  o = capture([] { return windows::uninstall(true); });
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.out, "pellox-connect is not installed; removed config, state, and binaries\n");
  EXPECT_FALSE(fs::exists(host.data_folder()));
  EXPECT_FALSE(fs::exists(host.install_root()));
  EXPECT_TRUE(fs::exists(host.program_files()));
}

// The calls show that the service is deleted directly after the refused stop, with no status query
// between them. Without purge the config outlives the service.
TEST_F(Commands, UninstallOfAStoppedService) {
  define_record(host, scm::kStopped);
  write_file(config(), "{}");
  auto o = capture([] { return windows::uninstall(false); });
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.out, "removed service; kept " + host.data_folder().native() + " (use --purge to remove)\n");
  EXPECT_FALSE(host.service());
  EXPECT_TRUE(fs::exists(config()));
  // Stop was sent to a service that was not running; that is no failure.
  EXPECT_EQ(calls(host), (std::vector<std::string>{"OpenSCManagerW", "OpenServiceW", "ControlService!1062",
                                                   "DeleteService"}));
}

TEST_F(Commands, UninstallRefusals) {
  const auto with_state = [&] {
    define_record(host, scm::kStopped);
    write_file(config(), "{}");
  };
  with_state();
  host.knobs(R"({"fail": {"DeleteService": 5}})");
  // A purge deletes files only after the service is gone. In the other order a failed delete would
  // leave a registered service without its executable and config.
  EXPECT_EQ(windows::uninstall(true).error(), "delete service: IO error in winapi call");
  EXPECT_TRUE(fs::exists(config()));

  host.knobs(R"({"not_administrator": true})");
  // The message names the service, not the manager: the manager could still be opened, and the
  // missing rights showed only at the service itself.
  EXPECT_EQ(windows::uninstall(true).error(), "open service (run as Administrator?): IO error in winapi call");
  EXPECT_TRUE(fs::exists(config()));
  EXPECT_TRUE(host.service());

  host.knobs(R"({"fail": {"OpenSCManagerW": 5}})");
  EXPECT_EQ(windows::uninstall(false).error(), "open service manager (run as Administrator?): IO error in winapi call");

  // An empty or relative base folder would aim the purge at the working directory.
  host.knobs("{}");
  // The runs above left calls in the journal. It must start out absent for the check below to
  // speak for the two refused purges alone.
  fs::remove(host.standin() / "journal.jsonl");
  host.env().set("ProgramData", "");
  EXPECT_EQ(windows::uninstall(true).error(), "refusing to purge PelloxConnect: not an absolute path");
  // ProgramData is made valid again so that the next refusal can only come from the install root.
  host.env().set("ProgramData", host.program_data().native());
  host.env().set("ProgramFiles", "relative/base");
  EXPECT_EQ(windows::uninstall(true).error(), "refusing to purge relative/base/PelloxConnect: not an absolute path");
  // An empty journal proves that both folders are checked before the service manager is even
  // opened, so a refused purge leaves the service installed as well.
  EXPECT_TRUE(host.journal().empty()) << "nothing was touched";
  EXPECT_TRUE(fs::exists(config()));
}

// A data folder or install root that is a link: removing it would remove the link alone and leave
// the token, credential and DSNs behind it, so the purge is refused before anything is touched.
TEST_F(Commands, UninstallPurgeRefusesFoldersThatAreLinks) {
  define_record(host, scm::kStopped);
  const auto real = host.program_data() / "real-data";
  fs::create_directories(real);
  write_file(real / "state.json", "{\"credential\":\"c\"}");
  // The real folder has to go before a link can take its name.
  fs::remove_all(host.data_folder());
  fs::create_directory_symlink(real, host.data_folder());
  fs::remove(host.standin() / "journal.jsonl");
  EXPECT_EQ(windows::uninstall(true).error(),
            "refusing to purge " + host.data_folder().native() +
                ": it is a link; remove it and the folder it points to by hand");
  EXPECT_TRUE(host.journal().empty()) << "nothing was touched";
  EXPECT_TRUE(fs::exists(real / "state.json"));
  EXPECT_TRUE(host.service());

  // remove() on a link deletes the link and not its target. An ordinary folder then takes its
  // place, so the data folder passes and the check of the install root is reached.
  fs::remove(host.data_folder());
  fs::create_directories(host.data_folder());
  const auto real_install = host.program_data() / "real-install";
  fs::create_directories(real_install);
  fs::remove_all(host.install_root());
  // The link can be created only if the folder above it exists, and nothing in this test has made
  // it yet.
  fs::create_directories(host.install_root().parent_path());
  fs::create_directory_symlink(real_install, host.install_root());
  EXPECT_EQ(windows::uninstall(true).error(),
            "refusing to purge " + host.install_root().native() +
                ": it is a link; remove it and the folder it points to by hand");
  EXPECT_TRUE(host.service());
}

}  // namespace

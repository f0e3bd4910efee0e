// The service manager on Linux: a stand-in that keeps the manager's database in a folder (see
// service_standin.hpp). Every process that calls it (the operator's commands, the service
// process, the test tools) serialises on one lock file in that folder.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/host_facts.hpp"
#include "platform/platform.hpp"
#include "platform/service_manager.hpp"
#include "platform/service_standin.hpp"
#include "protocol/json.hpp"

// Runs service manager calls as short transactions on JSON files. Calls go through standin_call(),
// which takes the folder's lock, reads the knobs, runs the call's body and appends a journal line;
// a body that needs the database loads it, which first reconciles it with the processes that
// really run, and saves it whole. A started service is a real process: start() spawns it,
// run_dispatcher() in that process listens on a socket, control() sends to that socket, and
// set_status() writes the service's reports back. The lock must not be taken twice on one thread,
// so handlers run and handles close outside a call's body. Inside the service process, one
// Dispatcher under its own mutex shares the name and handler between threads.
extern char** environ;

namespace pellox_connect::platform {

namespace json = pellox_channel::protocol::json;

namespace {

using scm::Error;
using scm::Result;

// Error numbers of the manager (Windows values).
constexpr uint32_t kFileNotFound = 2;
constexpr uint32_t kInvalidHandle = 6;
constexpr uint32_t kInvalidData = 13;
constexpr uint32_t kInvalidName = 123;
constexpr uint32_t kBadExeFormat = 193;
constexpr uint32_t kFilenameTooLong = 206;
constexpr uint32_t kInvalidServiceControl = 1052;
constexpr uint32_t kRequestTimeout = 1053;
constexpr uint32_t kAlreadyRunning = 1056;
constexpr uint32_t kServiceDisabled = 1058;
constexpr uint32_t kCannotAcceptControl = 1061;
constexpr uint32_t kControllerConnect = 1063;
constexpr uint32_t kNoDatabase = 1065;
constexpr uint32_t kProcessAborted = 1067;
constexpr uint32_t kServiceExists = 1073;
constexpr uint32_t kNeverStarted = 1077;

constexpr uint32_t kDisabled = 4;  // start type

// Rights a caller without administrator rights is granted.
constexpr uint32_t kManagerUserRights = scm::kManagerConnect | 0x0004 /* enumerate */ | 0x0010 /* lock status */;
constexpr uint32_t kServiceUserRights = 0x0001 /* query config */ | scm::kServiceQueryStatus | 0x0008 /* dependents */ |
                                        scm::kServiceInterrogate | 0x0100 /* user-defined */ | 0x20000 /* read */;

Error api_error(uint32_t code) { return Error{code, std::string(scm::kApiErrorText)}; }
std::unexpected<Error> fail(uint32_t code) { return std::unexpected(api_error(code)); }

// ---------------------------------------------------------------------------------------------
// The folder's files

struct Recovery {
  uint32_t reset_secs = 0;
  std::vector<standin::RecoveryAction> actions;
};

// One service as stored in services.json. The status and pid belong together: a start sets
// StartPending with the new pid, and reaching Stopped puts pid and pid_start back to 0.
struct Record {
  scm::ServiceConfig config;  // the password itself is never kept
  bool password_set = false;
  std::optional<Recovery> recovery;
  bool failure_actions_flag = false;
  scm::ServiceStatus status;
  uint32_t pid = 0;
  uint64_t pid_start = 0;  // the process's start time, so a reused pid is not taken for it
  bool marked_for_delete = false;
  // The processes holding handles to the service (pid, start time), one entry per handle: a
  // service marked for deletion goes once it is Stopped and none is left.
  std::vector<std::pair<uint32_t, uint64_t>> holders;
};

using Db = std::vector<Record>;

// Switches read afresh from knobs.json at each call, so a test can change them while processes
// run. The map `fail` goes from a call's name, such as "StartServiceW", to the error number it
// must fail with.
struct Knobs {
  std::map<std::string, uint32_t, std::less<>> fail;
  bool not_administrator = false;
  bool ignore_stop = false;
  bool kill_on_stopped = false;
};

const json::Value* member(const json::Value& v, std::string_view key) { return v.find(key); }

// A missing member and one of another type are treated alike: both give the fallback, so a damaged
// field does not fail the whole read.
uint64_t u64_of(const json::Value* v, uint64_t fallback = 0) {
  if (v == nullptr) return fallback;
  if (auto* u = std::get_if<uint64_t>(&v->v)) return *u;
  return fallback;
}
// Clamps instead of cutting off high bits: 5000000000 in the file becomes 4294967295, where a
// plain cast would give 705032704.
uint32_t u32_of(const json::Value* v, uint32_t fallback = 0) {
  return static_cast<uint32_t>(std::min<uint64_t>(u64_of(v, fallback), UINT32_MAX));
}
bool bool_of(const json::Value* v) {
  auto* b = v ? std::get_if<bool>(&v->v) : nullptr;
  return b != nullptr && *b;
}
std::string string_of(const json::Value* v) {
  auto* s = v ? std::get_if<std::string>(&v->v) : nullptr;
  return s ? *s : std::string();
}

// A file that does not exist is not an error. It gives a default value, which the callers take as
// "not an object" and turn into no knobs or an empty database, so a fresh folder works without
// setup. Text that does not parse is an error.
std::expected<json::Value, std::string> read_json(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) {
    if (text.error().not_found()) return json::Value{};
    return std::unexpected(text.error().message);
  }
  auto doc = json::Document::parse(std::move(*text));
  if (!doc) return std::unexpected(doc.error());
  return json::Value::from(doc->root());
}

std::expected<Knobs, std::string> read_knobs(const std::filesystem::path& dir) {
  auto v = read_json(dir / "knobs.json");
  if (!v) return std::unexpected(v.error());
  Knobs k;
  if (v->kind() != json::Kind::Object) return k;
  if (auto* f = member(*v, "fail"); f && f->kind() == json::Kind::Object) {
    // A code that is not an unsigned number counts as 1, so {"StartServiceW": true} still makes
    // that call fail.
    for (const auto& [call, code] : std::get<json::Object>(f->v)) k.fail.emplace(call, u32_of(&code, 1));
  }
  k.not_administrator = bool_of(member(*v, "not_administrator"));
  k.ignore_stop = bool_of(member(*v, "ignore_stop"));
  k.kill_on_stopped = bool_of(member(*v, "kill_on_stopped"));
  return k;
}

// Reads leniently: a missing or mistyped field gets its default, and a file without a "services"
// object is an empty database. The field names must match those in encode_db(), or a value is lost
// at the next load and save.
std::expected<Db, std::string> read_db(const std::filesystem::path& dir) {
  auto v = read_json(dir / "services.json");
  if (!v) return std::unexpected(v.error());
  Db db;
  const json::Value* services = v->kind() == json::Kind::Object ? member(*v, "services") : nullptr;
  if (services == nullptr || services->kind() != json::Kind::Object) return db;
  for (const auto& [name, s] : std::get<json::Object>(services->v)) {
    Record r;
    r.config.name = name;
    r.config.display_name = string_of(member(s, "display_name"));
    r.config.service_type = u32_of(member(s, "service_type"), scm::kOwnProcess);
    r.config.start_type = u32_of(member(s, "start_type"), scm::kAutoStart);
    r.config.error_control = u32_of(member(s, "error_control"), scm::kErrorNormal);
    r.config.command_line = string_of(member(s, "command_line"));
    r.config.account = string_of(member(s, "account"));
    r.password_set = bool_of(member(s, "password_set"));
    if (auto* rec = member(s, "recovery"); rec && rec->kind() == json::Kind::Object) {
      Recovery recovery;
      recovery.reset_secs = u32_of(member(*rec, "reset_secs"));
      if (auto* actions = member(*rec, "actions"); actions && actions->kind() == json::Kind::Array) {
        for (const auto& a : std::get<json::Array>(actions->v)) {
          recovery.actions.push_back({string_of(member(a, "type")), u32_of(member(a, "delay_ms"))});
        }
      }
      r.recovery = std::move(recovery);
    }
    r.failure_actions_flag = bool_of(member(s, "failure_actions_on_non_crash_failures"));
    auto& st = r.status;
    // The type is stored once, under the configuration, and copied here; apply_config() keeps the
    // two equal in memory.
    st.service_type = r.config.service_type;
    st.current_state = u32_of(member(s, "state"), scm::kStopped);
    st.controls_accepted = u32_of(member(s, "controls_accepted"));
    st.win32_exit_code = u32_of(member(s, "win32_exit_code"));
    st.service_specific_exit_code = u32_of(member(s, "service_specific_exit_code"));
    st.check_point = u32_of(member(s, "check_point"));
    st.wait_hint = u32_of(member(s, "wait_hint"));
    r.pid = u32_of(member(s, "pid"));
    r.pid_start = u64_of(member(s, "pid_start"));
    r.marked_for_delete = bool_of(member(s, "marked_for_delete"));
    if (auto* holders = member(s, "handles"); holders && holders->kind() == json::Kind::Array) {
      for (const auto& h : std::get<json::Array>(holders->v)) {
        r.holders.emplace_back(u32_of(member(h, "pid")), u64_of(member(h, "start")));
      }
    }
    db.push_back(std::move(r));
  }
  return db;
}

// Writes the whole database, since save() replaces the file rather than patching it. A field added
// to Record has to be written here and read in read_db(), because every call starts again from the
// file.
std::string encode_db(const Db& db) {
  std::string out;
  json::Writer w(out, true);
  w.begin_object();
  w.key("services");
  w.begin_object();
  for (const auto& r : db) {
    w.key(r.config.name);
    w.begin_object();
    const auto num = [&](std::string_view k, uint64_t n) {
      w.key(k);
      w.u64(n);
    };
    const auto str = [&](std::string_view k, std::string_view s) {
      w.key(k);
      w.string(s);
    };
    const auto flag = [&](std::string_view k, bool b) {
      w.key(k);
      w.boolean(b);
    };
    str("display_name", r.config.display_name);
    num("service_type", r.config.service_type);
    num("start_type", r.config.start_type);
    num("error_control", r.config.error_control);
    str("command_line", r.config.command_line);
    str("account", r.config.account);
    flag("password_set", r.password_set);
    w.key("recovery");
    // Null keeps "never configured" apart from an object with an empty action list: read_db() sets
    // the optional only for an object.
    if (r.recovery) {
      w.begin_object();
      num("reset_secs", r.recovery->reset_secs);
      w.key("actions");
      w.begin_array();
      for (const auto& a : r.recovery->actions) {
        w.begin_object();
        str("type", a.type);
        num("delay_ms", a.delay_ms);
        w.end_object();
      }
      w.end_array();
      w.end_object();
    } else {
      w.null();
    }
    flag("failure_actions_on_non_crash_failures", r.failure_actions_flag);
    num("state", r.status.current_state);
    num("controls_accepted", r.status.controls_accepted);
    num("win32_exit_code", r.status.win32_exit_code);
    num("service_specific_exit_code", r.status.service_specific_exit_code);
    num("check_point", r.status.check_point);
    num("wait_hint", r.status.wait_hint);
    num("pid", r.pid);
    num("pid_start", r.pid_start);
    flag("marked_for_delete", r.marked_for_delete);
    w.key("handles");
    w.begin_array();
    for (const auto& [pid, start] : r.holders) {
      w.begin_object();
      num("pid", pid);
      num("start", start);
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  w.end_object();
  w.end_object();
  out += '\n';
  return out;
}

// Compares names byte for byte. The pointer goes into the vector, so it is good only until a
// record is added or erased; refresh() can erase, and must therefore come after the last use of
// it.
Record* find(Db& db, std::string_view name) {
  auto it = std::find_if(db.begin(), db.end(), [&](const Record& r) { return r.config.name == name; });
  return it == db.end() ? nullptr : &*it;
}

// The state letter and start time of a process, from /proc.
std::optional<std::pair<char, uint64_t>> proc_stat(uint32_t pid) {
  auto text = read_file(fmt::format("/proc/{}/stat", pid));
  if (!text) return std::nullopt;
  // The command name stands in parentheses and may itself hold blanks and parentheses, so the last
  // ')' is the one that ends it. For "41 (a) b) S 1 ..." the fields then start at "S".
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // After the command name: state, then fields 4..; the start time is field 22.
  std::vector<std::string_view> fields;
  std::string_view rest(*text);
  rest.remove_prefix(close + 1);
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find(' ');
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  // The list starts at field 3, the state, so field 22 is at index 22 - 3 = 19 and at least 20
  // entries are needed.
  if (fields.size() < 20 || fields[0].empty()) return std::nullopt;
  uint64_t start = 0;
  for (char c : fields[19]) start = start * 10 + static_cast<uint64_t>(c - '0');
  return std::make_pair(fields[0][0], start);
}

// A zombie counts as ended: launch() does not wait for its child, so a service that exited can
// stay in /proc as 'Z' while its parent lives. The start time must match too, or a new process
// that got the same pid would pass for the old one.
bool process_alive(uint32_t pid, uint64_t start) {
  auto st = proc_stat(pid);
  return st && st->first != 'Z' && st->first != 'X' && st->second == start;
}

// Gives the pair stored in Record::holders. Opening and closing a handle both build it here, so
// the entry written at the open is found again at the close.
std::pair<uint32_t, uint64_t> this_process() {
  const auto pid = static_cast<uint32_t>(::getpid());
  const auto st = proc_stat(pid);
  return {pid, st ? st->second : 0};
}

// Leaves the exit codes alone, because the caller knows why the service stopped and sets them
// itself.
void mark_stopped(Record& r) {
  r.status.current_state = scm::kStopped;
  r.status.controls_accepted = 0;
  r.status.check_point = 0;
  r.status.wait_hint = 0;
  r.pid = 0;
  r.pid_start = 0;
}

// What the manager learns on its own: a service process that ended without reporting Stopped
// failed, a process that ended holds no handles any more, and a Stopped service marked for
// deletion without handles goes.
bool refresh(Db& db) {
  // Returns whether anything changed, so that load() writes the file only when it has to.
  bool changed = false;
  for (auto& r : db) {
    const auto gone_holders = std::remove_if(r.holders.begin(), r.holders.end(),
                                             [](const auto& h) { return !process_alive(h.first, h.second); });
    if (gone_holders != r.holders.end()) {
      r.holders.erase(gone_holders, r.holders.end());
      changed = true;
    }
    // A record that is not Stopped but has pid 0 is left as it is, since there is no process to
    // ask about.
    if (r.status.current_state != scm::kStopped && r.pid != 0 && !process_alive(r.pid, r.pid_start)) {
      mark_stopped(r);
      // A service that died while Running thus shows up as Stopped with exit code 1067, in place
      // of the last code it reported.
      r.status.win32_exit_code = kProcessAborted;
      r.status.service_specific_exit_code = 0;
      changed = true;
    }
  }
  // Must follow the loop above, which can make a record ready to go. If the last holder of a
  // marked service crashed and the service died as well, the loop empties holders and sets
  // Stopped, and the record is erased in the same pass.
  const auto gone = std::remove_if(db.begin(), db.end(), [](const Record& r) {
    return r.marked_for_delete && r.status.current_state == scm::kStopped && r.holders.empty();
  });
  if (gone != db.end()) {
    db.erase(gone, db.end());
    changed = true;
  }
  return changed;
}

// An exclusive flock on the folder's lock file, held from construction to release() or
// destruction. Such a lock belongs to the opened file, not to the process, so a second DbLock
// shuts out other threads too, and one made by a thread that already holds the lock would wait
// forever. The kernel drops it when a process dies, so a crash leaves no stale lock.
class DbLock {
 public:
  explicit DbLock(const std::filesystem::path& dir)
      : fd_(::open((dir / "services.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) {
      // A signal can interrupt the wait; without the retry the call would go on without the lock.
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~DbLock() { release(); }
  DbLock(const DbLock&) = delete;
  DbLock& operator=(const DbLock&) = delete;
  bool held() const { return fd_ >= 0; }
  // May be called more than once: control() releases early, and the destructor then finds -1 and
  // does nothing. Closing the descriptor is what gives up the lock.
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// One call: the lock, the knobs, the database, and what goes into the journal line.
struct Call {
  // The members are initialised in this order, so the lock is taken while the Call is being built,
  // before the knobs or the database are read.
  std::filesystem::path dir;
  Knobs knobs;
  DbLock lock;
  // Extra values for the journal line, written only when the call succeeds; a failed call writes
  // its error and `detail` instead.
  json::Object results;
  std::string detail;  // why a call failed, when the code alone does not say

  // Loads the database and brings it up to date with the running processes. What refresh() found
  // is saved at once, so it is kept even when the call then fails, for example for lack of a
  // right.
  Result<Db> load() {
    auto db = read_db(dir);
    if (!db) {
      detail = "services.json: " + db.error();
      return fail(kInvalidData);
    }
    if (refresh(*db)) {
      if (auto saved = save(*db); !saved) return std::unexpected(saved.error());
    }
    return std::move(*db);
  }
  // Needs the lock to have been held since the matching load(); otherwise it would overwrite what
  // another process saved in between.
  Result<void> save(const Db& db) {
    if (auto r = replace_file(dir / "services.json", encode_db(db), Access::Shared); !r) {
      detail = r.error();
      return fail(kInvalidData);
    }
    return {};
  }
  void result(std::string key, json::Value v) { results.emplace_back(std::move(key), std::move(v)); }
};

void journal(const std::filesystem::path& dir, std::string_view call, const json::Object& args,
             const std::optional<uint32_t>& error, const Call* c) {
  // The line is put together in memory first so that it can go out in one write. Its keys are pid,
  // call and args, then either the error with an optional detail, or ok with the results.
  std::string line;
  json::Writer w(line);
  w.begin_object();
  w.key("pid");
  w.u64(static_cast<uint64_t>(::getpid()));
  w.key("call");
  w.string(call);
  w.key("args");
  w.value(json::Value{args});
  if (error) {
    w.key("error");
    w.u64(*error);
    if (c && !c->detail.empty()) {
      w.key("detail");
      w.string(c->detail);
    }
  } else {
    w.key("ok");
    w.boolean(true);
    if (c) {
      for (const auto& [k, v] : c->results) {
        w.key(k);
        w.value(v);
      }
    }
  }
  w.end_object();
  line += '\n';
  // One append of the whole line: lines from several processes never interleave.
  const int fd = ::open((dir / "journal.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // A journal that cannot be opened does not change the outcome of the call, which has already
  // been decided.
  if (fd < 0) return;
  [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

// Runs `body` as the call `name`: without a stand-in folder it fails as a missing manager; a
// knob may fail it first; either way the journal gets its line.
template <class T, class F>
Result<T> standin_call(std::string_view name, const json::Object& args, F&& body) {
  // Without a folder there is nowhere to write, so this failure leaves no journal line.
  auto dir = standin::folder();
  if (!dir) return fail(kNoDatabase);
  // Waits here until no other process or thread holds the folder. Unless the body releases it, the
  // lock lasts until this function returns, so the journal lines stand in the order in which the
  // calls ran.
  Call c{*dir, {}, DbLock(*dir), {}, {}};
  // A lambda called on the spot: each early return inside it ends up in `r` and so still reaches
  // the journal below.
  Result<T> r = [&]() -> Result<T> {
    if (!c.lock.held()) {
      c.detail = "cannot open services.lock";
      return fail(kNoDatabase);
    }
    auto knobs = read_knobs(c.dir);
    if (!knobs) {
      c.detail = "knobs.json: " + knobs.error();
      return fail(kInvalidData);
    }
    c.knobs = std::move(*knobs);
    // Checked before the body runs, so a call failed by a knob neither loads nor changes the
    // database.
    if (auto it = c.knobs.fail.find(name); it != c.knobs.fail.end()) {
      c.detail = "failed by knob";
      return fail(it->second);
    }
    return body(c);
  }();
  journal(c.dir, name, args, r ? std::nullopt : std::optional<uint32_t>(r.error().code), &c);
  return r;
}

json::Value num(uint64_t n) { return json::Value{n}; }
json::Value str(std::string_view s) { return json::Value{std::string(s)}; }

// The journal's view of a configuration. It says only whether a password was given; the text must
// not be added here, since the journal is a plain file created readable for others.
json::Object config_args(const scm::ServiceConfig& c) {
  return {{"name", str(c.name)},
          {"display_name", str(c.display_name)},
          {"service_type", num(c.service_type)},
          {"start_type", num(c.start_type)},
          {"error_control", num(c.error_control)},
          {"command_line", str(c.command_line)},
          {"account", str(c.account)},
          {"password_set", json::Value{c.password.has_value()}}};
}

// Text arguments reach the OS as NUL-terminated strings.
std::optional<Error> nul_check(const scm::ServiceConfig& c) {
  const std::pair<std::string_view, std::string_view> texts[] = {
      {"service name", c.name},   {"display name", c.display_name}, {"binary path", c.command_line},
      {"account name", c.account}, {"password", c.password ? std::string_view(*c.password) : std::string_view()}};
  for (const auto& [role, text] : texts) {
    // Searches the full length, because a std::string can hold a nul byte in its middle. The
    // message names the role and not the value, so a password does not get into it.
    if (text.find('\0') != std::string_view::npos) return Error{kInvalidName, fmt::format("{} contains a nul byte", role)};
  }
  return std::nullopt;
}

// Takes over a new configuration but keeps the record's own name, so a different name in `c`
// cannot rename a service; create() sets the name beforehand for this reason. The password is
// dropped and only its presence noted, so a configuration without one turns password_set off.
// Recovery settings, state and pid are untouched.
void apply_config(Record& r, const scm::ServiceConfig& c) {
  const std::string name = r.config.name;
  r.config = c;
  r.config.name = name;
  r.config.password.reset();
  r.password_set = c.password.has_value();
  r.status.service_type = c.service_type;
}

// Maps the errno values of a failed exec to the manager's codes: a missing program gives 2, one
// that may not be run gives access denied, and others, such as ENOEXEC for a file in no known
// format, give 193.
uint32_t spawn_error_code(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR: return kFileNotFound;
    case EACCES:
    case EPERM: return scm::errors::kAccessDenied;
    default: return kBadExeFormat;
  }
}

// Starts the service's command line as the manager would: a process of its own, detached from
// the caller's session, standard streams to the service's output file.
Result<std::pair<uint32_t, uint64_t>> launch(Call& c, const Record& r) {
  const auto argv = standin::split_command_line(r.config.command_line);
  // An empty command line still splits into one empty string, so the second test is the one that
  // catches it.
  if (argv.empty() || argv[0].empty()) return fail(kFileNotFound);
  std::vector<char*> cargv;
  // The pointers borrow from argv, which must stay alive and unchanged until posix_spawn has
  // returned. The cast only satisfies the C signature.
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  const std::string out = (c.dir / (r.config.name + ".out")).native();

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // The child carries out these actions in the order they are added. Descriptor 1 must be open
  // before it is copied to 2, and the output file is opened before the change to "/", so a
  // relative folder still resolves from the caller's directory. The program itself is looked up
  // after that change.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addchdir_np(&actions, "/");
  // Closes what the child would inherit from the caller beyond the three standard streams, such as
  // open files or sockets without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals survive an exec. Emptying the mask and resetting the handling
  // gives the service the same start whatever the caller had set, so that a SIGTERM, for instance,
  // works as usual.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, cargv[0], &actions, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself and need not set errno.
  if (rc != 0) {
    c.detail = fmt::format("exec {}: {}", argv[0], os_error_text(rc));
    return fail(spawn_error_code(rc));
  }
  // The start time is read right after the spawn and stored beside the pid; process_alive() later
  // compares the two.
  const auto st = proc_stat(static_cast<uint32_t>(pid));
  return std::make_pair(static_cast<uint32_t>(pid), st ? st->second : 0);
}

// Both ends derive the path here, run_dispatcher() to bind it and deliver_control() to connect, so
// they must agree on the folder and the service name.
std::filesystem::path control_socket(const std::filesystem::path& dir, std::string_view service) {
  return dir / (std::string(service) + ".ctl");
}

bool socket_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // The path has to leave room for the closing nul: sun_path holds 108 bytes on Linux, so 107 is
  // the longest that fits. The memset above supplies the nul.
  if (path.native().size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  return true;
}

// Sends or receives exactly n bytes, going on after short transfers and interrupted calls. It
// gives false on an error, on a timeout and when the peer closes early. MSG_NOSIGNAL turns a
// closed peer into an error return instead of a SIGPIPE that could end the process.
bool io_all(int fd, void* buf, std::size_t n, bool write) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t k = write ? ::send(fd, p, n, MSG_NOSIGNAL) : ::recv(fd, p, n, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

// The limit holds for each single send or receive, not for a whole exchange.
void set_timeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Hands one control to the service's dispatcher and returns its handler's answer.
Result<uint32_t> deliver_control(const std::filesystem::path& socket_path, uint32_t control) {
  // The exchange is two 32-bit numbers out, the control and an event type of 0, and one 32-bit
  // answer back, in host byte order since both ends are on one machine. serve_control() is the
  // other end and must keep the same layout.
  sockaddr_un addr;
  if (!socket_address(socket_path, addr)) return fail(kFilenameTooLong);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(scm::errors::kServiceNotActive);
  set_timeout(fd, 10);
  // This result stands when nobody accepts the connection. Once connected, a failed or overdue
  // exchange gives 1053 instead, so callers can tell a missing dispatcher from a silent one.
  Result<uint32_t> r = fail(scm::errors::kServiceNotActive);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    uint32_t request[2] = {control, 0};
    uint32_t answer = 0;
    if (io_all(fd, request, sizeof request, true) && io_all(fd, &answer, sizeof answer, false)) {
      r = answer;
    } else {
      r = fail(kRequestTimeout);
    }
  }
  ::close(fd);
  return r;
}

// The dispatcher of this process, when one runs.
struct Dispatcher {
  // Guards the fields below. The dispatcher thread, the service's own thread and the handler can
  // all reach them.
  std::mutex mu;
  bool active = false;
  std::string name;
  scm::ControlHandler handler = nullptr;
  void* context = nullptr;
};

Dispatcher& dispatcher() {
  static Dispatcher d;
  return d;
}

// A process runs at most one service here, so one fixed value serves as its status handle, and
// set_status() accepts no other.
constexpr uintptr_t kStatusHandle = 1;

void serve_control(int fd) {
  // Controls are served one after another, so a client that connects and sends nothing must not
  // hold up the dispatcher for long.
  set_timeout(fd, 5);
  uint32_t request[2];
  if (!io_all(fd, request, sizeof request, false)) return;
  scm::ControlHandler handler;
  void* context;
  {
    auto& d = dispatcher();
    // The handler is copied out under the mutex but called without it. A handler usually reports a
    // status, and set_status() locks the same mutex, which is not recursive.
    std::lock_guard lock(d.mu);
    handler = d.handler;
    context = d.context;
  }
  // A control that arrives before the service has registered a handler is answered with 1061;
  // control() hands any nonzero answer to its caller as the error.
  uint32_t answer = handler ? handler(request[0], request[1], nullptr, context) : kCannotAcceptControl;
  io_all(fd, &answer, sizeof answer, true);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Stand-in extras

namespace standin {

// A variable that is set but empty counts as unset. The environment is read again at each call, so
// nothing is cached between calls.
std::optional<std::filesystem::path> folder() {
  auto v = env_var(kFolderVariable);
  if (!v || v->empty()) return std::nullopt;
  return std::filesystem::path(*v);
}

// Splits by the Windows rules for a command line, where the program name has simpler quoting than
// the arguments. For "/opt/a b/x" run "c d" the result is /opt/a b/x, run and c d. The first entry
// is always present, empty for an empty line.
std::vector<std::string> split_command_line(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  // The program: up to the next quote when it starts with one, else up to a blank; nothing
  // escapes.
  if (!line.empty() && line[0] == '"') {
    const auto close = line.find('"', 1);
    // For "ab" c with its quotes, the closing quote is at 3: the program is the 2 characters from
    // 1, and the scan goes on at 4. Without a closing quote the whole rest is the program.
    out.emplace_back(line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    i = close == std::string_view::npos ? line.size() : close + 1;
  } else {
    // Without a blank, find_first_of gives npos, the largest value, so the minimum is the length
    // of the line.
    i = std::min(line.find_first_of(" \t"), line.size());
    out.emplace_back(line.substr(0, i));
  }
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    // An argument has begun once a non-blank is seen, so "" yields an empty argument rather than
    // none.
    std::string arg;
    bool quoted = false;
    for (; i < line.size(); ++i) {
      const char c = line[i];
      if (c == '\\') {
        std::size_t n = 0;
        while (i < line.size() && line[i] == '\\') {
          ++n;
          ++i;
        }
        // Backslashes are special only before a quote, where each pair gives one. Three and a
        // quote give one backslash and a literal quote; two and a quote give one backslash, and
        // the quote then opens or closes quoting. In a\b the backslash stays as it is.
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            // Here i is on the literal quote, so the loop's step skips it; in the other cases i
            // first goes back by one.
            continue;
          }
        } else {
          arg.append(n, '\\');
        }
        --i;  // the loop's step lands on the character after the backslashes
        continue;
      }
      if (c == '"') {
        // Inside quotes a doubled quote stands for one quote, and quoting goes on: "a""b" gives
        // a"b.
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          ++i;
        } else {
          quoted = !quoted;
        }
        continue;
      }
      if (!quoted && (c == ' ' || c == '\t')) break;
      arg += c;
    }
    out.push_back(std::move(arg));
  }
  return out;
}

scm::Result<void> set_recovery_actions(std::string_view service, uint32_t reset_secs,
                                       const std::vector<RecoveryAction>& actions) {
  json::Array listed;
  for (const auto& a : actions) listed.push_back(json::Value{json::Object{{"type", str(a.type)}, {"delay_ms", num(a.delay_ms)}}});
  const json::Object args{{"name", str(service)},
                          {"info", str("failure_actions")},
                          {"reset_secs", num(reset_secs)},
                          {"actions", json::Value{std::move(listed)}}};
  // Shares its call name with set_failure_actions_flag(), so a `fail` knob for it hits both; the
  // "info" argument tells the two apart in the journal.
  return standin_call<void>("ChangeServiceConfig2W", args, [&](Call& c) -> Result<void> {
    // This function takes no service handle whose rights could be checked, so the knob alone
    // decides on access.
    if (c.knobs.not_administrator) return fail(scm::errors::kAccessDenied);
    auto db = c.load();
    if (!db) return std::unexpected(db.error());
    Record* r = find(*db, service);
    if (!r) return fail(scm::errors::kServiceDoesNotExist);
    if (r->marked_for_delete) return fail(scm::errors::kServiceMarkedForDelete);
    // Replaces the earlier recovery settings as a whole; an empty list is stored as configured
    // with no actions.
    r->recovery = Recovery{reset_secs, actions};
    return c.save(*db);
  });
}

}  // namespace standin

bool is_administrator() {
  if (standin::folder()) {
    auto knobs = read_knobs(*standin::folder());
    return !knobs || !knobs->not_administrator;
  }
  return ::geteuid() == 0;
}

FileResult<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(OsError{ec.value(), os_error_text(ec.value())});
  return p;
}

// ---------------------------------------------------------------------------------------------
// Handles

namespace scm {

// Holds the rights asked for at open(). Later calls check these and not the caller, as a real
// handle does.
struct Manager::Impl {
  uint32_t access = 0;
};

// Refers to the service by name, because each call loads the database anew and a pointer to a
// Record would not outlive the call that made it.
struct Service::Impl {
  std::string name;
  uint32_t access = 0;
};

namespace {

// Only leaves a journal line, as a manager handle is not recorded in the database. The result is
// dropped because destructors and assignments have no way to report it.
void close_handle(const json::Object& args) {
  (void)standin_call<void>("CloseServiceHandle", args, [](Call&) -> Result<void> { return {}; });
}

// Takes this handle's entry out of the database. A process with two handles to one service has two
// equal entries, and just one of them is erased, so the other handle still counts.
void close_service_handle(const std::string& name) {
  (void)standin_call<void>("CloseServiceHandle", {{"handle", str("service")}, {"name", str(name)}},
                           [&](Call& c) -> Result<void> {
    auto db = c.load();
    if (!db) return std::unexpected(db.error());
    // The record can already be gone, for instance if the folder was emptied; closing then changes
    // nothing.
    if (Record* r = find(*db, name)) {
      const auto me = this_process();
      auto it = std::find(r->holders.begin(), r->holders.end(), me);
      if (it != r->holders.end()) r->holders.erase(it);
      // load() refreshed before this entry was removed, so a second pass is needed: closing the
      // last handle of a Stopped service marked for deletion is what removes it.
      refresh(*db);
    }
    return c.save(*db);
  });
}

}  // namespace

Manager::Manager(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Leaves the source without an Impl, so its destructor closes nothing. open() depends on this: the
// temporary it moves from dies inside the call, where a close would wait for the lock the call
// itself holds.
Manager::Manager(Manager&&) noexcept = default;
Manager& Manager::operator=(Manager&& o) noexcept {
  if (this != &o) {
    // The handle held so far is closed before the new one replaces it. The self-assignment check
    // keeps an object from closing its own handle.
    if (impl_) close_handle({{"handle", str("manager")}});
    impl_ = std::move(o.impl_);
  }
  return *this;
}
Manager::~Manager() {
  if (impl_) close_handle({{"handle", str("manager")}});
}

Service::Service(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// As with Manager, the moved-from object must be empty: a close from inside create() or
// open_service() would deadlock and would also drop the holder entry just saved.
Service::Service(Service&&) noexcept = default;
Service& Service::operator=(Service&& o) noexcept {
  if (this != &o) {
    if (impl_) close_service_handle(impl_->name);
    impl_ = std::move(o.impl_);
  }
  return *this;
}
Service::~Service() {
  if (impl_) close_service_handle(impl_->name);
}

bool manager_present() { return standin::folder().has_value(); }

Result<Manager> Manager::open(uint32_t access) {
  return standin_call<Manager>("OpenSCManagerW", {{"access", num(access)}}, [&](Call& c) -> Result<Manager> {
    // Refuses a request with even one bit outside the user rights: 0x0014 passes, while 0x0034
    // fails because of 0x0020.
    if (c.knobs.not_administrator && (access & ~kManagerUserRights) != 0) return fail(errors::kAccessDenied);
    return Manager(std::make_unique<Impl>(Impl{access}));
  });
}

Result<Service> Manager::create(const ServiceConfig& config, uint32_t access) const {
  auto args = config_args(config);
  args.emplace_back("access", num(access));
  return standin_call<Service>("CreateServiceW", args, [&](Call& c) -> Result<Service> {
    if (auto bad = nul_check(config)) return std::unexpected(*bad);
    if ((impl_->access & kManagerCreateService) == 0) return fail(errors::kAccessDenied);
    auto db = c.load();
    if (!db) return std::unexpected(db.error());
    if (Record* existing = find(*db, config.name)) {
      // A service marked for deletion keeps its name taken until it is Stopped and its last handle
      // is closed, so creating it again before that fails with an error of its own.
      return fail(existing->marked_for_delete ? errors::kServiceMarkedForDelete : kServiceExists);
    }
    Record r;
    r.config.name = config.name;
    apply_config(r, config);
    // The exit code of a service that has not yet run; start() clears it to 0.
    r.status.win32_exit_code = kNeverStarted;
    // The new handle is entered before the save, so there is no moment at which another process
    // could see the service without its holder.
    r.holders.push_back(this_process());
    db->push_back(std::move(r));
    if (auto saved = c.save(*db); !saved) return std::unexpected(saved.error());
    return Service(std::make_unique<Service::Impl>(Service::Impl{config.name, access}));
  });
}

Result<Service> Manager::open_service(std::string_view name, uint32_t access) const {
  return standin_call<Service>("OpenServiceW", {{"name", str(name)}, {"access", num(access)}},
                               [&](Call& c) -> Result<Service> {
    if (name.find('\0') != std::string_view::npos) return std::unexpected(Error{kInvalidName, "service name contains a nul byte"});
    if ((impl_->access & kManagerConnect) == 0) return fail(errors::kAccessDenied);
    auto db = c.load();
    if (!db) return std::unexpected(db.error());
    Record* r = find(*db, name);
    // Existence is checked before the rights, so a caller without them still learns that a service
    // is missing. A service marked for deletion can be opened.
    if (!r) return fail(errors::kServiceDoesNotExist);
    if (c.knobs.not_administrator && (access & ~kServiceUserRights) != 0) return fail(errors::kAccessDenied);
    // One entry for each open, even when this process already holds the service, to match the
    // single entry that close_service_handle() erases.
    r->holders.push_back(this_process());
    if (auto saved = c.save(*db); !saved) return std::unexpected(saved.error());
    return Service(std::make_unique<Service::Impl>(Service::Impl{std::string(name), access}));
  });
}

namespace {

// The service a handle names, checked for the right the call needs.
Result<Record*> target(Call& c, Db& db, const Service::Impl& h, uint32_t right) {
  // Every bit in `right` must have been asked for when the handle was opened; what the user could
  // have obtained does not matter here.
  if ((h.access & right) != right) return fail(errors::kAccessDenied);
  Record* r = find(db, h.name);
  if (!r) return fail(errors::kServiceDoesNotExist);
  (void)c;
  return r;
}

}  // namespace

Result<void> Service::change_config(const ServiceConfig& config) const {
  return standin_call<void>("ChangeServiceConfigW", config_args(config), [&](Call& c) -> Result<void> {
    if (auto bad = nul_check(config)) return std::unexpected(*bad);
    auto db = c.load();
    if (!db) return std::unexpected(db.error());
    auto r = target(c, *db, *impl_, kServiceChangeConfig);
    if (!r) return std::unexpected(r.error());
    if ((*r)->marked_for_delete) return fail(errors::kServiceMarkedForDelete);
    // A running process is not touched: a new command line takes effect at the next start().
    apply_config(**r, config);
    return c.save(*db);
  });
}

Result<void> Service::set_failure_actions_flag(bool on_non_crash_failures) const {
  const json::Object args{{"name", str(impl_->name)},
                          {"info", str("failure_actions_flag")},
                          {"failure_actions_on_non_crash_failures", json::Value{on_non_crash_failures}}};
  return standin_call<void>("ChangeServiceConfig2W", args, [&](Call& c) -> Result<void> {
    auto db = c.load();
    if (!db) return std::unexpected(db.error());
    auto r = target(c, *db, *impl_, kServiceChangeConfig);
    if (!r) return std::unexpected(r.error());
    if ((*r)->marked_for_delete) return fail(errors::kServiceMarkedForDelete);
    (*r)->failure_actions_flag = on_non_crash_failures;
    return c.save(*db);
  });
}

// Spawns the process and returns with the service in StartPending; it does not wait for Running.
// Callers have to poll query_status() to see how the start ends.
Result<void> Service::start() const {
  return standin_call<void>("StartServiceW", {{"name", str(impl_->name)}}, [&](Call& c) -> Result<void> {
    auto db = c.load();
    if (!db) return std::unexpected(db.error());
    auto r = target(c, *db, *impl_, kServiceStart);
    if (!r) return std::unexpected(r.error());
    Record& rec = **r;
    if (rec.marked_for_delete) return fail(errors::kServiceMarkedForDelete);
    if (rec.config.start_type == kDisabled) return fail(kServiceDisabled);
    if (rec.status.current_state != kStopped) return fail(kAlreadyRunning);
    // The lock is held from here until the pid is saved. The new process's run_dispatcher() needs
    // the same lock, so however fast it starts, it finds StartPending and its own pid in the
    // database.
    auto launched = launch(c, rec);
    if (!launched) return std::unexpected(launched.error());
    // Replaces the whole status, so exit codes and accepted controls of an earlier run do not show
    // through.
    rec.status = ServiceStatus{rec.config.service_type, kStartPending, 0, 0, 0, 0, 0};
    rec.pid = launched->first;
    rec.pid_start = launched->second;
    c.result("service_pid", num(rec.pid));
    return c.save(*db);
  });
}

Result<ServiceStatus> Service::control(uint32_t control) const {
  return standin_call<ServiceStatus>("ControlService", {{"name", str(impl_->name)}, {"control", num(control)}},
                                     [&](Call& c) -> Result<ServiceStatus> {
    // Each kind of control needs its own right: stop and the two shutdown controls the stop right,
    // interrogate its own, and anything else pause/continue.
    const bool stopping = control == kControlStop || control == kControlShutdown || control == kControlPreshutdown;
    const uint32_t right = stopping ? kServiceStop
                           : control == kControlInterrogate ? kServiceInterrogate
                                                            : kServicePauseContinue;
    auto db = c.load();
    if (!db) return std::unexpected(db.error());
    auto r = target(c, *db, *impl_, right);
    if (!r) return std::unexpected(r.error());
    // A copy, because the lock is given up below and other processes may change the record while
    // the handler runs.
    const Record rec = **r;
    if (rec.status.current_state == kStopped) return fail(errors::kServiceNotActive);
    // In a pending state the control is refused without trying the socket; a service that is still
    // starting may not be listening yet.
    if (rec.status.current_state == kStartPending || rec.status.current_state == kStopPending) {
      return fail(kCannotAcceptControl);
    }
    if (control == kControlStop && (rec.status.controls_accepted & kAcceptStop) == 0) return fail(kInvalidServiceControl);
    if (control == kControlShutdown && (rec.status.controls_accepted & kAcceptShutdown) == 0) {
      return fail(kInvalidServiceControl);
    }
    // Reports success with the unchanged status but delivers nothing, so a test can see how a
    // caller copes with a service that never stops.
    if (control == kControlStop && c.knobs.ignore_stop) {
      c.result("delivered", json::Value{false});
      return rec.status;
    }
    // The service's handler runs while this call waits: the lock is not held over it.
    c.lock.release();
    // Waits for the handler to return, up to the 10 second limit of the socket. The handler may
    // call set_status() meanwhile, which needs the lock just released.
    auto answer = deliver_control(control_socket(c.dir, rec.config.name), control);
    if (!answer) return std::unexpected(answer.error());
    c.result("answer", num(*answer));
    // The handler's own refusal becomes this call's error.
    if (*answer != 0) return fail(*answer);
    // Read again so that the caller sees what the handler reported, such as StopPending. If the
    // file cannot be read or the service is gone by now, the status from before the control is
    // returned.
    auto now = read_db(c.dir);
    if (now) {
      if (Record* fresh = find(*now, rec.config.name)) return fresh->status;
    }
    return rec.status;
  });
}

Result<ServiceStatusProcess> Service::query_status() const {
  return standin_call<ServiceStatusProcess>("QueryServiceStatusEx", {{"name", str(impl_->name)}},
                                            [&](Call& c) -> Result<ServiceStatusProcess> {
    // load() also notices a process that has died, so polling this call is enough to see a crash
    // as Stopped with 1067.
    auto db = c.load();
    if (!db) return std::unexpected(db.error());
    auto r = target(c, *db, *impl_, kServiceQueryStatus);
    if (!r) return std::unexpected(r.error());
    c.result("state", num((*r)->status.current_state));
    c.result("service_pid", num((*r)->pid));
    return ServiceStatusProcess{(*r)->status, (*r)->pid};
  });
}

Result<void> Service::remove() const {
  return standin_call<void>("DeleteService", {{"name", str(impl_->name)}}, [&](Call& c) -> Result<void> {
    auto db = c.load();
    if (!db) return std::unexpected(db.error());
    auto r = target(c, *db, *impl_, kServiceDelete);
    if (!r) return std::unexpected(r.error());
    if ((*r)->marked_for_delete) return fail(errors::kServiceMarkedForDelete);
    (*r)->marked_for_delete = true;
    // The handle used for this call is normally still among the holders, so the record stays,
    // marked, until that handle closes. A running service stays as well and is not stopped from
    // here.
    refresh(*db);
    return c.save(*db);
  });
}

// ---------------------------------------------------------------------------------------------
// Dispatcher

Result<void> run_dispatcher(std::string_view name, ServiceMain main) {
  // Identifies the socket file this run creates, by inode and device, for the clean-up at the end.
  struct stat bound {};
  // Only the connecting is a manager call. It ends, and frees the lock, before the service's main
  // runs; otherwise set_status() could not get the lock while the service lives.
  auto listening = standin_call<int>("StartServiceCtrlDispatcherW", {{"name", str(name)}}, [&](Call& c) -> Result<int> {
    auto db = c.load();
    if (!db) return std::unexpected(db.error());
    Record* r = find(*db, name);
    // Only the process that a start launched, before it has reported anything, connects.
    if (!r || r->status.current_state != kStartPending || r->pid != static_cast<uint32_t>(::getpid())) {
      return fail(kControllerConnect);
    }
    const auto path = control_socket(c.dir, name);
    sockaddr_un addr;
    if (!socket_address(path, addr)) return fail(kFilenameTooLong);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(kControllerConnect);
    ::unlink(path.c_str());
    // The mode is narrowed before listen(), so nobody can connect while the socket file still has
    // its default permissions. A file left over from an earlier run was unlinked above, because
    // bind() fails on an existing path.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
        ::listen(fd, 8) != 0 || ::stat(path.c_str(), &bound) != 0) {
      c.detail = fmt::format("control socket {}: {}", path_text(path), os_error_text(errno));
      ::close(fd);
      return fail(kControllerConnect);
    }
    return fd;
  });
  if (!listening) return std::unexpected(listening.error());
  const int lfd = *listening;
  // The service thread uses this copy by reference; it stays valid because the thread is joined
  // before the function returns.
  const std::string service(name);
  {
    auto& d = dispatcher();
    std::lock_guard lock(d.mu);
    // Must be set before the thread starts: register_control_handler() and set_status(), called
    // from main, fail while no dispatcher is active.
    d.active = true;
    d.name = service;
  }
  // Lets the service thread wake the poll below when main returns, as the loop otherwise waits
  // without a time limit.
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  // The service's main gets a thread of its own, because this one has to answer controls while
  // main runs.
  std::thread service_thread([&] {
    main({service});
    // An eventfd takes writes of exactly 8 bytes and becomes readable once its counter is above 0.
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
  });
  for (;;) {
    pollfd fds[2] = {{lfd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Looked at before the socket, so once main has returned no further control is passed to its
    // handler.
    if (fds[1].revents != 0) break;
    if (fds[0].revents & POLLIN) {
      const int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (cfd >= 0) {
        serve_control(cfd);
        ::close(cfd);
      }
    }
  }
  // Main has finished before the handler and context are cleared and before the captured variables
  // go out of scope.
  service_thread.join();
  {
    auto& d = dispatcher();
    std::lock_guard lock(d.mu);
    d.active = false;
    d.handler = nullptr;
    d.context = nullptr;
  }
  // The next start of the service may already have bound a socket of its own at this path.
  if (auto dir = standin::folder()) {
    // run_dispatcher() binds under the same lock, so no new socket can appear at the path between
    // the check and the unlink.
    DbLock lock(*dir);
    const auto path = control_socket(*dir, service);
    struct stat there {};
    // Removes the path only if it still names the socket this run bound; deleting a newer one
    // would leave a freshly started service out of reach.
    if (::stat(path.c_str(), &there) == 0 && there.st_ino == bound.st_ino && there.st_dev == bound.st_dev) {
      ::unlink(path.c_str());
    }
  }
  ::close(lfd);
  ::close(wake);
  return {};
}

Result<StatusHandle> register_control_handler(std::string_view name, ControlHandler handler, void* context) {
  return standin_call<StatusHandle>("RegisterServiceCtrlHandlerExW", {{"name", str(name)}},
                                    [&](Call&) -> Result<StatusHandle> {
    // The order here is folder lock first, then this mutex. Code that holds the mutex must
    // therefore not wait for the folder lock, or two threads could block each other.
    auto& d = dispatcher();
    std::lock_guard lock(d.mu);
    // Works only while run_dispatcher() is active in this process and for the name it was given. A
    // second registration replaces the first.
    if (!d.active || d.name != name) return fail(errors::kServiceDoesNotExist);
    d.handler = handler;
    d.context = context;
    return StatusHandle(kStatusHandle);
  });
}

Result<void> set_status(const StatusHandle& handle, const ServiceStatus& status) {
  // Copied under the mutex, which is released before standin_call() takes the folder lock. The
  // name stays empty when no dispatcher runs, and the body then fails with 6.
  std::string name;
  {
    auto& d = dispatcher();
    std::lock_guard lock(d.mu);
    if (d.active) name = d.name;
  }
  const json::Object args{{"name", str(name)},
                          {"state", num(status.current_state)},
                          {"controls_accepted", num(status.controls_accepted)},
                          {"win32_exit_code", num(status.win32_exit_code)},
                          {"service_specific_exit_code", num(status.service_specific_exit_code)},
                          {"check_point", num(status.check_point)},
                          {"wait_hint", num(status.wait_hint)}};
  bool end_now = false;
  auto r = standin_call<void>("SetServiceStatus", args, [&](Call& c) -> Result<void> {
    if (handle.raw() != kStatusHandle || name.empty()) return fail(kInvalidHandle);
    auto db = c.load();
    if (!db) return std::unexpected(db.error());
    Record* rec = find(*db, name);
    // A process can report only for the run it was started for. After it has reported Stopped the
    // stored pid is 0, so any further report from it fails with 6.
    if (!rec || rec->pid != static_cast<uint32_t>(::getpid())) return fail(kInvalidHandle);
    // The report replaces the whole stored status, so the service has to fill in every field each
    // time.
    rec->status = status;
    if (status.current_state == kStopped) {
      rec->pid = 0;
      rec->pid_start = 0;
      // Stopping can be the last thing a marked service waited for, in which case its record is
      // erased here. `rec` must not be used after this.
      refresh(*db);
      // Only noted here: the process ends after the call has returned, when the Stopped state is
      // saved and the journal line written. If the save fails, it is not killed.
      end_now = c.knobs.kill_on_stopped;
    }
    return c.save(*db);
  });
  // The manager may end a stopped service's process at any moment; this knob makes it do so.
  if (r && end_now) ::kill(::getpid(), SIGKILL);
  return r;
}

}  // namespace scm

}  // namespace pellox_connect::platform

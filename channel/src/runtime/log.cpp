/*
 * Turns log events into single text lines and writes them to standard output or a file through one
 * process-wide spdlog logger. A filter parsed from text is handed to install, which stores it
 * beside the logger and publishes its highest level in an atomic. emit tests that atomic first,
 * then takes the lock for the exact per-target decision, and builds and writes the line after
 * letting the lock go. Until an install succeeds, events go nowhere except to a live Capture,
 * which records them ahead of the filter.
 */
#include "runtime/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>

#include <filesystem>
#include <string_view>
#endif

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace pellox_channel::log {
namespace {

// Below Level::Error, which is 0, so a test of the form "level <= kOff" fails for all four levels.
constexpr int kOff = -1;
constexpr int kTrace = 4;  // above Debug: every event

// One write per line, straight to the descriptor: a line is never split between writers, and
// nothing waits in a stdio buffer when the process ends with _exit.
class FdSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // `owned` says whether the descriptor goes with the sink: true for a log file, false for
  // standard output, which must stay open for the rest of the process.
  FdSink(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdSink() override {
    if (owned_) ::close(fd_);
  }

 protected:
  // base_sink calls this with its mutex held, so the rest of a line after a short write still goes
  // out before another thread's line begins.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    const char* p = buf.data();
    std::size_t left = buf.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a log that cannot be written is dropped, never fatal
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  void flush_() override {}

 private:
  int fd_;
  bool owned_;
};

// `mu` guards all the other fields. `installed` goes from false to true once and is never reset,
// which is what makes a second install fail.
struct Sink {
  std::mutex mu;
  std::shared_ptr<spdlog::logger> logger;
  bool colour = false;
  bool installed = false;
  Filter filter = Filter::info();
  std::vector<Captured>* capture = nullptr;
};

// Built on first use, so an event emitted while other static objects are still being constructed
// finds it ready.
Sink& sink() {
  static Sink s;
  return s;
}

// Fast path: events above every directive's level are dropped without taking the lock.
std::atomic<int> g_max_level{kOff};
// Opens emit's fast path while a Capture lives; without it, g_max_level at kOff would drop the
// events of a test that installs no logger.
std::atomic<bool> g_capturing{false};

std::string_view level_name(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
  }
  return "INFO";
}

std::string_view level_colour(Level l) {
  switch (l) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
  }
  return "";
}

// "off" is a valid answer (-1) and differs from nullopt, which means the word is no level. The
// cast to unsigned char is needed because tolower is undefined for negative values.
std::optional<int> parse_level(std::string_view s) {
  std::string l(s);
  for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (l == "off") return kOff;
  if (l == "error") return static_cast<int>(Level::Error);
  if (l == "warn") return static_cast<int>(Level::Warn);
  if (l == "info") return static_cast<int>(Level::Info);
  if (l == "debug") return static_cast<int>(Level::Debug);
  if (l == "trace") return kTrace;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// `target` covers `event` when equal or when `event` continues with "::".
bool covers(std::string_view target, std::string_view event) {
  // "net" covers "net" and "net::tcp" but not "network", since the remaining "work" does not start
  // with "::".
  if (!event.starts_with(target)) return false;
  return event.size() == target.size() || event.substr(target.size()).starts_with("::");
}

// On failure the first logger and filter stay untouched, and the new logger is released on return,
// which closes the descriptor of a file sink just opened.
std::expected<void, std::string> install(std::shared_ptr<spdlog::sinks::sink> out, bool colour, const Filter& filter) {
  auto logger = std::make_shared<spdlog::logger>("pellox", std::move(out));
  // Lines end in "\n" everywhere (spdlog's default on Windows is "\r\n").
  logger->set_formatter(
      std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %v", spdlog::pattern_time_type::utc, "\n"));
  // spdlog's own threshold lets everything through, so that emit's filter alone decides.
  logger->set_level(spdlog::level::trace);
  auto& s = sink();
  std::lock_guard lk(s.mu);
  if (s.installed)
    return std::unexpected(
        std::string("Unable to install global subscriber: a global default trace dispatcher has already been set"));
  s.installed = true;
  s.logger = std::move(logger);
  s.colour = colour;
  s.filter = filter;
  // Finds the highest level that could pass for some target. "warn,net=debug" gives 3 (Debug),
  // "off" leaves kOff, and "trace" also gives 3 because no event is above Debug.
  int max = kOff;
  for (int l = static_cast<int>(Level::Error); l <= static_cast<int>(Level::Debug); ++l)
    if (filter.any_enabled(static_cast<Level>(l))) max = l;
  g_max_level = max;
  return {};
}

void append_escaped(std::string& out, std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      // An escape byte comes out as the four characters \x1b, so quoted text cannot start a
      // terminal sequence.
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      // C1 controls (U+0080..U+009F): some terminals take U+009B as a CSI.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Filter

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  // Tells text with no directive, such as "" or " , ", from a real "off"; both would otherwise end
  // with default level -1.
  bool any = false;
  while (true) {
    const auto comma = text.find(',');
    std::string_view item = trim(text.substr(0, comma));
    if (!item.empty()) {
      any = true;
      Directive d;
      // The last "=" is the separator, so one inside a span selector's brackets stays with the
      // selector when a level follows.
      const auto eq = item.rfind('=');
      std::string_view selector = eq == std::string_view::npos ? item : trim(item.substr(0, eq));
      std::optional<int> level;
      if (eq != std::string_view::npos) {
        level = parse_level(trim(item.substr(eq + 1)));
        if (!level) return std::nullopt;
      }
      if (const auto bracket = selector.find('['); bracket != std::string_view::npos) {
        if (!selector.ends_with(']')) return std::nullopt;
        selector = selector.substr(0, bracket);
        if (!selector.empty() && !valid_target(selector)) return std::nullopt;
        d.never = true;
      }
      if (eq == std::string_view::npos && !d.never) {
        // A lone word is a level when it names one, else a target with every level.
        if (auto as_level = parse_level(selector)) {
          // A later bare level replaces an earlier one: "info,debug" ends at debug. This branch
          // steps past the comma itself, because `continue` skips the step at the bottom of the
          // loop.
          f.default_level_ = *as_level;
          if (comma == std::string_view::npos) break;
          text.remove_prefix(comma + 1);
          continue;
        }
        if (!valid_target(selector)) return std::nullopt;
        level = kTrace;
      }
      if (eq != std::string_view::npos && !d.never && !valid_target(selector)) return std::nullopt;  // "=info"
      // Done before span selectors are discarded below, so their targets are still checked against
      // the known ones.
      if (!selector.empty()) f.named_.emplace_back(selector);
      d.target = std::string(selector);
      d.level = level.value_or(kTrace);
      if (!d.never) f.directives_.push_back(std::move(d));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!any) return info();
  // An upper bound over all targets, which lets enabled() refuse early. For "info,net=debug" the
  // default is 2 and the bound 3.
  f.max_level_ = f.default_level_;
  for (const auto& d : f.directives_) f.max_level_ = std::max(f.max_level_, d.level);
  return f;
}

Filter Filter::info() {
  Filter f;
  f.default_level_ = static_cast<int>(Level::Info);
  f.max_level_ = f.default_level_;
  return f;
}

// Two covering targets of equal length are the same text, so ">=" makes the later duplicate win:
// "net=warn,net=debug" gives debug.
int Filter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!covers(d.target, target)) continue;
    if (!best || d.target.size() >= best->target.size()) best = &d;
  }
  return best ? best->level : default_level_;
}

// With "info,net=warn", an Info event (2) of "net::tcp" passes the bound of 2, but level_for gives
// 1, so it is refused.
bool Filter::enabled(Level level, std::string_view target) const {
  const int l = static_cast<int>(level);
  if (l > max_level_) return false;
  return l <= level_for(target);
}

Filter filter_from_environment() {
  const char* v = std::getenv(std::string(kFilterVariable).c_str());
  if (v == nullptr) return Filter::info();
  // Not UTF-8 (or not text at all) is no filter; any byte >= 0x80 cannot be part of a valid one.
  for (const char* p = v; *p; ++p)
    if (static_cast<unsigned char>(*p) >= 0x80) return Filter::info();
  return Filter::parse(v).value_or(Filter::info());
}

// `complaint` is cleared first, so it stays empty when the variable is unset or accepted. One
// unknown target discards the whole filter, its good directives included.
Filter filter_from_environment(std::span<const std::string_view> known, std::string& complaint) {
  complaint.clear();
  const char* v = std::getenv(std::string(kFilterVariable).c_str());
  if (v == nullptr) return Filter::info();
  const std::string_view text(v);
  const auto fallback = [&](std::string why) {
    complaint = fmt::format("{}: {}; using the default \"info\"", kFilterVariable, why);
    return Filter::info();
  };
  for (unsigned char c : text)
    if (c >= 0x80) return fallback("not a valid filter (not ASCII text)");
  auto filter = Filter::parse(text);
  if (!filter) return fallback(fmt::format("\"{}\" is not a valid filter", escape(text)));
  for (const std::string& target : filter->named_targets()) {
    bool names_one = false;
    // The directive's target must cover a known one, not the reverse: with "net::tcp" known, "net"
    // is accepted and "net::tcp::x" is refused.
    for (std::string_view k : known) names_one = names_one || covers(target, k);
    if (!names_one)
      return fallback(fmt::format("\"{}\" is no level and names no target of this program", escape(target)));
  }
  return *filter;
}

// ---------------------------------------------------------------------------------------------
// Events

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

// Only the message and field values are escaped. The target and field names go into the line as
// given, so callers must pass fixed text for them.
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (!g_capturing.load(std::memory_order_relaxed) &&
      static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed))
    return;
  auto& s = sink();
  std::shared_ptr<spdlog::logger> logger;
  bool colour;
  {
    std::lock_guard lk(s.mu);
    // Recorded before the filter and the logger are looked at, and with the text unescaped, so
    // tests compare against what the caller passed.
    if (s.capture) {
      Captured c{level, std::string(target), std::string(message), {}};
      for (const auto& f : fields) c.fields.emplace_back(std::string(f.name), f.value);
      s.capture->push_back(std::move(c));
    }
    // The atomic held only the maximum over all targets; this is the decision for this target.
    if (!s.logger || !s.filter.enabled(level, target)) return;
    // The copy keeps the logger alive once the lock is released, so a slow write does not hold up
    // other users of the sink state.
    logger = s.logger;
    colour = s.colour;
  }
  std::string line;
  line.reserve(64 + message.size());
  if (colour) line += level_colour(level);
  line += level_name(level);
  if (colour) line += "\x1b[0m";
  line += ' ';
  line += target;
  line += ": ";
  append_escaped(line, message);
  for (const auto& f : fields) {
    line += ' ';
    line += f.name;
    line += '=';
    append_escaped(line, f.value);
  }
  // A single argument is taken as plain text, not as a format string, so braces in a message print
  // as they are. The spdlog level is the same for every event because the line already carries its
  // own.
  logger->info(line);
}

std::expected<void, std::string> init_console(const Filter& filter, bool terminal) {
  const char* no_colour = std::getenv("NO_COLOR");
  const bool colour = terminal && (no_colour == nullptr || *no_colour == '\0');
#ifdef _WIN32
  // Lines end as they do in the log file: the C runtime's text mode would turn each "\n" into
  // "\r\n" on the way to a pipe or file.
  (void)::_setmode(STDOUT_FILENO, _O_BINARY);
#endif
  return install(std::make_shared<FdSink>(STDOUT_FILENO, false), colour, filter);
}

#ifdef _WIN32
// Windows (the channel library has no platform layer of its own, so its one OS difference is
// here): the UTF-8 path opens through its UTF-16 form; no FIFO can stand at a file path.
std::expected<void, std::string> init_file(const std::string& path, const Filter& filter) {
  // A path built from char8_t is read as UTF-8; built from plain char it would be read in the
  // system's code page.
  const std::u8string u8(path.begin(), path.end());
  const int fd = ::_wopen(std::filesystem::path(u8).c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                          _S_IREAD | _S_IWRITE);
  if (fd < 0) return std::unexpected(fmt::format("open {}: {}", path, std::strerror(errno)));
  struct _stat64 st {};
  if (::_fstat64(fd, &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) {
    ::_close(fd);
    return std::unexpected(fmt::format("open {}: not a regular file", path));
  }
  return install(std::make_shared<FdSink>(fd, true), false, filter);
}
#else
std::expected<void, std::string> init_file(const std::string& path, const Filter& filter) {
  // Opened without blocking and kept only when regular: a FIFO at the path would otherwise hold
  // the service's start (no reader) or swallow its log.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
  // A FIFO without a reader ends here, since a non-blocking open for writing fails on it; one with
  // a reader opens and is refused by the check below.
  if (fd < 0) return std::unexpected(fmt::format("open {}: {}", path, std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(fmt::format("open {}: not a regular file", path));
  }
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // From here the sink owns the descriptor, so a failed install closes it without an explicit
  // close.
  auto out = std::make_shared<FdSink>(fd, true);
  return install(std::move(out), false, filter);
}
#endif

// Does nothing before an install. FdSink keeps no buffer, so the lines have already been written
// when this is called.
void flush() {
  std::shared_ptr<spdlog::logger> logger;
  {
    std::lock_guard lk(sink().mu);
    logger = sink().logger;
  }
  if (logger) logger->flush();
}

namespace {
// Guarded by sink().mu, and shared by all Capture objects, so only one may live at a time: a
// second clears the first's events, and the end of either stops the recording.
std::vector<Captured> g_captured;
}

Capture::Capture() {
  std::lock_guard lk(sink().mu);
  g_captured.clear();
  sink().capture = &g_captured;
  g_capturing = true;
}

// An emit that read the flag just before this still finds a null `capture` once it gets the lock,
// so nothing is added after the clear.
Capture::~Capture() {
  std::lock_guard lk(sink().mu);
  sink().capture = nullptr;
  g_capturing = false;
  g_captured.clear();
}

// Returns a copy, because other threads may go on adding events once the lock is released.
std::vector<Captured> Capture::events() const {
  std::lock_guard lk(sink().mu);
  return g_captured;
}

// Compares the whole unescaped message exactly; level, target and fields play no part.
bool Capture::has(std::string_view message) const {
  std::lock_guard lk(sink().mu);
  for (const auto& c : g_captured)
    if (c.message == message) return true;
  return false;
}

}  // namespace pellox_channel::log

// Structured log events: level, target (the module path), fixed message, named fields.
// One line each: time, level, target, message, fields. Control characters in messages and field
// values are escaped, so a text that quotes outside input cannot forge a line.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellox_channel::log {

enum class Level { Error, Warn, Info, Debug };

struct Field {
  std::string_view name;
  std::string value;
};

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  emit(Level::Debug, target, message, fields);
}

// Which events pass. Directives are separated by commas; each is a level ("info"), a target
// ("pellox_connect::runner", everything of it), or a target and a level
// ("pellox_channel=warn"). Levels: off, error, warn, info, debug, trace (any case). A target
// covers itself and the module paths below it; the longest matching target decides, and an
// event no target covers takes the bare level (off when none is given). A span selector
// ("target[span]=debug") is accepted and matches nothing, as these events have no spans.
class Filter {
 public:
  // Nothing when the text is not a valid filter. Text with no directive at all is "info".
  static std::optional<Filter> parse(std::string_view text);
  static Filter info();
  bool enabled(Level level, std::string_view target) const;
  // Whether any target may pass events of this level.
  bool any_enabled(Level level) const { return static_cast<int>(level) <= max_level_; }
  // The targets the directives name, in order (span selectors' included).
  const std::vector<std::string>& named_targets() const { return named_; }

 private:
  struct Directive {
    std::string target;  // empty: the default
    int level;           // events at or below pass; -1 is off
    bool never = false;  // a span selector
  };
  int level_for(std::string_view target) const;
  std::vector<Directive> directives_;
  std::vector<std::string> named_;
  int default_level_ = -1;
  int max_level_ = -1;
};

// The log-filter environment variable.
inline constexpr std::string_view kFilterVariable = "PELLOX_LOG";
// The variable's filter; "info" when it is absent, not UTF-8 or not a valid filter.
Filter filter_from_environment();
// The same, and also "info" when a directive names a target that is none of `known` nor a module
// path above one ("warning", "verbose" and other words that are no level, or a misspelt module):
// such a filter would silence what it meant to show. Whenever the default replaces a variable
// that is set, `complaint` gets one line saying why.
Filter filter_from_environment(std::span<const std::string_view> known, std::string& complaint);

// Installs the process-wide destination, once: a second install fails with a text that starts
// "Unable to install global subscriber". The console writes to standard output, in colour when
// it is a terminal (`terminal`, which the caller knows) unless NO_COLOR is set to a non-empty value. The file is opened for appending (created, but not its
// folder) and written without colour, one whole line per event.
std::expected<void, std::string> init_console(const Filter& filter, bool terminal);
std::expected<void, std::string> init_file(const std::string& path, const Filter& filter);
void flush();

// The message or field text as it appears in a line: control characters escaped.
std::string escape(std::string_view text);

// Tests: while a Capture lives, every event (whatever the filter) is recorded.
struct Captured {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<Captured> events() const;
  bool has(std::string_view message) const;
};

}  // namespace pellox_channel::log

// Structured log events: level, target (the module path), fixed message, named fields.
// One line each: time, level, target, message, fields.
#pragma once

#include <initializer_list>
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

// Console output (colour unless NO_COLOR is set), or a file without colour. The filter is
// "info" by default; `filter` is a level name ("error", "warn", "info", "debug", "off").
void init_console(std::string_view filter);
void init_file(const std::string& path, std::string_view filter);
void flush();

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

#include "runtime/log.hpp"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace pellox_channel::log {
namespace {

struct Sink {
  std::mutex mu;
  std::shared_ptr<spdlog::logger> logger;
  bool colour = false;
  std::vector<Captured>* capture = nullptr;
};

Sink& sink() {
  static Sink s;
  return s;
}

std::atomic<int> g_max_level{static_cast<int>(Level::Info)};  // events above this are dropped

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

int parse_filter(std::string_view f) {
  if (f == "off") return -1;
  if (f == "error") return static_cast<int>(Level::Error);
  if (f == "warn") return static_cast<int>(Level::Warn);
  if (f == "debug" || f == "trace") return static_cast<int>(Level::Debug);
  return static_cast<int>(Level::Info);
}

void install(std::shared_ptr<spdlog::logger> logger, bool colour, std::string_view filter) {
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %v", spdlog::pattern_time_type::utc);
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::warn);
  auto& s = sink();
  std::lock_guard lk(s.mu);
  s.logger = std::move(logger);
  s.colour = colour;
  g_max_level = parse_filter(filter);
}

}  // namespace

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  auto& s = sink();
  {
    std::lock_guard lk(s.mu);
    if (s.capture) {
      Captured c{level, std::string(target), std::string(message), {}};
      for (const auto& f : fields) c.fields.emplace_back(std::string(f.name), f.value);
      s.capture->push_back(std::move(c));
    }
  }
  if (static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed)) return;
  std::shared_ptr<spdlog::logger> logger;
  bool colour;
  {
    std::lock_guard lk(s.mu);
    logger = s.logger;
    colour = s.colour;
  }
  if (!logger) return;
  std::string line;
  line.reserve(64 + message.size());
  if (colour) line += level_colour(level);
  line += level_name(level);
  if (colour) line += "\x1b[0m";
  line += ' ';
  line += target;
  line += ": ";
  line += message;
  for (const auto& f : fields) {
    line += ' ';
    line += f.name;
    line += '=';
    line += f.value;
  }
  logger->info(line);
}

void init_console(std::string_view filter) {
  const bool colour = std::getenv("NO_COLOR") == nullptr;
  install(std::make_shared<spdlog::logger>("console", std::make_shared<spdlog::sinks::stderr_sink_mt>()), colour,
          filter);
}

void init_file(const std::string& path, std::string_view filter) {
  install(std::make_shared<spdlog::logger>("file", std::make_shared<spdlog::sinks::basic_file_sink_mt>(path)), false,
          filter);
}

void flush() {
  std::shared_ptr<spdlog::logger> logger;
  {
    std::lock_guard lk(sink().mu);
    logger = sink().logger;
  }
  if (logger) logger->flush();
}

namespace {
std::vector<Captured> g_captured;
}

Capture::Capture() {
  std::lock_guard lk(sink().mu);
  g_captured.clear();
  sink().capture = &g_captured;
}

Capture::~Capture() {
  std::lock_guard lk(sink().mu);
  sink().capture = nullptr;
  g_captured.clear();
}

std::vector<Captured> Capture::events() const {
  std::lock_guard lk(sink().mu);
  return g_captured;
}

bool Capture::has(std::string_view message) const {
  std::lock_guard lk(sink().mu);
  for (const auto& c : g_captured)
    if (c.message == message) return true;
  return false;
}

}  // namespace pellox_channel::log

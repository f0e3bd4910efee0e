// A child process for process-level tests: started with its own arguments, environment changes
// and working folder, its standard output and error going to files the test can read while it
// runs. The destructor kills and reaps a child that is still running.
#pragma once

#include <sys/types.h>
#ifdef _WIN32
#include <cstdint>
#endif

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellox_testing {

struct ProcessOptions {
  std::vector<std::string> args;  // args[0] is the program's path
  std::map<std::string, std::optional<std::string>> env;  // set (value) or unset (nullopt)
  std::filesystem::path cwd;       // empty: the test's own
  std::filesystem::path out_path;  // empty: a temporary file
  std::filesystem::path err_path;
};

class Process {
 public:
  explicit Process(ProcessOptions options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

#ifdef _WIN32
  uint32_t pid() const { return pid_; }
#else
  pid_t pid() const { return pid_; }
  void signal(int sig) const;
#endif
  // The exit status (128 + signal number for a child ended by a signal), or nothing when it is
  // still running after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  bool running();

  std::string out() const;
  std::string err() const;
  // Waits until standard output holds `text` `times` times (or the time is up, or the child
  // ended without it).
  bool wait_for_out(std::string_view text, int times = 1, std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  // Temporary files for the output not given a path.
  void set_output_paths(ProcessOptions& options);
  void remove_output_files() const;

#ifdef _WIN32
  uint32_t pid_ = 0;
  void* process_ = nullptr;  // a HANDLE
#else
  pid_t pid_ = -1;
#endif
  std::optional<int> status_;
  std::filesystem::path out_path_, err_path_;
  bool own_files_ = false;
};

// Polls `done` (every 20 ms) until it holds or the time is up.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(60));

// How many times `text` occurs in `in`.
int count_of(std::string_view in, std::string_view text);

}  // namespace pellox_testing

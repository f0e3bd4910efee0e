// Child processes: a program started with its argument vector as given (no shell), holding only
// standard input, output and error of ours, waited for with an optional time-out after which it
// is killed and reaped. Blocking: call it from the blocking pool or a synchronous command.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.hpp"

namespace pellox_connect::platform {

enum class ChildOutput {
  Inherit,  // the caller's own stream
  Null,     // the null device
};

struct ProcessSpec {
  // A path (with a folder separator) is run as is; a bare name is looked up the usual way.
  std::string program;
  // The arguments after the program name, each passed as one argument.
  std::vector<std::string> args;
  ChildOutput stdout_to = ChildOutput::Inherit;
  ChildOutput stderr_to = ChildOutput::Inherit;
  // Unset: wait as long as it runs. Set: past it the child (and what it started in its process
  // group) is killed and reaped.
  std::optional<std::chrono::milliseconds> timeout;
};

struct ExitStatus {
  enum class Kind { Exited, Signalled };
  Kind kind = Kind::Exited;
  uint32_t code = 0;  // the exit code, or the signal number
  bool core_dumped = false;

  bool success() const { return kind == Kind::Exited && code == 0; }
};

// "exit code: 1", "exit code: 0xc0000005" (a code with its top bit set), "signal: 9 (SIGKILL)",
// "signal: 11 (SIGSEGV) (core dumped)".
std::string exit_status_text(const ExitStatus& status);

struct ProcessOutcome {
  bool timed_out = false;  // killed at the time-out; `status` is how it ended then
  ExitStatus status;
};

// Errors: the child could not be started, or waiting for it failed.
FileResult<ProcessOutcome> run_process(const ProcessSpec& spec);

// Where a system tool (icacls, sc.exe) is run from. Windows: the system folder, never a folder
// searched for a bare name (the working folder, PATH), where anyone could have put a program of
// that name. Elsewhere the name itself, found on PATH (the tests' fake tools).
std::string system_program(std::string_view name);

}  // namespace pellox_connect::platform

// The command line: every subcommand and option of the one executable, parsed into plain records.
// Help, version and parse errors are answered here with the text and exit status to use.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace pellox_connect::cli {

struct RunArgs {
  bool service = false;
};

struct InstallArgs {
  std::optional<std::string> url;
  std::optional<std::string> token;
};
struct UninstallArgs {
  bool purge = false;
};
struct StatusArgs {};
using ServiceCommand = std::variant<InstallArgs, UninstallArgs, StatusArgs>;

struct DoctorArgs {
  std::optional<std::string> connection;
  std::optional<std::string> table;
};

struct QueryArgs {
  std::string connection;
  bool write = false;
  uint32_t max_rows = 100;
  uint64_t timeout_secs = 30;
  std::string sql;
};

struct ClearArgs {};
using LocalConfigCommand = std::variant<ClearArgs>;

using CliCommand = std::variant<RunArgs, ServiceCommand, DoctorArgs, QueryArgs, LocalConfigCommand>;

struct Cli {
  CliCommand command;
};

// What the process does instead of running a command: print and end with a status (help and
// version: standard output, 0; no subcommand given: help on standard error, 2; parse errors:
// standard error, 2).
struct Answer {
  int status = 0;
  std::string out;  // standard output
  std::string err;  // standard error
};

using Parsed = std::variant<Cli, Answer>;

inline constexpr std::string_view kCommandName = "pellox-connect";

// `args` are the process arguments, the program's path first.
Parsed parse(std::span<const std::string> args);

// The name usage lines call the program by: the last component of its path when that is valid
// UTF-8, else "pellox-connect".
std::string program_name(std::string_view argv0);

}  // namespace pellox_connect::cli

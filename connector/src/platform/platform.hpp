// The host OS behind a narrow interface: environment, well-known folder bases, host name, system
// error texts, the process itself (its id, its executable, its end). The only code that knows
// which OS it runs on lives in this folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace pellox_connect::platform {

// A variable counts as set when present and valid UTF-8; the value is returned unchanged.
std::optional<std::string> env_var(std::string_view name);

// Bases used when ProgramFiles / ProgramData are unset.
std::filesystem::path program_files_fallback();
std::filesystem::path program_data_fallback();

// File name of the connector's executable on this OS.
std::string_view executable_name();
// Whether two names of entries in one folder name the same entry: when they are equal byte for
// byte, or on Windows also when they differ only in letter case (as its file systems match names).
bool same_entry_name(std::string_view a, std::string_view b);

// Sets a variable in this process's environment, as the OS and the C runtime see it.
void set_env_var(std::string_view name, std::string_view value);

// The OS and CPU architecture the connector was built for, as it reports them ("linux",
// "x86_64").
std::string_view os_name();
std::string_view arch_name();

// The id of this process.
long process_id();
// Whether a process with this id exists (one we may not signal counts).
bool process_alive(long pid);

// Ends the process now with `status`: flushes the log, standard output and standard error, then
// leaves without running destructors or joining threads, so blocking work that is stuck (a file
// read, a name lookup) cannot hold the process.
[[noreturn]] void exit_now(int status);
// A cleanup exit_now runs (last registered first), such as removing a private temp folder.
void on_exit_now(void (*cleanup)());

// A write to a pipe whose reader is gone fails instead of killing the process.
void ignore_broken_pipe();

// Opens the null device on any of standard input, output and error found closed, so that the
// first files the process opens do not take their places (and receive its output). Says which
// were closed: a command whose output is its answer must not print it into the null device.
struct ClosedStreams {
  bool in = false, out = false, err = false;
};
ClosedStreams fill_closed_standard_streams();

// Whether standard output is a terminal (not a file or a pipe).
bool stdout_is_terminal();

// Gives the memory that the allocator holds free back to the OS: a large job leaves its peak
// resident otherwise.
void release_free_memory();

// The host's own name, when the OS gives one.
std::optional<std::string> system_host_name();

// "No such file or directory (os error 2)".
std::string os_error_text(int code);
// The same for an error from the standard library's file system calls.
std::string os_error_text(const std::error_code& ec);

bool is_utf8(std::string_view s);
// Invalid sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);
// A path as text for messages.
std::string path_text(const std::filesystem::path& p);
// A path from UTF-8 text (on Windows a plain std::string converts through the ANSI code page).
std::filesystem::path utf8_path(std::string_view utf8);

}  // namespace pellox_connect::platform

// The `.env` file of `run`, `doctor` and `query`: the first one found in the working directory or
// its nearest ancestor that has one. It never overrides a variable already set; every failure is
// ignored without a word. A file that another user could have written is passed over (the search
// goes on upwards), and no file sets a PELLOX_CONNECT_TEST_* variable.
//
// Syntax: one `NAME=value` a line; blank lines and lines starting with '#' are skipped; `export `
// may precede the name; a value is taken as is up to a " #" comment, or quoted: '...' literally,
// "..." with the escapes \n \r \t \" \\ \$. Loading stops at the first line that does not parse.
// A UTF-8 byte order mark at the start is skipped. A `.env` that is a symbolic link is trusted only
// when the link itself, not only the file it leads to, is owned by this process's user or root.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellox_connect::cli {

struct DotenvOutcome {
  std::optional<std::filesystem::path> loaded;
  std::vector<std::pair<std::filesystem::path, std::string>> passed_over;  // file, why
};
DotenvOutcome load_dotenv(const std::filesystem::path& start);
DotenvOutcome load_dotenv();  // from the working directory
// Once logging is set up: a WARN for each file passed over, a DEBUG naming the one loaded.
void log_dotenv(const DotenvOutcome& outcome);

// The definitions of a file's text, in order, up to the first line that does not parse.
std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text);

}  // namespace pellox_connect::cli

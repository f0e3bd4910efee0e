/*
 * Finds the nearest usable `.env` file from a starting folder upwards and copies its definitions
 * into the process environment. load_dotenv() walks the folders, reads the first file it may trust
 * and passes the text to parse_dotenv(), which yields pairs until a line does not parse. The
 * outcome records what was loaded and what was passed over, and log_dotenv() reports it later.
 * Since the environment is changed in place, loading has to come before the code that reads those
 * variables.
 */
#include "cli/dotenv.hpp"

#include <cstdlib>
#include <optional>

#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "platform/tree.hpp"
#include "runtime/log.hpp"

namespace pellox_connect::cli {

namespace {

// Digits and dots are allowed from the second character on: `A.1` is a name, `1A` is not.
bool name_char(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  return first ? letter : letter || (c >= '0' && c <= '9') || c == '.';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// What may follow a closing quote: blanks, then nothing or a comment.
bool only_comment(std::string_view rest) {
  rest = trim(rest);
  return rest.empty() || rest.front() == '#';
}

std::optional<std::string> parse_value(std::string_view v) {
  v = trim(v);
  if (v.empty()) return std::string();
  if (v.front() == '\'') {
    // Nothing is an escape between single quotes, so the next one ends the value. Text after it
    // that is not a comment makes the line invalid: 'a b' # note gives `a b`, while 'a'b is
    // refused.
    const auto end = v.find('\'', 1);
    if (end == std::string_view::npos || !only_comment(v.substr(end + 1))) return std::nullopt;
    return std::string(v.substr(1, end - 1));
  }
  if (v.front() == '"') {
    std::string out;
    for (std::size_t i = 1; i < v.size(); ++i) {
      const char c = v[i];
      if (c == '"') {
        if (!only_comment(v.substr(i + 1))) return std::nullopt;
        return out;
      }
      if (c != '\\') {
        out += c;
        continue;
      }
      // A backslash as the last character has nothing to escape, and the quote was never closed.
      if (++i == v.size()) return std::nullopt;
      switch (v[i]) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case '"': case '\\': case '$': out += v[i]; break;
        default: return std::nullopt;
      }
    }
    return std::nullopt;  // no closing quote
  }
  // Unquoted: up to a comment that follows a blank.
  for (std::size_t i = 1; i < v.size(); ++i)
    if (v[i] == '#' && (v[i - 1] == ' ' || v[i - 1] == '\t')) return std::string(trim(v.substr(0, i)));
  if (v.front() == '#') return std::string();
  return std::string(v);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  // Windows editors may start the file with a byte order mark; it is no part of the first name.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty()) {
    const auto nl = text.find('\n');
    // On a last line without a newline the position is npos, and the cut then takes all the
    // remaining text.
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ")) line = trim(line.substr(7));
    std::size_t n = 0;
    while (n < line.size() && name_char(line[n], n == 0)) ++n;
    // A line that does not parse ends the reading but keeps the pairs before it, so one bad line
    // drops itself and what follows.
    if (n == 0) return out;
    const std::string_view name = line.substr(0, n);
    std::string_view rest = trim(line.substr(n));
    // Blanks around the equals sign are accepted, so `A = b` defines A as `b`; `A B=1` ends the
    // reading.
    if (rest.empty() || rest.front() != '=') return out;
    auto value = parse_value(rest.substr(1));
    if (!value) return out;
    out.emplace_back(std::string(name), std::move(*value));
  }
  return out;
}

DotenvOutcome load_dotenv(const std::filesystem::path& start) {
  DotenvOutcome outcome;
  std::error_code ec;
  // Made absolute because the walk upwards goes by parent paths, and a relative path runs out of
  // them before the top.
  std::filesystem::path dir = std::filesystem::absolute(start, ec);
  if (ec) return outcome;
  for (;;) {
    const auto candidate = dir / ".env";
    const auto kind = platform::path_kind(candidate);
    if (!kind) return outcome;
    // A folder named `.env` is not a match, and the search goes on above it.
    if (*kind == platform::PathKind::File) {
      auto text = platform::read_trusted_file(candidate);
      if (!text && text.error().untrusted) {
        // Anyone may have put it there (a shared or sticky folder): it must not steer us.
        outcome.passed_over.emplace_back(candidate, std::move(text.error().error.message));
      } else {
        // Only an untrusted file lets the search continue. A file that cannot be read for another
        // reason ends it, so a definition from further up does not silently take its place.
        if (!text) return outcome;
        outcome.loaded = candidate;
        for (auto& [name, value] : parse_dotenv(*text)) {
          // The test settings come only from the real environment.
          if (name.starts_with("PELLOX_CONNECT_TEST_")) continue;
          if (platform::env_var(name)) continue;  // already set (and valid UTF-8): it stays
          platform::set_env_var(name, value);
        }
        return outcome;
      }
    }
    // The top folder is its own parent, which is what ends the loop.
    if (!dir.has_parent_path() || dir.parent_path() == dir) return outcome;
    dir = dir.parent_path();
  }
}

DotenvOutcome load_dotenv() {
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) return {};
  return load_dotenv(cwd);
}

void log_dotenv(const DotenvOutcome& outcome) {
  constexpr std::string_view kTarget = "pellox_connect::cli";
  for (const auto& [file, why] : outcome.passed_over)
    pellox_channel::log::warn(kTarget, ".env file passed over: it could have been written by another user",
                              {{"file", platform::path_text(file)}, {"reason", why}});
  if (outcome.loaded)
    pellox_channel::log::debug(kTarget, ".env file loaded", {{"file", platform::path_text(*outcome.loaded)}});
}

}  // namespace pellox_connect::cli

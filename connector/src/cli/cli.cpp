/*
 * Turns the process arguments into either a typed command record or a finished text with its exit
 * status. One constant tree of commands drives both halves: build() mirrors it into CLI11 objects
 * with a slot for each argument, while usage() and help() render their text straight from it.
 * parse() answers `help` first, rewrites some tokens, lets CLI11 fill the slots, and checks for
 * leftovers. Only then does convert() read the slots of the innermost selected command. CLI11's
 * help is replaced here and its common errors are reworded, so a new option needs an entry in the
 * tree and a place in convert().
 */
#include "cli/cli.hpp"

#include <algorithm>
#include <expected>
#include <limits>
#include <map>
#include <stdexcept>
#include <memory>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "platform/platform.hpp"
#include "version/version.hpp"

namespace pellox_connect::cli {

namespace {

// ---------------------------------------------------------------------------------------------
// The tree, as data: the parser is built from it and the help screens are rendered from it.

struct Arg {
  std::string_view id;          // the identifier in messages and records
  std::string_view flag;        // "--connection"; empty for the positional
  std::string_view value_name;  // "CONNECTION"; empty for a flag
  std::string_view help;
  bool required = false;
  bool hidden = false;
  std::string_view default_text = {};
};

// Subcommands are held by value, so the whole tree is one object. Paths and nodes keep plain
// pointers into it, which is sound because tree() returns a constant that is not changed after it
// is built.
struct Command {
  std::string_view name;
  std::string_view about;
  std::vector<Arg> args;
  std::vector<Command> subcommands;
};

constexpr std::string_view kAbout = "Pellox Connect \u2014 data-plane connector daemon";
constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

// Built on the first call and kept until the process ends. The entries are positional: the two
// booleans after an argument's help text are `required` and then `hidden`, and the text after them
// is the default shown in the help.
const Command& tree() {
  static const Command root{
      kCommandName,
      kAbout,
      {},
      {
          {"run",
           "Run the connector daemon in the foreground",
           {{"service", "--service", "",
             "Internal: run under the Windows service control manager. Set by the SCM launch arguments; not for "
             "interactive use",
             false, true}},
           {}},
          {"service",
           "Manage the OS service (systemd on Linux, SCM on Windows)",
           {},
           {
               {"install",
                "Install this binary as an auto-starting system service. Requires root/Administrator. Idempotent: "
                "re-running upgrades the binary but keeps existing config",
                {{"url", "--url", "URL",
                  "Control-plane channel URL, e.g. wss://connect.pellox.cloud/v1/connect/channel. Required on first "
                  "install. On an existing install it is only applied together with --token"},
                 {"token", "--token", "TOKEN",
                  "Enrollment token (POST /orgs/{org}/connectors/enrollment-tokens). Required on first install; "
                  "single-use, can be discarded after enroll. On an existing install it re-enrolls: the box "
                  "registers as a new connector and the previous identity is moved aside. Omit it to upgrade"}},
                {}},
               {"uninstall", "Stop and remove the service. Keeps config + state unless --purge",
                {{"purge", "--purge", "", ""}}, {}},
               {"status", "Show the service's current state", {}, {}},
           }},
          {"doctor",
           "Read-only preflight: validate config, outbound reachability to the control plane, and a real connect + "
           "metadata read on each configured source. Exits non-zero if any check fails",
           {{"connection", "--connection", "CONNECTION", "Only check this connection ref (default: all)"},
            {"table", "--table", "TABLE",
             "Also list columns + cursor candidates for `schema.table` (or a bare table name in the kind's default "
             "schema). Requires --connection"}},
           {}},
          {"query",
           "Run one ad-hoc SQL batch against a configured connection and print the result. Local counterpart of "
           "the control plane's query request \u2014 same driver path, so it's the on-box way to test what a remote "
           "query would do. Runs read-only unless --write",
           {{"connection", "--connection", "CONNECTION", "Connection ref from connections.json", true},
            {"write", "--write", "",
             "Allow writes: skips the read-only wrapper, executes as-is. (The local CLI is the box operator \u2014 "
             "who holds the DSN itself \u2014 so the connections.json `query` policy, which gates the *control "
             "plane*, is not consulted here.)"},
            {"max_rows", "--max-rows", "MAX_ROWS", "Max rows to return (server keeps sending; extra rows are dropped)",
             false, false, "100"},
            {"timeout_secs", "--timeout-secs", "TIMEOUT_SECS", "Execution budget in seconds", false, false, "30"},
            {"sql", "", "SQL", "The SQL to run (quote it)", true}},
           {}},
          {"local-config",
           "Manage the remotely-pushed connections/filesystems override (the file a control-plane `local-config` "
           "push persists in the state dir)",
           {},
           {{"clear",
             "Delete the override so the next (re)start loads the operator config under /etc again. The on-box "
             "recovery path when a bad push broke the box's connections. Requires write access to the state dir "
             "(run as the service user or root); restart the service to apply",
             {},
             {}}}},
      }};
  return root;
}

// The two empty fields tell the three kinds of argument apart: no value name means a flag, no flag
// text means a positional, and an option that takes a value has both.
bool is_flag(const Arg& a) { return a.value_name.empty(); }
bool is_positional(const Arg& a) { return a.flag.empty(); }

// "--max-rows <MAX_ROWS>", "--write", "<SQL>"
std::string arg_display(const Arg& a) {
  if (is_positional(a)) return fmt::format("<{}>", a.value_name);
  if (is_flag(a)) return std::string(a.flag);
  return fmt::format("{} <{}>", a.flag, a.value_name);
}

// ---------------------------------------------------------------------------------------------
// Help and usage

using Path = std::vector<const Command*>;  // root first

// Builds the line from the last command of the path. For `query` it gives "Usage: pellox-connect
// query [OPTIONS] --connection <CONNECTION> <SQL>": --write is optional and visible, --connection
// is required, and the SQL is a required positional.
std::string usage(const std::string& program, const Path& path) {
  std::string out = "Usage: " + program;
  // Starts at 1 because the program's actual name stands in for the root's.
  for (std::size_t i = 1; i < path.size(); ++i) out += " " + std::string(path[i]->name);
  const Command& c = *path.back();
  bool options = false;
  // Hidden and required arguments do not count, and neither does --help, which is not in the tree.
  // `run` has one argument, a hidden one, so its usage line shows no [OPTIONS].
  for (const Arg& a : c.args)
    if (!a.hidden && !is_positional(a) && !a.required) options = true;
  if (options) out += " [OPTIONS]";
  for (const Arg& a : c.args)
    if (!a.hidden && a.required && !is_positional(a)) out += " " + arg_display(a);
  for (const Arg& a : c.args)
    if (!a.hidden && is_positional(a)) out += a.required ? " " + arg_display(a) : " [" + arg_display(a) + "]";
  if (!c.subcommands.empty()) out += " <COMMAND>";
  return out;
}

// Appends one titled section, or nothing at all when there are no rows, so callers need not test
// for empty sections.
void table(std::string& out, std::string_view title, const std::vector<std::pair<std::string, std::string>>& rows) {
  if (rows.empty()) return;
  // The longest left cell sets the column. For the commands of `service` that is "uninstall" with
  // 9 characters, so "help" gets 5 blanks of padding before the two that separate the columns.
  std::size_t width = 0;
  for (const auto& [left, _] : rows) width = std::max(width, left.size());
  out += fmt::format("\n{}:\n", title);
  for (const auto& [left, right] : rows) {
    if (right.empty()) {
      out += fmt::format("  {}\n", left);
    } else {
      out += fmt::format("  {:<{}}  {}\n", left, width, right);
    }
  }
}

std::string help(const std::string& program, const Path& path) {
  const Command& c = *path.back();
  std::string out = fmt::format("{}\n\n{}\n", c.about, usage(program, path));
  std::vector<std::pair<std::string, std::string>> commands, positionals, options;
  for (const Command& s : c.subcommands) commands.emplace_back(s.name, s.about);
  // `help` is not an entry of the tree, so it is added by hand wherever build() also gives the
  // parser a `help` subcommand.
  if (!c.subcommands.empty()) commands.emplace_back("help", kHelpAbout);
  for (const Arg& a : c.args) {
    if (a.hidden) continue;
    std::string text(a.help);
    if (!a.default_text.empty()) text += fmt::format(" [default: {}]", a.default_text);
    if (is_positional(a)) {
      positionals.emplace_back(arg_display(a), text);
    } else {
      // The four blanks take the place of "-h, ", so long names line up with "--help" below them.
      options.emplace_back("    " + arg_display(a), text);
    }
  }
  options.emplace_back("-h, --help", "Print help");
  // The version flag is registered on the root alone, so it is listed there alone.
  if (path.size() == 1) options.emplace_back("-V, --version", "Print version");
  table(out, "Commands", commands);
  table(out, "Arguments", positionals);
  table(out, "Options", options);
  return out;
}

// The path decides whose usage line is shown, so callers pass the command that the error belongs
// to rather than the root.
Answer parse_error(const std::string& program, const Path& path, const std::string& message) {
  return Answer{2, {}, fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message,
                                   usage(program, path))};
}

// ---------------------------------------------------------------------------------------------
// Parsing

// Strict decimal: digits only, within the type's range.
template <class T>
std::expected<T, std::string> decimal(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  T value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::unexpected(std::string("invalid digit found in string"));
    const T d = static_cast<T>(ch - '0');
    // Tests before multiplying, so the value cannot wrap. For 32 bits, after 429496729 a next
    // digit 5 gives the limit (4294967295 - 5) / 10 = 429496729 and passes, while a 6 gives
    // 429496728 and is refused.
    if (value > (std::numeric_limits<T>::max() - d) / 10)
      return std::unexpected(std::string("number too large to fit in target type"));
    value = static_cast<T>(value * 10 + d);
  }
  return value;
}

// One command of the tree as the parser sees it, with the slots its arguments land in.
struct Node {
  // CLI11 writes through references into `values` and `flags`. A std::map keeps its elements in
  // place as it grows, so those references hold; a container that moves its elements would break
  // them. The node must also live as long as the app is parsing.
  const Command* spec = nullptr;
  CLI::App* app = nullptr;
  CLI::App* help_app = nullptr;  // the `help` subcommand, on commands with subcommands
  std::map<std::string_view, std::string> values;  // by identifier
  std::map<std::string_view, bool> flags;
  std::map<std::string_view, CLI::Option*> options;
  std::vector<std::unique_ptr<Node>> children;
};

// Recurses down the tree, creating one node and one CLI11 app for each command. The spec must
// outlive the node, which keeps its address.
void build(Node& node, CLI::App& app, const Command& spec) {
  node.spec = &spec;
  node.app = &app;
  app.set_help_flag("-h,--help", "Print help");
  // Unknown tokens are collected instead of raising an error inside CLI11, so parse() can report
  // them in its own words with the right command's usage line.
  app.allow_extras();
  for (const Arg& a : spec.args) {
    CLI::Option* o;
    if (is_flag(a)) {
      // Indexing the map creates the slot with the value false, so convert() can read it with at()
      // even when the flag was not given.
      o = app.add_flag(std::string(a.flag), node.flags[a.id])->disable_flag_override();
    } else if (is_positional(a)) {
      o = app.add_option(std::string(a.value_name), node.values[a.id]);
    } else {
      o = app.add_option(std::string(a.flag), node.values[a.id]);
    }
    // Kept so that "not given" can be told from "given as empty text": the slot is an empty string
    // in both cases, and the option's count differs.
    node.options[a.id] = o;
  }
  for (const Command& s : spec.subcommands) {
    auto child = std::make_unique<Node>();
    build(*child, *app.add_subcommand(std::string(s.name), std::string(s.about)), s);
    node.children.push_back(std::move(child));
  }
  if (!spec.subcommands.empty()) {
    // Listed for the parser; `help` itself is answered before parsing (see parse).
    node.help_app = app.add_subcommand("help", std::string(kHelpAbout));
    node.help_app->allow_extras();
  }
}

// The selected chain, root first.
std::vector<Node*> selected(Node& root) {
  std::vector<Node*> chain{&root};
  for (;;) {
    Node* next = nullptr;
    // Goes one level deeper for as long as some child was parsed; if several at one level were,
    // the last in tree order is taken. The `help` app is not among the children, so it never
    // appears in the chain.
    for (auto& child : chain.back()->children)
      if (child->app->parsed()) next = child.get();
    if (!next) return chain;
    chain.push_back(next);
  }
}

Path path_of(const std::vector<Node*>& chain) {
  Path p;
  for (const Node* n : chain) p.push_back(n->spec);
  return p;
}

// Whether some command has an option of this name that takes a value.
bool value_option(const Command& root, std::string_view name) {
  // Searches the whole tree with an explicit stack, because the question comes up before parsing,
  // when the selected command is not yet known.
  std::vector<const Command*> todo{&root};
  while (!todo.empty()) {
    const Command* c = todo.back();
    todo.pop_back();
    for (const Arg& a : c->args)
      if (!is_flag(a) && !is_positional(a) && a.flag == name) return true;
    for (const Command& s : c->subcommands) todo.push_back(&s);
  }
  return false;
}

// The flag (a value-less option) that `token` gives a value to, if it is one.
std::optional<std::string_view> flag_with_value(const Command& root, std::string_view token) {
  const auto eq = token.find('=');
  if (!token.starts_with("--") || eq == std::string_view::npos) return std::nullopt;
  const std::string_view name = token.substr(0, eq);
  // These two belong to the parser and not to the tree, so the search below would miss them. The
  // name returned is a view into `token`, which must outlive it.
  if (name == "--help" || name == "--version") return name;
  std::vector<const Command*> todo{&root};
  while (!todo.empty()) {
    const Command* c = todo.back();
    todo.pop_back();
    for (const Arg& a : c->args)
      if (is_flag(a) && a.flag == name) return name;
    for (const Command& s : c->subcommands) todo.push_back(&s);
  }
  return std::nullopt;
}

// The option an error of the parser names ("--max-rows: ..."), rendered with its value name.
std::string option_named_in(const Node& node, std::string_view message) {
  // Without a colon the whole message counts as the name, and it is returned unchanged when no
  // argument of this command has that flag.
  const std::string_view name = message.substr(0, message.find(':'));
  for (const Arg& a : node.spec->args)
    if (a.flag == name) return arg_display(a);
  return std::string(name);
}

// Adds the argument's display form to the error. "abc" for the row limit gives "invalid value
// 'abc' for '--max-rows <MAX_ROWS>': invalid digit found in string".
template <class T>
std::expected<T, std::string> number(const Arg& a, const std::string& text) {
  auto n = decimal<T>(text);
  if (!n) return std::unexpected(fmt::format("invalid value '{}' for '{}': {}", text, arg_display(a), n.error()));
  return *n;
}

// The ids passed in are literals of this code, so a miss is a programming mistake and throws
// instead of becoming a message for the user.
const Arg& arg(const Node& node, std::string_view id) {
  for (const Arg& a : node.spec->args)
    if (a.id == id) return a;
  throw std::logic_error("unknown argument id");
}

// Decides by the option's count and not by its text, so an option given as empty text yields an
// empty string rather than nothing. An id that is not among the command's options throws.
std::optional<std::string> value(const Node& node, std::string_view id) {
  if (node.options.at(id)->count() == 0) return std::nullopt;
  return node.values.at(id);
}

// The records, from the parsed slots of the leaf command.
std::expected<CliCommand, std::string> convert(const std::vector<Node*>& chain) {
  const Node& leaf = *chain.back();
  // The chain has at least two entries here: the root has subcommands, and parse() answers by
  // itself when the innermost command still has some.
  const std::string_view top = chain[1]->spec->name;
  const std::string_view name = leaf.spec->name;
  // Must come before the records are built: the query branch dereferences the connection and the
  // SQL without a test of its own. CLI11 is not told which arguments are required, so this is
  // where a missing one is noticed.
  for (const Arg& a : leaf.spec->args)
    if (a.required && leaf.options.at(a.id)->count() == 0)
      return std::unexpected(fmt::format("the following required argument was not provided: {}", a.id));
  if (top == "run") return RunArgs{leaf.flags.at("service")};
  if (top == "service") {
    if (name == "install") return ServiceCommand{InstallArgs{value(leaf, "url"), value(leaf, "token")}};
    if (name == "uninstall") return ServiceCommand{UninstallArgs{leaf.flags.at("purge")}};
    // Of the three subcommands of `service`, `status` is what remains. A fourth would need its own
    // test above, or it would be run as `status`.
    return ServiceCommand{StatusArgs{}};
  }
  if (top == "doctor") return DoctorArgs{value(leaf, "connection"), value(leaf, "table")};
  if (top == "query") {
    QueryArgs q;
    q.connection = *value(leaf, "connection");
    q.write = leaf.flags.at("write");
    q.sql = *value(leaf, "sql");
    // The fallback text repeats the default shown by the help, and QueryArgs holds the same number
    // once more; the three have to be changed together. The row limit must fit 32 bits, the time
    // budget 64.
    auto rows = number<uint32_t>(arg(leaf, "max_rows"), value(leaf, "max_rows").value_or("100"));
    if (!rows) return std::unexpected(std::move(rows.error()));
    q.max_rows = *rows;
    auto secs = number<uint64_t>(arg(leaf, "timeout_secs"), value(leaf, "timeout_secs").value_or("30"));
    if (!secs) return std::unexpected(std::move(secs.error()));
    q.timeout_secs = *secs;
    return q;
  }
  // Reached for `local-config`, whose one subcommand is `clear`. A new top-level command without a
  // branch above would end up here as well.
  return LocalConfigCommand{ClearArgs{}};
}

// `help a b`: the help of that command, found from `from`.
Parsed named_help(const std::string& program, Path path, const std::vector<std::string>& names) {
  // Goes down one level for each name, so `help service install` ends at `install`. An unknown
  // name is reported with the usage of the command reached so far, and no names at all give the
  // help of the starting command.
  for (const std::string& n : names) {
    const Command* found = nullptr;
    for (const Command& s : path.back()->subcommands)
      if (s.name == n) found = &s;
    if (!found) return parse_error(program, path, fmt::format("the subcommand '{}' wasn't recognized", n));
    path.push_back(found);
  }
  return Answer{0, help(program, path), {}};
}

}  // namespace

std::string program_name(std::string_view argv0) {
  const auto slash = argv0.find_last_of('/');
  std::string_view last = slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
  // An empty component, as left by a path that ends in a slash or by a missing first argument,
  // also falls back to the fixed name.
  if (last.empty() || !platform::is_utf8(last)) return std::string(kCommandName);
  return std::string(last);
}

Parsed parse(std::span<const std::string> args) {
  const std::string program = program_name(args.empty() ? std::string_view() : std::string_view(args[0]));
  const Command& spec = tree();
  const Path root_path{&spec};
  if (args.size() <= 1) return Answer{2, {}, help(program, root_path)};

  // `[COMMAND...] help [COMMAND...]`: the help of the named command.
  {
    Path path = root_path;
    // Follows leading command names and stops at the first token that is not one. `service help
    // install` is therefore answered here, while in `query help` the word is left as the SQL,
    // since `query` has no subcommands.
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "help" && !path.back()->subcommands.empty())
        return named_help(program, path, {args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end()});
      const Command* next = nullptr;
      for (const Command& c : path.back()->subcommands)
        if (c.name == args[i]) next = &c;
      if (!next) break;
      path.push_back(next);
    }
  }

  CLI::App app{std::string(kAbout), std::string(kCommandName)};
  Node root;
  build(root, app, spec);
  bool version_flag = false;
  app.add_flag("-V,--version", version_flag);
  // "--connection=" is the empty value: the parser would take the next argument in its place.
  std::vector<std::string> tokens;
  bool options_end = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    options_end = options_end || a == "--";
    // "--connection=" becomes the two tokens "--connection" and "". The length test leaves out
    // "--=", which names no option, and nothing after "--" is rewritten.
    if (!options_end && a.size() > 3 && a.starts_with("--") && a.back() == '=' &&
        value_option(spec, std::string_view(a).substr(0, a.size() - 1))) {
      tokens.push_back(a.substr(0, a.size() - 1));
      tokens.emplace_back();
      continue;
    }
    tokens.push_back(a);
  }
  std::vector<std::string> reversed(tokens.rbegin(), tokens.rend());  // the parser takes them reversed

  // The parser would take "--write=true" as the flag; a flag takes no value.
  for (std::size_t i = 1; i < args.size() && args[i] != "--"; ++i) {
    if (auto flag = flag_with_value(spec, args[i])) {
      try {
        app.parse(reversed);  // only to learn which command's usage to show
      } catch (const CLI::ParseError&) {
      }
      return parse_error(program, path_of(selected(root)),
                         fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                     args[i].substr(flag->size() + 1), *flag));
    }
  }

  // The help exception derives from ParseError in CLI11, so its handler has to stay first;
  // otherwise a request for help would be reported as an error.
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return Answer{0, help(program, path_of(selected(root))), {}};
  } catch (const CLI::ParseError& e) {
    auto chain = selected(root);
    const std::string what = e.what();
    const std::string option = option_named_in(*chain.back(), what);
    // The cases are told apart by the library's English wording. After an update of CLI11 these
    // texts need checking, because an unmatched message is passed on as it is.
    if (what.find("required") != std::string::npos && what.find("missing") != std::string::npos)
      return parse_error(program, path_of(chain),
                         fmt::format("a value is required for '{}' but none was supplied", option));
    if (what.find("At Most") != std::string::npos)
      return parse_error(program, path_of(chain), fmt::format("the argument '{}' cannot be used multiple times", option));
    return parse_error(program, path_of(chain), what);
  }

  auto chain = selected(root);
  // Comes before the check for leftovers and for a missing subcommand, so the version is printed
  // even when other tokens were not understood.
  if (version_flag) return Answer{0, fmt::format("{} {}\n", kCommandName, version()), {}};

  // Goes from the root inwards, so the outermost unknown token is reported first, with the usage
  // of the command that it was left over from.
  for (std::size_t level = 0; level < chain.size(); ++level) {
    const Node& node = *chain[level];
    const Path path = path_of({chain.begin(), chain.begin() + static_cast<std::ptrdiff_t>(level) + 1});
    for (const std::string& token : node.app->remaining()) {
      if (token == "--") continue;
      if (token.starts_with('-'))
        return parse_error(program, path, fmt::format("unexpected argument '{}' found", token));
      if (!node.spec->subcommands.empty())
        return parse_error(program, path, fmt::format("the subcommand '{}' wasn't recognized", token));
      return parse_error(program, path, fmt::format("unexpected argument '{}' found", token));
    }

  }

  const Node& leaf = *chain.back();
  if (!leaf.spec->subcommands.empty()) {
    const Path path = path_of(chain);
    // The loop above has returned for any leftover other than "--", so that is the one token that
    // can lead to the error below. A plain `service` gets its help text on standard error with
    // status 2.
    if (leaf.app->remaining().empty()) return Answer{2, {}, help(program, path)};
    return parse_error(program, path, "a subcommand is required but one was not provided");
  }
  auto command = convert(chain);
  if (!command) return parse_error(program, path_of(chain), command.error());
  return Cli{std::move(*command)};
}

}  // namespace pellox_connect::cli

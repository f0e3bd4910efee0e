// Test doubles of the system tools service install runs: "icacls" and "sc.exe" (the same
// program, told apart by the name it runs under). Each appends its argument vector as one JSON
// line to $PELLOX_FAKE_TOOLS_LOG, prints what the real tool would, and exits with the code that
// $PELLOX_FAKE_TOOLS_FAIL gives its name ("icacls=5,sc.exe=1060"), else 0. sc.exe's `failure`
// verb records the recovery actions in the service-manager stand-in, as the real one does in the
// service manager.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service_standin.hpp"
#include "protocol/json.hpp"

namespace json = pellox_channel::protocol::json;
namespace standin = pellox_connect::platform::standin;

namespace {

void record(std::string_view tool, const std::vector<std::string>& args) {
  const char* log = std::getenv("PELLOX_FAKE_TOOLS_LOG");
  if (log == nullptr || *log == '\0') return;
  std::string line;
  json::Writer w(line);
  w.begin_object();
  w.key("tool");
  w.string(tool);
  w.key("args");
  w.begin_array();
  for (const auto& a : args) w.string(a);
  w.end_array();
  w.end_object();
  line += '\n';
  const int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

int configured_exit(std::string_view tool) {
  const char* spec = std::getenv("PELLOX_FAKE_TOOLS_FAIL");
  if (spec == nullptr) return 0;
  std::string_view s(spec);
  while (!s.empty()) {
    const auto comma = s.find(',');
    const auto item = s.substr(0, comma);
    const auto eq = item.find('=');
    if (eq != std::string_view::npos && item.substr(0, eq) == tool) return std::atoi(std::string(item.substr(eq + 1)).c_str());
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return 0;
}

// "restart/5000/run/0" -> actions
bool parse_actions(std::string_view text, std::vector<standin::RecoveryAction>& out) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto slash = text.find('/', start);
    parts.emplace_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < parts.size(); i += 2) {
    char* end = nullptr;
    const unsigned long delay = std::strtoul(parts[i + 1].c_str(), &end, 10);
    if (parts[i + 1].empty() || *end != '\0') return false;
    out.push_back({parts[i], static_cast<uint32_t>(delay)});
  }
  return true;
}

int sc_exe(const std::vector<std::string>& args) {
  if (args.size() == 6 && args[0] == "failure" && args[2] == "reset=" && args[4] == "actions=") {
    std::vector<standin::RecoveryAction> actions;
    if (!parse_actions(args[5], actions)) {
      std::printf("[SC] ChangeServiceConfig2 FAILED 87:\n\nThe parameter is incorrect.\n");
      return 87;
    }
    if (standin::folder()) {
      auto r = standin::set_recovery_actions(args[1], static_cast<uint32_t>(std::strtoul(args[3].c_str(), nullptr, 10)),
                                             actions);
      if (!r) {
        std::printf("[SC] ChangeServiceConfig2 FAILED %u:\n", r.error().code);
        return static_cast<int>(r.error().code);
      }
    }
    std::printf("[SC] ChangeServiceConfig2 SUCCESS\n");
    return 0;
  }
  std::printf("[SC] fake sc.exe knows only `failure`\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string tool(argv[0]);
  if (auto slash = tool.rfind('/'); slash != std::string::npos) tool.erase(0, slash + 1);
  const std::vector<std::string> args(argv + 1, argv + argc);
  record(tool, args);
  int code = configured_exit(tool);
  if (code != 0) return code;
  if (tool == "sc.exe") return sc_exe(args);
  std::printf("processed file: %s\nSuccessfully processed 1 files; Failed processing 0 files\n",
              args.empty() ? "" : args[0].c_str());
  return 0;
}

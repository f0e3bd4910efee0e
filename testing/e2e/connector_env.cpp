#include "e2e/connector_env.hpp"

#include <fmt/format.h>

namespace pellox_testing {

ConnectorEnv::ConnectorEnv() {
  std::filesystem::create_directories(install_root());
  std::filesystem::create_directories(program_data() / "PelloxConnect");
  env_["ProgramFiles"] = program_files().string();
  env_["ProgramData"] = program_data().string();
  env_["PELLOX_CONNECT_CONFIG"] = config_path().string();
  env_["NO_COLOR"] = "1";
  env_["COMPUTERNAME"] = "e2e-host";
  for (const char* name : {"PELLOX_CONNECT_URL", "PELLOX_CONNECT_ENROLLMENT_TOKEN", "PELLOX_CONNECT_STATE_PATH",
                           "PELLOX_CONNECT_CONNECTIONS_PATH", "PELLOX_CONNECT_FEATURES", "PELLOX_LOG",
                           "PELLOX_CONNECT_TEST_TRIAL_MS", "PELLOX_CONNECT_TEST_TLS_ROOTS"})
    env_[name] = std::nullopt;
}

void ConnectorEnv::write_config(const std::string& url, const std::string& token, const std::string& extra) {
  std::string body = fmt::format(R"("url": "{}", "state_path": "{}")", url, state_path().string());
  if (!token.empty()) body += fmt::format(R"(, "enrollment_token": "{}")", token);
  if (!extra.empty()) body += ", " + extra;
  write_file(config_path(), "{" + body + "}");
}

std::unique_ptr<Process> ConnectorEnv::start(const std::string& exe, std::vector<std::string> args) const {
  ProcessOptions o;
  o.args.push_back(exe);
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env = env_;
  o.cwd = root();
  return std::make_unique<Process>(std::move(o));
}

ConnectorEnv::Finished ConnectorEnv::run(const std::string& exe, std::vector<std::string> args,
                                         std::chrono::milliseconds limit) const {
  auto p = start(exe, std::move(args));
  Finished f;
  f.status = p->wait(limit).value_or(-1);
  f.out = p->out();
  f.err = p->err();
  return f;
}

}  // namespace pellox_testing

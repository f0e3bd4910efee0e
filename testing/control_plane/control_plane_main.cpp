// pellox-test-control-plane: the test control plane as a program, for demos and manual runs.
// It enrolls every connector, answers heartbeats, sends the script's frames after each
// enrollment and prints every frame it receives, one line each, until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <unistd.h>

#include <CLI/CLI.hpp>

#include "control_plane/control_plane.hpp"
#include "tls/test_pki.hpp"

namespace {

// A handler may write only a few kinds of object; volatile sig_atomic_t is one that the standard
// allows. The handler just sets it, and the loop in main does the stopping and the cleanup.
volatile std::sig_atomic_t g_stop = 0;
extern "C" void on_signal(int) { g_stop = 1; }

// Splits at the last colon, so a bracketed IPv6 address keeps its own colons: "[::1]:8080" gives
// host "::1" and port 8080. On false, host and port may already have been changed.
bool split_listen(const std::string& listen, std::string& host, uint16_t& port) {
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) return false;
  host = listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  try {
    std::size_t used = 0;
    unsigned long p = std::stoul(listen.substr(colon + 1), &used);
    // stoul stops quietly at the first character it cannot use: for "80x" it uses 2 of 3
    // characters, and the comparison rejects that. A port with no digits makes it throw, which
    // also ends in false.
    if (used != listen.size() - colon - 1 || p > 65535) return false;
    port = static_cast<uint16_t>(p);
  } catch (const std::exception&) {
    return false;
  }
  return !host.empty();
}

}  // namespace

// Exit status 2 means bad options found after parsing, 1 a failure at run time, 0 a stop by
// signal.
int main(int argc, char** argv) {
  CLI::App app{"pellox test control plane"};
  std::string listen = "127.0.0.1:0";
  bool ws = false;
  bool wss = false;
  std::string connector_id = "0190a5b0-7c3e-7a4e-9d2f-5b8c1e6a4f01";
  std::string credential;
  uint32_t heartbeat_secs = 30;
  std::string script_path;
  app.add_option("--listen", listen, "host:port to listen on (loopback by default)");
  app.add_flag("--ws", ws, "plain WebSocket (the default)");
  app.add_flag("--wss", wss, "WebSocket over TLS with a CA made at start");
  app.add_option("--connector-id", connector_id, "connector_id sent in every enroll_ack");
  app.add_option("--credential", credential, "credential issued in every enroll_ack");
  app.add_option("--heartbeat-secs", heartbeat_secs, "heartbeat_interval_secs sent in every enroll_ack");
  app.add_option("--script", script_path, "file of JSON frames (one a line) sent after each enrollment");
  CLI11_PARSE(app, argc, argv);
  if (ws && wss) {
    std::cerr << "error: --ws and --wss exclude each other\n";
    return 2;
  }

  pellox_testing::ControlPlaneOptions options;
  if (!split_listen(listen, options.host, options.port)) {
    std::cerr << "error: --listen wants host:port, got " << listen << "\n";
    return 2;
  }
  options.tls = wss;
  options.cert_ip_addresses = {options.host};

  std::vector<std::vector<uint8_t>> script;
  if (!script_path.empty()) {
    std::ifstream in(script_path);
    if (!in) {
      std::cerr << "error: cannot read script " << script_path << "\n";
      return 1;
    }
    for (std::string line; std::getline(in, line);) {
      // Also skips the lone carriage return that an empty line of a CRLF file leaves.
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      script.push_back(pellox_testing::json_frame(line));
    }
  }

  try {
    pellox_testing::ControlPlane cp(options);
    cp.set_connector_id(connector_id);
    if (!credential.empty()) cp.set_credential(credential);
    cp.set_heartbeat_secs(heartbeat_secs);
    cp.set_script(std::move(script));

    // Printed after the settings are in place, so whoever waits for this line before connecting
    // gets them. With port 0 this is where the chosen port becomes known.
    std::cout << "listening on " << cp.url() << std::endl;
    std::filesystem::path pki_dir;
    if (wss) {
      // The process id keeps the folders of programs running at the same time apart.
      pki_dir = std::filesystem::temp_directory_path() /
                ("pellox-test-control-plane-" + std::to_string(static_cast<long>(::getpid())));
      std::filesystem::create_directories(pki_dir);
      // Closed to other users before the certificates and keys are written into it.
      std::filesystem::permissions(pki_dir, std::filesystem::perms::owner_all);
      pellox_testing::write_test_pki(cp.pki(), pki_dir);
      std::cout << "ca certificate: " << (pki_dir / "ca.pem").string() << std::endl;
    }

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::size_t printed = 0;
    while (!g_stop) {
      // A signal does not wake this wait, so the 200 ms limit is what bounds the time until g_stop
      // is seen. A timeout needs no handling: the loop below then finds nothing new.
      cp.wait_until([&](const pellox_testing::ControlPlane& c) { return c.frames().size() > printed; },
                    std::chrono::milliseconds(200));
      auto frames = cp.frames();
      for (; printed < frames.size(); ++printed) {
        const auto& f = frames[printed];
        std::cout << "frame " << f.connection << " " << (f.json.empty() ? "<undecodable>" : f.json) << std::endl;
      }
    }
    if (!pki_dir.empty()) {
      // The overload with an error code does not throw on a failed removal, which would otherwise
      // turn a normal stop into exit status 1.
      std::error_code ignored;
      std::filesystem::remove_all(pki_dir, ignored);
    }
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

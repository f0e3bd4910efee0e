// Files' access lists as Windows stores them, read back by the ACL probe (testing/acl_probe,
// GetFileSecurityW) in a Wine prefix, and checked entry by entry: for the tests that drive
// pellox-connect.exe from Linux. scripts/test-windows names the probe (PELLOX_WINDOWS_ACL_PROBE).
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace stored_acl {

struct Entry {
  std::string type, flags, rights, sid;  // "A", "", "FA", "SY"
};

struct Acl {
  std::string text;  // the SDDL as printed
  std::string owner;
  bool is_protected = false;
  std::vector<Entry> entries;
};

inline std::string probe_exe() {
  const char* v = std::getenv("PELLOX_WINDOWS_ACL_PROBE");
  return v ? v : "";
}

// "O:S-1-5-21-...D:P(A;;FA;;;SY)(A;;FA;;;NS)": nothing when it is not of that form.
inline std::optional<Acl> parse(std::string_view sddl) {
  Acl acl;
  acl.text = std::string(sddl);
  const auto o = sddl.find("O:"), d = sddl.find("D:");
  if (o == std::string_view::npos || d == std::string_view::npos || d < o) return std::nullopt;
  acl.owner = std::string(sddl.substr(o + 2, d - o - 2));
  std::string_view rest = sddl.substr(d + 2);
  while (!rest.empty() && rest.front() != '(') {
    if (rest.front() == 'P') acl.is_protected = true;
    rest.remove_prefix(1);
  }
  while (!rest.empty()) {
    if (rest.front() != '(') return std::nullopt;
    const auto close = rest.find(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::vector<std::string> parts{""};
    for (const char c : rest.substr(1, close - 1)) {
      if (c == ';') {
        parts.emplace_back();
      } else {
        parts.back().push_back(c);
      }
    }
    if (parts.size() != 6) return std::nullopt;
    acl.entries.push_back(Entry{parts[0], parts[1], parts[2], parts[5]});
    rest.remove_prefix(close + 1);
  }
  return acl;
}

// The probe's lines, "path<TAB>SDDL", by path.
inline std::map<std::string, std::string> lines_by_path(const std::string& out) {
  std::map<std::string, std::string> by_path;
  std::size_t at = 0;
  while (at < out.size()) {
    auto end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (const auto tab = line.find('\t'); tab != std::string::npos) by_path[line.substr(0, tab)] = line.substr(tab + 1);
    at = end + 1;
  }
  return by_path;
}

// Whether the access list opens the file to the connector's accounts only: every entry grants
// (none denies, none inherits), to SYSTEM, Administrators, NetworkService or the owner (the
// account that wrote it) and to no one else (not Users, Authenticated Users or Everyone);
// SYSTEM and the owner with full access; NetworkService, where the list holds it, with read
// and write. `network_service` says whether the list must hold it.
inline ::testing::AssertionResult connector_accounts_only(const Acl& acl, bool network_service) {
  bool system = false, owner = false, service = false;
  for (const auto& e : acl.entries) {
    if (e.type != "A") return ::testing::AssertionFailure() << "entry of type " << e.type << " in " << acl.text;
    if (e.flags.find("ID") != std::string::npos) return ::testing::AssertionFailure() << "inherited entry in " << acl.text;
    const bool full = e.rights == "FA" || e.rights == "0x1f01ff";
    if (e.sid == "SY" || e.sid == "S-1-5-18") {
      system = full;
    } else if (e.sid == acl.owner) {
      owner = full;
    } else if (e.sid == "NS" || e.sid == "S-1-5-20") {
      service = full || (e.rights.find("FR") != std::string::npos && e.rights.find("FW") != std::string::npos);
      if (!service) return ::testing::AssertionFailure() << "NetworkService may not read and write: " << acl.text;
    } else if (e.sid != "BA" && e.sid != "S-1-5-32-544") {
      return ::testing::AssertionFailure() << "the list grants " << e.sid << " " << e.rights << ": " << acl.text;
    }
  }
  if (!system) return ::testing::AssertionFailure() << "SYSTEM lacks full access: " << acl.text;
  if (!owner) return ::testing::AssertionFailure() << "the owner " << acl.owner << " lacks full access: " << acl.text;
  if (network_service && !service) return ::testing::AssertionFailure() << "no NetworkService entry: " << acl.text;
  return ::testing::AssertionSuccess();
}

}  // namespace stored_acl

// Certificates made at test time: a fresh CA and a server certificate it signs, as PEM text.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace pellox_testing {

struct TestPki {
  std::string ca_cert_pem;
  std::string server_cert_pem;  // leaf only
  std::string server_key_pem;
};

// The server certificate names the given DNS names and IP addresses (subjectAltName).
TestPki make_test_pki(const std::vector<std::string>& dns_names = {"localhost"},
                      const std::vector<std::string>& ip_addresses = {});

// Writes ca.pem, server.pem and server.key into `dir`.
void write_test_pki(const TestPki& pki, const std::filesystem::path& dir);

}  // namespace pellox_testing

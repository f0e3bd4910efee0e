/*
 * Builds a throwaway certificate chain in memory with OpenSSL and returns it as PEM text, which a
 * second entry point can write to disk. A P-256 key and a self-signed CA come first, then a second
 * key and a leaf signed by the CA key. Each certificate is filled in, given its extensions and
 * only then signed, because the signature covers all of those fields. Failed checks surface as
 * std::runtime_error.
 */
#include "tls/test_pki.hpp"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace pellox_testing {

namespace {

// The free function is a template argument, so the deleter holds no state; unique_ptr skips it for
// a null pointer.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test pki: ") + what);
}

Key new_key() {
  Key k(EVP_EC_gen("P-256"));
  check(k != nullptr, "EVP_EC_gen");
  return k;
}

// The certificate must already carry its public key, since the value "hash" derives the key
// identifier from it. For the self-signed CA, issuer and cert are the same object.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "X509V3_EXT_conf_nid");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate; a null issuer makes it self-issued, with its own subject as
// issuer name.
Cert new_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  Cert c(X509_new());
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  // Validity starts an hour in the past, which tolerates small clock differences, and ends seven
  // days from now.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 7L * 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
  (void)issuer_key;
  return c;
}

std::string cert_pem(X509* c) {
  std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), c);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // The memory belongs to the BIO, so the text is copied out before the BIO is freed.
  return std::string(data, static_cast<std::size_t>(n));
}

std::string key_pem(EVP_PKEY* k) {
  std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

TestPki make_test_pki(const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses) {
  Key ca_key = new_key();
  // Each CA has a name of its own: a verifier looks issuers up by name, so two test CAs trusted
  // at once must not share one.
  static std::atomic<unsigned> made{0};
  // The process id separates concurrent test processes, and the atomic counter separates calls
  // within one.
  const std::string ca_name = "pellox test CA " + std::to_string(::getpid()) + "-" + std::to_string(++made);
  Cert ca = new_cert(ca_key.get(), ca_name, nullptr, nullptr, 1);
  add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "sign CA");

  Key key = new_key();
  Cert leaf = new_cert(key.get(), dns_names.empty() ? "pellox test server" : dns_names.front(), ca.get(), ca_key.get(), 2);
  add_ext(leaf.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(leaf.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  add_ext(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  // Names {"a", "b"} give "DNS:a,DNS:b"; with both lists empty the extension is left out.
  std::string san;
  for (const auto& d : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const auto& ip : ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  if (!san.empty()) add_ext(leaf.get(), ca.get(), NID_subject_alt_name, san);
  check(X509_sign(leaf.get(), ca_key.get(), EVP_sha256()) > 0, "sign server certificate");

  return TestPki{cert_pem(ca.get()), cert_pem(leaf.get()), key_pem(key.get())};
}

// The directory must already exist, as ofstream does not create it; existing files are replaced.
void write_test_pki(const TestPki& pki, const std::filesystem::path& dir) {
  auto write = [&](const char* name, const std::string& text) {
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out << text;
    check(static_cast<bool>(out), "write pem file");
  };
  write("ca.pem", pki.ca_cert_pem);
  write("server.pem", pki.server_cert_pem);
  write("server.key", pki.server_key_pem);
}

}  // namespace pellox_testing

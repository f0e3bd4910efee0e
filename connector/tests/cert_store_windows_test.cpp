// The system's root certificates as the SQL Server client gets them on Windows: every certificate
// of the "ROOT" store, PEM-encoded, loadable as a TLS context's trust anchors. (Wine fills its
// ROOT store from the host's own CA bundle.)
#include <windows.h>
#include <wincrypt.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "env_dir.hpp"
#include "platform/cert_store.hpp"

namespace platform = pellox_connect::platform;

namespace {

std::set<std::string> store_certificates() {
  std::set<std::string> out;
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (!store) return out;
  for (PCCERT_CONTEXT c = ::CertEnumCertificatesInStore(store, nullptr); c != nullptr;
       c = ::CertEnumCertificatesInStore(store, c))
    out.emplace(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded);
  ::CertCloseStore(store, 0);
  return out;
}

TEST(SystemRoots, EveryCertificateOfTheRootStoreInPemThatATlsContextLoads) {
  auto pem = platform::system_root_certificates_pem();
  ASSERT_TRUE(pem) << pem.error().message;
  ASSERT_TRUE(*pem) << "Windows reads its roots from the store";

  // The PEM text holds exactly the store's certificates, each once.
  std::set<std::string> decoded;
  std::size_t blocks = 0;
  BIO* bio = BIO_new_mem_buf((*pem)->data(), static_cast<int>((*pem)->size()));
  ASSERT_NE(bio, nullptr);
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    unsigned char* der = nullptr;
    const int n = i2d_X509(x, &der);
    ASSERT_GT(n, 0);
    decoded.emplace(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    X509_free(x);
    ++blocks;
  }
  BIO_free(bio);
  const auto store = store_certificates();
  EXPECT_EQ(decoded, store);
  EXPECT_EQ(blocks, store.size());
  std::cout << "ROOT store: " << store.size() << " certificates\n";
  ASSERT_FALSE(store.empty()) << "an empty ROOT store: nothing to trust";

  // Written as the client's CA file, it is what a TLS context trusts.
  pellox_testing::TempDir dir;
  const auto file = dir / "roots.pem";
  std::ofstream(file, std::ios::binary) << **pem;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(SSL_CTX_load_verify_locations(ctx, file.string().c_str(), nullptr), 1);
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
  EXPECT_EQ(static_cast<std::size_t>(sk_X509_OBJECT_num(objects)), store.size());
  SSL_CTX_free(ctx);
}

}  // namespace

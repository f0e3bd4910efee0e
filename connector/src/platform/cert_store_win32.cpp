// The system's root certificates from the certificate store.
#include <windows.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/cert_store.hpp"
#include "platform/platform.hpp"

namespace pellox_connect::platform {

namespace {

// The error code is read first, since a later system call may overwrite it.
std::unexpected<OsError> fail_last() {
  const int code = static_cast<int>(::GetLastError());
  return std::unexpected(OsError{code, os_error_text(code)});
}

// Closes the store on every return once it is open.
struct Store {
  HCERTSTORE handle;
  ~Store() { ::CertCloseStore(handle, 0); }
};

}  // namespace

FileResult<std::optional<std::string>> system_root_certificates_pem() {
  HCERTSTORE h = ::CertOpenSystemStoreW(0, L"ROOT");
  if (!h) return fail_last();
  Store store{h};
  std::string out;
  std::string block;
  // Each call frees the context passed in as the previous one, so `continue` leaks nothing and the
  // body must not free `c`; leaving the loop early would need a free of its own.
  for (PCCERT_CONTEXT c = ::CertEnumCertificatesInStore(store.handle, nullptr); c != nullptr;
       c = ::CertEnumCertificatesInStore(store.handle, c)) {
    if (c->dwCertEncodingType != X509_ASN_ENCODING) continue;
    DWORD n = 0;
    const DWORD flags = CRYPT_STRING_BASE64HEADER;
    // The call without a buffer only asks for the size. A certificate that cannot be encoded is
    // skipped, so one bad entry does not lose the rest.
    if (!::CryptBinaryToStringA(c->pbCertEncoded, c->cbCertEncoded, flags, nullptr, &n) || n == 0) continue;
    block.assign(n, '\0');
    if (!::CryptBinaryToStringA(c->pbCertEncoded, c->cbCertEncoded, flags, block.data(), &n)) continue;
    // What the count includes differs (Wine counts the terminating NUL): the text ends at it.
    block.resize(std::min<std::size_t>(n, std::strlen(block.c_str())));
    out += block;
  }
  return std::optional<std::string>(std::move(out));
}

}  // namespace pellox_connect::platform

// The operating system's trusted root certificates, for TLS clients that take them from the
// system (the SQL Server client).
#pragma once

#include <optional>

#include "platform/files.hpp"

namespace pellox_connect::platform {

// Windows: every certificate of the system's "ROOT" store (CertOpenSystemStoreW), PEM-encoded
// one after another; an empty text when the store holds none. Elsewhere nothing: the TLS
// library's own default locations are the system's roots there.
FileResult<std::optional<std::string>> system_root_certificates_pem();

}  // namespace pellox_connect::platform

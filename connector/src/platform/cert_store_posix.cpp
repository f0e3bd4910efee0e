/*
 * Gives an empty optional as a success, never an OsError.
 */
#include "platform/cert_store.hpp"

namespace pellox_connect::platform {

FileResult<std::optional<std::string>> system_root_certificates_pem() { return std::optional<std::string>(); }

}  // namespace pellox_connect::platform

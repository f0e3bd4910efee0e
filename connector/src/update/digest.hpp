// SHA-256 of an artifact, fed as its bytes arrive, and the digest's text form.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace pellox_connect::update {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::span<const char> bytes);
  // The digest of everything fed so far; the hasher is spent afterwards.
  std::array<uint8_t, 32> finish();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// Appends two lower-case hexadecimal digits per byte.
void to_hex(std::string& out, std::span<const uint8_t> bytes);

// Equal lengths and every character equal ignoring ASCII letter case; nothing trimmed.
bool digest_matches(std::string_view expected, std::string_view computed);

}  // namespace pellox_connect::update

// SHA-256 texts as an update command carries them, of bytes or of a whole file.
#pragma once

#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "update/digest.hpp"

namespace pellox_testing {

inline std::string sha256_hex(std::string_view bytes) {
  pellox_connect::update::Sha256 h;
  h.update(std::span<const char>(bytes.data(), bytes.size()));
  std::string hex;
  pellox_connect::update::to_hex(hex, h.finish());
  return hex;
}

// Executables are large (a sanitizer build): hashed a block at a time.
inline std::string file_sha256(const std::filesystem::path& path) {
  pellox_connect::update::Sha256 h;
  std::ifstream in(path, std::ios::binary);
  std::vector<char> piece(1 << 20);
  while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0)
    h.update(std::span<const char>(piece.data(), static_cast<std::size_t>(in.gcount())));
  std::string hex;
  pellox_connect::update::to_hex(hex, h.finish());
  return hex;
}

}  // namespace pellox_testing

#include "src/download/sha256.h"

#include <openssl/evp.h>

#include "common/error.h"

namespace tavi_voice::download {

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  int ok = EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr);
  // Hashing memory cannot fail unless the crypto library itself is broken.
  ensure(ok == 1 && len == out.size(), "SHA-256 digest failed");
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  auto raw = sha256(bytes);
  std::string hex;
  hex.reserve(64);
  for (std::uint8_t b : raw) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

}  // namespace tavi_voice::download

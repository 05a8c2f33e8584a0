// SHA-256 digests (OpenSSL underneath).
//
// Pure functions: safe to call from any thread.
//
//   std::string name = sha256_hex(url);   // 64 lowercase hex digits
//   auto raw = sha256(bytes);             // 32 bytes in digest order
//   bool same = sha256_hex("") == "e3b0c442...";
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavi_voice::download {

std::array<std::uint8_t, 32> sha256(std::string_view bytes);

// The digest as 64 lowercase hexadecimal digits, bytes in digest order.
std::string sha256_hex(std::string_view bytes);

}  // namespace tavi_voice::download

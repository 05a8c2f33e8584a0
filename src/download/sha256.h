// SHA-256 digests (OpenSSL underneath).
//
// The free functions are pure: safe to call from any thread. A Sha256 belongs
// to one thread at a time.
//
//   std::string name = sha256_hex(url);   // 64 lowercase hex digits
//   Sha256 h; h.update(piece1); h.update(piece2);
//   bool same = h.hex() == sha256_hex(std::string(piece1) + std::string(piece2));
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tavi_voice::download {

std::array<std::uint8_t, 32> sha256(std::string_view bytes);

// The digest as 64 lowercase hexadecimal digits, bytes in digest order.
std::string sha256_hex(std::string_view bytes);

// A digest of bytes that arrive in pieces (a body as it streams).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest of everything given since construction or the last reset(), as
  // 64 lowercase hex digits. The state is left as it was.
  std::string hex() const;
  void reset();

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};

}  // namespace tavi_voice::download

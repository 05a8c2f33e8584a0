/*
 * Computes SHA-256 through OpenSSL's EVP interface, either in one call or incrementally through a
 * Sha256 that owns an EVP context via the private Context holder; both paths render the 32-byte
 * digest with to_hex. Library failures are treated as fatal through ensure rather than returned.
 */
#include "src/download/sha256.h"

#include <openssl/evp.h>

#include "common/error.h"

namespace tavi_voice::download {

namespace {

std::string to_hex(const std::uint8_t* bytes, size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    // High nibble first: byte 0xa5 becomes "a5".
    hex += digits[bytes[i] >> 4];
    hex += digits[bytes[i] & 15];
  }
  return hex;
}

}  // namespace

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  int ok = EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr);
  // Hashing memory cannot fail unless the crypto library itself is broken.
  ensure(ok == 1 && len == out.size(), "SHA-256 digest failed");
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  auto raw = sha256(bytes);
  return to_hex(raw.data(), raw.size());
}

struct Sha256::Context {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Context>()) {
  ensure(ctx_->md != nullptr, "cannot allocate a SHA-256 context");
  // The context cannot take bytes until it is initialised, so construction ends with the same init
  // that reset() performs.
  reset();
}

Sha256::~Sha256() = default;

void Sha256::reset() {
  // Re-initialising discards any bytes already fed, so a digest taken after reset() covers only
  // later updates.
  ensure(EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) == 1, "SHA-256 init failed");
}

void Sha256::update(std::string_view bytes) {
  ensure(EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()) == 1, "SHA-256 update failed");
}

std::string Sha256::hex() const {
  // Finishing consumes a context: finish a copy so that more bytes may follow.
  Context copy;
  ensure(copy.md != nullptr && EVP_MD_CTX_copy_ex(copy.md, ctx_->md) == 1, "SHA-256 copy failed");
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  ensure(EVP_DigestFinal_ex(copy.md, out.data(), &len) == 1 && len == out.size(),
         "SHA-256 digest failed");
  return to_hex(out.data(), out.size());
}

}  // namespace tavi_voice::download

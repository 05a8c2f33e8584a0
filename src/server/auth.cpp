#include "src/server/auth.h"

#include "src/server/replies.h"

namespace tavi_voice::server {

namespace {

constexpr std::string_view kScheme = "Bearer ";

// Whether `value` is kScheme + token. The lengths are public (the token's is
// fixed); the bytes are compared without an early exit, so the time taken does
// not tell where the first difference lies.
bool matches(std::string_view value, std::string_view token) {
  if (value.size() != kScheme.size() + token.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < kScheme.size(); ++i)
    diff |= static_cast<unsigned char>(value[i] ^ kScheme[i]);
  for (std::size_t i = 0; i < token.size(); ++i)
    diff |= static_cast<unsigned char>(value[kScheme.size() + i] ^ token[i]);
  return diff == 0;
}

}  // namespace

std::optional<Reply> check_bearer_token(std::string_view token, const Headers& headers) {
  const std::string* value = find_header(headers, "authorization");
  if (!token.empty() && value != nullptr && matches(*value, token)) return std::nullopt;
  return error_response(ErrorCode::Unauthorized);
}

}  // namespace tavi_voice::server

/*
 * Turns the answers of the JSON reader and the file system into either a value or a ready 400
 * reply, so callers can return the unexpected side as it is. The voice path is checked by its
 * suffix first, then by a single stat call.
 */
#include "src/server/request_checks.h"

#include <sys/stat.h>

#include "src/server/replies.h"

namespace tavi_voice::server {

namespace {

constexpr std::string_view kVoiceSuffix = ".safetensors";

}  // namespace

std::expected<json::Object, Reply> parse_json_object(std::string_view body) {
  auto object = json::parse_json_object(body);
  if (!object) return std::unexpected(error_response(ErrorCode::BadRequest, std::move(object.error())));
  return std::move(*object);
}

const json::Value* member(const json::Object& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &it->second;
}

std::expected<std::string, Reply> check_voice_path(const json::Value* value) {
  if (value == nullptr || !value->is_string())
    return std::unexpected(error_response(ErrorCode::BadRequest, "expected a .safetensors path"));
  const auto& path = value->get_ref<const std::string&>();
  if (!path.ends_with(kVoiceSuffix))
    return std::unexpected(error_response(ErrorCode::BadRequest, "expected a .safetensors path"));
  // The C call stops at the first NUL, so it would look at a shorter path.
  struct stat st {};
  // Because of short-circuiting, a path with a NUL never reaches stat. S_ISREG then rejects
  // directories, devices and every other non-regular file.
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(error_response(ErrorCode::BadRequest, "unknown voice file"));
  return path;
}

}  // namespace tavi_voice::server

/*
 * Typed readers for the members of one JSON object of a tokenizer file. Each reader goes through
 * get, so an absent member and a null one are treated alike: optional readers return empty,
 * readers with a fallback return it, and required readers fail with "is missing". A member of the
 * wrong kind fails through error, which puts the component's description and the quoted key before
 * the problem. component_type and as_id stand apart from any Fields object.
 */
#include "src/tokenizer/json/fields.h"

#include "common/utf8.h"

namespace tavi_voice::tokenizer::tokfile {

// A JSON null returns nullptr, so "unk_token": null reads the same as an absent member.
const json::Value* Fields::get(std::string_view key) const {
  auto it = object_.find(key);
  if (it == object_.end() || it->is_null()) return nullptr;
  return &*it;
}

Error Fields::error(std::string_view key, std::string_view problem) const {
  // For example, what_ set to decoder "Strip" and key start give: decoder "Strip": "start" is
  // missing.
  return Error(fmt::format("{}: {:?} {}", what_, key, problem));
}

Result<std::string> Fields::string(std::string_view key) const {
  const json::Value* v = get(key);
  if (!v) return fail(error(key, "is missing"));
  if (!v->is_string()) return fail(error(key, "must be a string"));
  return v->get<std::string>();
}

Result<std::optional<std::string>> Fields::optional_string(std::string_view key) const {
  const json::Value* v = get(key);
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return fail(error(key, "must be a string"));
  return std::optional<std::string>(v->get<std::string>());
}

Result<bool> Fields::boolean(std::string_view key, bool fallback) const {
  auto v = TRY(optional_boolean(key));
  return v.value_or(fallback);
}

Result<std::optional<bool>> Fields::optional_boolean(std::string_view key) const {
  const json::Value* v = get(key);
  if (!v) return std::optional<bool>();
  if (!v->is_boolean()) return fail(error(key, "must be true or false"));
  return std::optional<bool>(v->get<bool>());
}

Result<std::uint64_t> Fields::count(std::string_view key) const {
  auto v = TRY(optional_count(key));
  if (!v) return fail(error(key, "is missing"));
  return *v;
}

Result<std::optional<std::uint64_t>> Fields::optional_count(std::string_view key) const {
  const json::Value* v = get(key);
  if (!v) return std::optional<std::uint64_t>();
  // Only values the JSON library holds as unsigned integers pass, so negatives and fractions fail.
  if (!v->is_number_unsigned()) return fail(error(key, "must be a non-negative integer"));
  return std::optional<std::uint64_t>(v->get<std::uint64_t>());
}

Result<std::uint32_t> Fields::id(std::string_view key) const {
  const json::Value* v = get(key);
  if (!v) return fail(error(key, "is missing"));
  auto id = as_id(*v);
  if (!id) return fail(error(key, "must be a token id (an integer from 0 to 4294967295)"));
  return *id;
}

Result<const json::Value*> Fields::array(std::string_view key) const {
  const json::Value* v = get(key);
  if (!v) return fail(error(key, "is missing"));
  if (!v->is_array()) return fail(error(key, "must be an array"));
  return v;
}

Result<const json::Value*> Fields::object(std::string_view key) const {
  const json::Value* v = get(key);
  if (!v) return fail(error(key, "is missing"));
  if (!v->is_object()) return fail(error(key, "must be an object"));
  return v;
}

Result<char32_t> Fields::character(std::string_view key, char32_t fallback) const {
  auto s = TRY(optional_string(key));
  if (!s) return fallback;
  std::size_t pos = 0;
  // Exactly one code point is accepted: an empty string yields no character, and "ab" stops with
  // pos at 1 of 2, so both fail.
  auto c = utf8::next(*s, pos);
  if (!c || pos != s->size()) return fail(error(key, "must be one character"));
  return *c;
}

Result<std::string> component_type(const json::Value& value, std::string_view role) {
  // Null is refused here, so a caller that allows null must check for it first.
  if (!value.is_object()) return failf("{} must be an object or null", role);
  auto it = value.find("type");
  if (it == value.end() || !it->is_string()) return failf("{} has no \"type\"", role);
  return it->get<std::string>();
}

std::optional<std::uint32_t> as_id(const json::Value& value) {
  if (!value.is_number_unsigned()) return std::nullopt;
  const auto v = value.get<std::uint64_t>();
  // Values of 2^32 and above, such as 4294967296, give no id.
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

}  // namespace tavi_voice::tokenizer::tokfile

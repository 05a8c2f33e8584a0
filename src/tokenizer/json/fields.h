// Reading the members of a tokenizer file's objects, with messages that name
// the component ("model \"BPE\": \"dropout\" must be a number").
//
// A member that is absent or null takes its default; a member of the wrong
// kind is an error. Pure functions; safe from any thread.
//
//   const Fields f(obj, "normalizer \"Replace\"");
//   std::string content = TRY(f.string("content"));
//   bool left = TRY(f.boolean("strip_left", true));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace tavi_voice::tokenizer::tokfile {

class Fields {
 public:
  Fields(const json::Value& object, std::string what) : object_(object), what_(std::move(what)) {}

  const std::string& what() const { return what_; }
  // The member, or null when absent or null.
  const json::Value* get(std::string_view key) const;

  Result<std::string> string(std::string_view key) const;  // required
  Result<std::optional<std::string>> optional_string(std::string_view key) const;
  Result<bool> boolean(std::string_view key, bool fallback) const;
  Result<std::optional<bool>> optional_boolean(std::string_view key) const;
  Result<std::uint64_t> count(std::string_view key) const;  // required
  Result<std::optional<std::uint64_t>> optional_count(std::string_view key) const;
  Result<std::uint32_t> id(std::string_view key) const;  // required, below 2^32
  Result<const json::Value*> array(std::string_view key) const;   // required
  Result<const json::Value*> object(std::string_view key) const;  // required
  // A string of exactly one character.
  Result<char32_t> character(std::string_view key, char32_t fallback) const;

  // An error about `key` of this component.
  Error error(std::string_view key, std::string_view problem) const;

 private:
  const json::Value& object_;
  std::string what_;
};

// The text of a file's "type" member of a component; `role` names the slot
// ("normalizer", "pre_tokenizer", ...).
Result<std::string> component_type(const json::Value& value, std::string_view role);

// A JSON number as a u32 id, if it is one.
std::optional<std::uint32_t> as_id(const json::Value& value);

}  // namespace tavi_voice::tokenizer::tokfile

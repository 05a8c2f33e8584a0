// JSON reading and writing over nlohmann::json value trees.
//
// The reader is our own recursive descent so that its failures carry fixed
// texts and a line and column: HTTP request bodies, safetensors headers and
// tokenizer files all go through it. Numbers keep their kind: a plain integer
// without sign is number_unsigned, a negative integer number_integer, anything
// with a fraction or exponent (or too large for 64 bits, or "-0") number_float.
// Objects hold their keys sorted in byte order; a repeated key keeps its last
// value. Strings are checked to be UTF-8.
//
// The writer produces compact text with object members in ascending byte order
// of their keys and floats in their shortest round-trip form.
//
// Pure functions of their inputs; safe from any thread.
//
//   auto v = json::parse(R"({"a":[1,2.5]})", json::kNestingLimit);
//   if (!v) return fail(v.error().to_error());
//   std::string text = json::write(*v);  // {"a":[1,2.5]}
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace tavi_voice::json {

using Value = nlohmann::json;
// An object's members, kept sorted by key.
using Object = Value::object_t;

// The reader's depth counter starts here; opening an array or object takes one
// off and reaching 0 fails, so at most kNestingLimit - 1 levels are accepted.
inline constexpr std::size_t kNestingLimit = 128;
// The largest request body the HTTP routes accept, in bytes.
inline constexpr std::size_t MAX_BODY_BYTES = 64000;

// Where and why reading stopped. `line` counts from 1; `column` counts the
// bytes of that line the reader had taken, the offending byte included (so 0
// right after a line feed or on empty input).
struct ParseError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // "<message> at line <line> column <column>"
  std::string to_string() const;
  // The same text as an Error of kind InvalidData.
  Error to_error() const;

  friend bool operator==(const ParseError&, const ParseError&) = default;
};

// Reads `text` as exactly one JSON value; only JSON white space may follow it.
// REQUIRES: 1 <= nesting_limit <= 1024 (the reader recurses once per level).
std::expected<Value, ParseError> parse(std::string_view text, std::size_t nesting_limit);

// Reads an HTTP request body as one JSON object. On failure returns the
// message of the 400 reply: "bad length" (empty or over MAX_BODY_BYTES), the
// reader's failure with its position, or "expected an object".
std::expected<Object, std::string> parse_json_object(std::string_view body);

// The compact text of `value`. Non-finite floats are written as null; string
// bytes other than the escaped ones are copied as they are.
// REQUIRES: `value` holds no binary or discarded value.
std::string write(const Value& value);
void write(std::string& out, const Value& value);

}  // namespace tavi_voice::json

/*
 * Implements the non-template parts of the JSON record reader: message rendering of found values,
 * the scalar readers, the variant-name reader and the array-length message texts. Every reader
 * here fails through invalid_type or invalid_value. Those render the found value with describe and
 * pass it to the shared record message builders. As a result each message names both the offending
 * value and what was expected.
 */
#include "cortts/src/config/record_reader.h"

#include <string>

#include <fmt/format.h>

namespace cortts::record_reader {

std::string describe(const json& value) {
  using namespace tavi_voice::record;
  // Signed and unsigned integers both render as integer text. Arrays, objects and binary values
  // are named only by kind, never by their content.
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return boolean_text(value.get<bool>());
    case json::value_t::number_unsigned:
      return integer_text(std::to_string(value.get<std::uint64_t>()));
    case json::value_t::number_integer:
      return integer_text(std::to_string(value.get<std::int64_t>()));
    case json::value_t::number_float:
      return float_text(value.get<double>());
    case json::value_t::string:
      return string_text(value.get_ref<const std::string&>());
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    case json::value_t::binary:
      return "bytes";
    // A discarded value leaves the switch and is described as "unit value" below.
    case json::value_t::discarded:
      break;
  }
  return "unit value";
}

Error invalid_type(const json& found, std::string_view expected) {
  return tavi_voice::record::invalid_type(describe(found), expected);
}

Error invalid_value(const json& found, std::string_view expected) {
  return tavi_voice::record::invalid_value(describe(found), expected);
}

Result<std::size_t> read_usize(const json& value) {
  if (value.is_number_unsigned()) return static_cast<std::size_t>(value.get<std::uint64_t>());
  if (value.is_number_integer()) {
    // Trees built in code hold non-negative integers as signed values too.
    const std::int64_t n = value.get<std::int64_t>();
    // Only the sign is judged a wrong value: -1 gives an invalid-value error, while 2.0 or "2"
    // give invalid-type errors.
    if (n < 0) return std::unexpected(invalid_value(value, "usize"));
    return static_cast<std::size_t>(n);
  }
  return std::unexpected(invalid_type(value, "usize"));
}

Result<float> read_f32(const json& value) {
  if (value.is_number_unsigned()) return static_cast<float>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<float>(value.get<std::int64_t>());
  // Floats are rounded to f32 through f32_from_f64; integers are converted by a plain cast.
  if (value.is_number_float()) return f32_from_f64(value.get<double>());
  return std::unexpected(invalid_type(value, "f32"));
}

Result<double> read_f64(const json& value) {
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  if (value.is_number_float()) return value.get<double>();
  return std::unexpected(invalid_type(value, "f64"));
}

Result<bool> read_bool(const json& value) {
  if (value.is_boolean()) return value.get<bool>();
  return std::unexpected(invalid_type(value, "a boolean"));
}

Result<std::string> read_string(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::unexpected(invalid_type(value, "a string"));
}

Result<std::size_t> read_variant_index(const json& value, std::span<const std::string_view> names) {
  const std::string* name = nullptr;
  const json* content = nullptr;
  if (value.is_string()) {
    name = &value.get_ref<const std::string&>();
  } else if (value.is_object()) {
    // The object form must have exactly one key. That key is the variant name and its value the
    // content, as in {"lut": null}.
    if (value.size() != 1) return std::unexpected(invalid_value(value, "map with a single key"));
    auto only = value.begin();
    name = &only.key();
    content = &only.value();
  } else {
    return std::unexpected(invalid_type(value, "string or map"));
  }
  // names.size() marks "not found"; the first matching name wins.
  std::size_t index = names.size();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == *name) {
      index = i;
      break;
    }
  }
  if (index == names.size()) return std::unexpected(unknown_variant(*name, names));
  // Only the object form carries content, and a unit variant accepts only null there: {"lut": 3}
  // fails as an invalid type expecting unit.
  if (content != nullptr && !content->is_null()) {
    return std::unexpected(invalid_type(*content, "unit"));
  }
  return index;
}

std::string short_array_text(std::string_view expecting, std::size_t fields) {
  // ("struct Point", 1) gives "struct Point with 1 element"; with 2 fields it gives "struct Point
  // with 2 elements".
  return fmt::format("{} with {} element{}", expecting, fields, fields == 1 ? "" : "s");
}

std::string long_array_text(ArrayOrigin origin, std::size_t fields) {
  // The tree origin gives a fixed text whatever the field count; set-aside records give a count
  // such as "3 elements in sequence".
  if (origin == ArrayOrigin::tree) return "fewer elements in array";
  return fmt::format("{} element{} in sequence", fields, fields == 1 ? "" : "s");
}

}  // namespace cortts::record_reader

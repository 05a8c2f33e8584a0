#include "cortts/src/config/record_reader.h"

#include <cfloat>
#include <limits>

#include <fmt/format.h>

#include "common/quoted.h"

namespace cortts::record_reader {

namespace {

// Shortest text that reads back as the same double, with ".0" added to a
// whole number so that it still reads as a floating-point value.
std::string float_text(double value) {
  std::string text = fmt::format("{}", value);
  if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case json::value_t::string:
      return "string " + tavi_voice::quote(value.get_ref<const std::string&>());
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    case json::value_t::binary:
      return "bytes";
    case json::value_t::discarded:
      break;
  }
  return "unit value";
}

Error missing_field(std::string_view key) { return Error(fmt::format("missing field `{}`", key)); }

Error invalid_length(std::size_t count, std::string_view expected) {
  return Error(fmt::format("invalid length {}, expected {}", count, expected));
}

Error invalid_type(const json& found, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", describe(found), expected));
}

Error invalid_value(const json& found, std::string_view expected) {
  return Error(fmt::format("invalid value: {}, expected {}", describe(found), expected));
}

std::string name_list(std::span<const std::string_view> names) {
  if (names.empty()) return "nothing";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string list = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) list += ", ";
    list += fmt::format("`{}`", names[i]);
  }
  return list;
}

Error unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  return Error(fmt::format("unknown variant `{}`, expected {}", name, name_list(names)));
}

Result<std::size_t> read_usize(const json& value) {
  if (value.is_number_unsigned()) return static_cast<std::size_t>(value.get<std::uint64_t>());
  if (value.is_number_integer()) {
    // Trees built in code hold non-negative integers as signed values too.
    const std::int64_t n = value.get<std::int64_t>();
    if (n < 0) return std::unexpected(invalid_value(value, "usize"));
    return static_cast<std::size_t>(n);
  }
  return std::unexpected(invalid_type(value, "usize"));
}

float f32_from_f64(double value) {
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  const double magnitude = std::fabs(value);
  if (magnitude > static_cast<double>(FLT_MAX)) {
    // Halfway between FLT_MAX and 2^128: from there on, rounding to nearest
    // (ties to even) gives infinity; below it, FLT_MAX.
    constexpr double kOverflow = 0x1.ffffffp127;
    const float rounded = magnitude >= kOverflow ? std::numeric_limits<float>::infinity() : FLT_MAX;
    return value < 0 ? -rounded : rounded;
  }
  return static_cast<float>(value);
}

Result<float> read_f32(const json& value) {
  if (value.is_number_unsigned()) return static_cast<float>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<float>(value.get<std::int64_t>());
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
    if (value.size() != 1) return std::unexpected(invalid_value(value, "map with a single key"));
    auto only = value.begin();
    name = &only.key();
    content = &only.value();
  } else {
    return std::unexpected(invalid_type(value, "string or map"));
  }
  std::size_t index = names.size();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == *name) {
      index = i;
      break;
    }
  }
  if (index == names.size()) return std::unexpected(unknown_variant(*name, names));
  if (content != nullptr && !content->is_null()) {
    return std::unexpected(invalid_type(*content, "unit"));
  }
  return index;
}

std::string short_array_text(std::string_view expecting, std::size_t fields) {
  return fmt::format("{} with {} element{}", expecting, fields, fields == 1 ? "" : "s");
}

std::string long_array_text(ArrayOrigin origin, std::size_t fields) {
  if (origin == ArrayOrigin::tree) return "fewer elements in array";
  return fmt::format("{} element{} in sequence", fields, fields == 1 ? "" : "s");
}

}  // namespace cortts::record_reader

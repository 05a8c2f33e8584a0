/*
 * Builds the message errors that the record readers return and the renderings of found values
 * placed in them. Each error builder fills one fixed template through Error::format. The two
 * "unknown" errors get their expected part from name_list. invalid_type and invalid_value expect
 * their found part from boolean_text, integer_text, float_text or string_text. f32_from_f64
 * narrows a double and handles NaN and magnitudes beyond the f32 range itself.
 */
#include "common/record.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/quoted.h"

namespace tavi_voice::record {

Error missing_field(std::string_view key) { return Error::format("missing field `{}`", key); }

Error duplicate_field(std::string_view key) { return Error::format("duplicate field `{}`", key); }

Error unknown_field(std::string_view key, std::span<const std::string_view> names) {
  return Error::format("unknown field `{}`, expected {}", key, name_list(names));
}

Error unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  return Error::format("unknown variant `{}`, expected {}", name, name_list(names));
}

Error invalid_length(std::size_t count, std::string_view expected) {
  return Error::format("invalid length {}, expected {}", count, expected);
}

Error invalid_type(std::string_view found, std::string_view expected) {
  return Error::format("invalid type: {}, expected {}", found, expected);
}

Error invalid_value(std::string_view found, std::string_view expected) {
  return Error::format("invalid value: {}, expected {}", found, expected);
}

// The separator goes before every name but the first, so three names "a", "b", "c" give "one of
// `a`, `b`, `c`".
std::string name_list(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0: return "there are no fields";
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
      }
      return out;
    }
  }
}

std::string boolean_text(bool value) { return fmt::format("boolean `{}`", value); }

std::string integer_text(std::string_view digits) { return fmt::format("integer `{}`", digits); }

std::string float_text(double value) {
  std::string number;
  if (std::isnan(value)) {
    number = "NaN";
  } else if (std::isinf(value)) {
    number = value > 0 ? "inf" : "-inf";
  } else {
    // With no precision, fixed notation gives the shortest digits that read back as the same
    // double. The longest such form, the smallest subnormal's, needs a few hundred characters with
    // its leading "0.", so 400 bytes holds any finite double.
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    ensure(ec == std::errc(), "a double fits its fixed notation buffer");
    number.assign(buf, end);
    // A whole number has no point in fixed form: 3.0 renders "3" and becomes "3.0", while 0.5
    // stays "0.5".
    if (number.find('.') == std::string::npos) number += ".0";
  }
  return fmt::format("floating point `{}`", number);
}

std::string string_text(std::string_view text) { return "string " + quote(text); }

float f32_from_f64(double value) {
  // Any NaN input gives the same quiet NaN; its sign and payload are not carried over.
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  const double magnitude = std::fabs(value);
  if (magnitude > static_cast<double>(FLT_MAX)) {
    // Halfway between FLT_MAX and 2^128: from there on, rounding to nearest
    // (ties to even) gives infinity; below it, FLT_MAX.
    constexpr double kOverflow = 0x1.ffffffp127;
    // A magnitude of 1e39 is past kOverflow and gives infinity; one between FLT_MAX and kOverflow
    // gives FLT_MAX, and the sign is put back after.
    const float rounded = magnitude >= kOverflow ? std::numeric_limits<float>::infinity() : FLT_MAX;
    return value < 0 ? -rounded : rounded;
  }
  // Inside ±FLT_MAX the built-in conversion is defined, so only the out-of-range ends need the
  // explicit cases above.
  return static_cast<float>(value);
}

}  // namespace tavi_voice::record

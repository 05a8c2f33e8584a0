// Reading typed records from a JSON value tree.
//
// Every record of the model configuration is read by one mechanism, driven by
// a table of its fields in declaration order (`RecordSpec`, entries as in
// common/record.h, whose messages and renderings it shares): an object gives
// the fields by key (keys visited in ascending byte order, undeclared keys
// ignored, missing required fields reported last, first in declaration
// order), an array gives them by position. Field values are read by small
// reader functions (`read_usize`, `read_f32`, `read_list<...>`, ...). Every
// failure is an Error whose message names the offending value and what was
// expected, e.g. "invalid type: floating point `512.5`, expected usize".
//
// Stateless; the tables are constant data. Safe from any thread.
//
//   constexpr Field<Point> kPointFields[] = {field<&Point::x, read_usize>("x", Presence::required)};
//   constexpr RecordSpec<Point> kPoint{"struct Point", kPointFields, ArrayOrigin::tree};
//   Result<Point> p = read_record(kPoint, nlohmann::json::parse(R"({"x": 3})"));
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/record.h"

namespace cortts::record_reader {

using nlohmann::json;
using tavi_voice::Error;
using tavi_voice::Result;

// ---- Messages ---------------------------------------------------------------

using tavi_voice::record::f32_from_f64;
using tavi_voice::record::invalid_length;
using tavi_voice::record::missing_field;
using tavi_voice::record::name_list;
using tavi_voice::record::unknown_variant;

// How a found value is named in messages: "null", "boolean `true`",
// "integer `-1`", "floating point `512.5`", "string \"x\"" (the text in
// quoted form, escapes included), "sequence", "map".
std::string describe(const json& value);

// The invalid-type and invalid-value messages for a found value.
Error invalid_type(const json& found, std::string_view expected);
Error invalid_value(const json& found, std::string_view expected);

// ---- Scalar and container readers ---------------------------------------------

// A non-negative integer. Negative: invalid value; any other kind: invalid type.
Result<std::size_t> read_usize(const json& value);
// Any number, rounded to the nearest f32; beyond the f32 range it becomes ±inf.
Result<float> read_f32(const json& value);
Result<double> read_f64(const json& value);
Result<bool> read_bool(const json& value);
Result<std::string> read_string(const json& value);

// Null: not given; anything else read by `Read`.
template <auto Read>
auto read_optional(const json& value)
    -> Result<std::optional<typename decltype(Read(value))::value_type>> {
  using T = typename decltype(Read(value))::value_type;
  if (value.is_null()) return std::optional<T>{};
  auto item = Read(value);
  if (!item) return std::unexpected(std::move(item).error());
  return std::optional<T>{std::move(*item)};
}

// An array whose every element is read by `Read`; else "a sequence".
template <auto Read>
auto read_list(const json& value) -> Result<std::vector<typename decltype(Read(value))::value_type>> {
  using T = typename decltype(Read(value))::value_type;
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<T> items;
  items.reserve(value.size());
  for (const json& element : value) {
    auto item = Read(element);
    if (!item) return std::unexpected(std::move(item).error());
    items.push_back(std::move(*item));
  }
  return items;
}

// An object whose every value is read by `Read`, keyed by its keys; else "a map".
template <auto Read>
auto read_map(const json& value)
    -> Result<std::map<std::string, typename decltype(Read(value))::value_type>> {
  using T = typename decltype(Read(value))::value_type;
  if (!value.is_object()) return std::unexpected(invalid_type(value, "a map"));
  std::map<std::string, T> items;
  for (const auto& [key, element] : value.items()) {
    auto item = Read(element);
    if (!item) return std::unexpected(std::move(item).error());
    items.emplace(key, std::move(*item));
  }
  return items;
}

// ---- Enumerations -------------------------------------------------------------

// Reads a variant given as its name (a string) or as an object with that
// single key whose value is null. `names` lists the variants by value.
Result<std::size_t> read_variant_index(const json& value, std::span<const std::string_view> names);

template <typename E, std::size_t N>
Result<E> read_enum(const json& value, const std::array<std::string_view, N>& names) {
  auto index = read_variant_index(value, names);
  if (!index) return std::unexpected(std::move(index).error());
  return static_cast<E>(*index);
}

// ---- Records ------------------------------------------------------------------

// Presence in the object form as in common/record.h. In the array form the
// position of a required or optional field must be reached; a defaulted field
// past the array's end keeps its default.
using tavi_voice::record::field;
using tavi_voice::record::Presence;

// Which message an array with too many elements gives: a record read straight
// from the value tree says "fewer elements in array", one read from values set
// aside while looking for a tag says "{n} elements in sequence".
enum class ArrayOrigin { tree, set_aside };

template <typename R>
using Field = tavi_voice::record::Field<R, const json&>;

template <typename R>
struct RecordSpec {
  std::string_view expecting;  // "struct TTSConfig"
  std::span<const Field<R>> fields;
  ArrayOrigin origin;
};

std::string short_array_text(std::string_view expecting, std::size_t fields);
std::string long_array_text(ArrayOrigin origin, std::size_t fields);

// Reads `value` as the record of `spec`. The record starts default-constructed:
// its member initialisers are the fields' defaults.
template <typename R>
Result<R> read_record(const RecordSpec<R>& spec, const json& value) {
  R record{};
  if (value.is_object()) {
    std::vector<bool> seen(spec.fields.size(), false);
    // nlohmann::json keeps object keys in a std::map: ascending byte order.
    for (const auto& [key, element] : value.items()) {
      const auto i = tavi_voice::record::field_index(spec.fields, key);
      if (!i) continue;
      auto read = spec.fields[*i].read(record, element);
      if (!read) return std::unexpected(std::move(read).error());
      seen[*i] = true;
    }
    auto complete = tavi_voice::record::check_required(spec.fields, seen);
    if (!complete) return std::unexpected(std::move(complete).error());
    return record;
  }
  if (value.is_array()) {
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
      if (i < value.size()) {
        auto read = spec.fields[i].read(record, value[i]);
        if (!read) return std::unexpected(std::move(read).error());
      } else if (spec.fields[i].presence != Presence::defaulted) {
        return std::unexpected(
            invalid_length(i, short_array_text(spec.expecting, spec.fields.size())));
      }
    }
    if (value.size() > spec.fields.size()) {
      return std::unexpected(
          invalid_length(value.size(), long_array_text(spec.origin, spec.fields.size())));
    }
    return record;
  }
  return std::unexpected(invalid_type(value, spec.expecting));
}

}  // namespace cortts::record_reader

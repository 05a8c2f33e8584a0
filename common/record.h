// The vocabulary of the typed-record readers: the configuration document's
// YAML reader (src/config/yaml_reader.h) and the model configuration's JSON
// reader (cortts/src/config/record_reader.h) read records the same way and say
// the same things, while each keeps the traversal its format's rules need.
//
// Shared here: the presence of a field, the table entry that reads a field
// into its record member, the lookup and the missing-field test over a table,
// the message templates, the renderings of found values in messages, and the
// conversion of a double to the nearest f32.
//
// Tables are constant data; the functions are pure. Safe from any thread.
//
//   constexpr Field<Point, const Json&> kPoint[] = {field<&Point::x, read_usize>("x", required)};
//   TRY(kPoint[0].read(point, value));          // point.x = read_usize(value)
//   invalid_type(boolean_text(true), "usize");  // "invalid type: boolean `true`, expected usize"
#pragma once

#include <cstddef>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace tavi_voice::record {

// ---- Messages ---------------------------------------------------------------

// "missing field `{key}`"
Error missing_field(std::string_view key);
// "duplicate field `{key}`"
Error duplicate_field(std::string_view key);
// "unknown field `{key}`, expected {name_list(names)}"
Error unknown_field(std::string_view key, std::span<const std::string_view> names);
// "unknown variant `{name}`, expected {name_list(names)}"
Error unknown_variant(std::string_view name, std::span<const std::string_view> names);
// "invalid length {count}, expected {expected}"
Error invalid_length(std::size_t count, std::string_view expected);
// "invalid type: {found}, expected {expected}", `found` rendered as below.
Error invalid_type(std::string_view found, std::string_view expected);
// "invalid value: {found}, expected {expected}"
Error invalid_value(std::string_view found, std::string_view expected);

// "`a`" for one name, "`a` or `b`" for two, "one of `a`, `b`, `c`" for more;
// "there are no fields" for none.
std::string name_list(std::span<const std::string_view> names);

// ---- Found values in messages -----------------------------------------------

// "boolean `true`"
std::string boolean_text(bool value);
// "integer `{digits}`", the digits as given (a sign, a width suffix included).
std::string integer_text(std::string_view digits);
// "floating point `{number}`": the shortest digits that read back as the same
// double, never in exponent notation, with ".0" added to a whole number
// (1e20 reads "100000000000000000000.0"); "NaN", "inf", "-inf".
std::string float_text(double value);
// "string " followed by the text in quoted form.
std::string string_text(std::string_view text);

// ---- Numbers ----------------------------------------------------------------

// The nearest f32 to `value` (ties to even), ±inf when it lies beyond the f32
// range, NaN for NaN (a plain conversion of an out-of-range double is
// undefined behaviour).
float f32_from_f64(double value);

// ---- Records ----------------------------------------------------------------

// How a record treats a field its input does not give; each traversal states
// the details (an array position, a null value).
enum class Presence {
  required,   // absent: the missing-field failure
  optional,   // absent: not given (the member is a std::optional)
  defaulted,  // absent: the member keeps the record's default
};

// One entry of a record's table of fields, in declaration order: the key,
// its presence, and the reader that stores the field's value in the record
// from the traversal's node (`Node...`: a JSON value, or a YAML reader and
// the node's first event).
template <typename R, typename... Node>
struct Field {
  std::string_view key;
  Presence presence;
  Result<void> (*read)(R& record, Node... node);
};

template <typename M>
struct MemberOf;
template <typename R, typename T>
struct MemberOf<T R::*> {
  using Record = R;
  using Type = T;
};

// A reader function's node parameters, and the entry function that stores
// what it reads in the member.
template <typename F>
struct ReaderOf;
template <typename T, typename... Node>
struct ReaderOf<Result<T> (*)(Node...)> {
  template <typename R>
  using FieldOf = Field<R, Node...>;

  template <typename R, auto Member, auto Read>
  static Result<void> store(R& record, Node... node) {
    auto value = Read(node...);
    if (!value) return std::unexpected(std::move(value).error());
    record.*Member = std::move(*value);
    return {};
  }
};

// The table entry for `Member`, whose value `Read(node...)` gives (a function
// returning a Result of the member's type, or of a type it is assigned from).
template <auto Member, auto Read>
constexpr auto field(std::string_view key, Presence presence) {
  using R = typename MemberOf<decltype(Member)>::Record;
  using Reader = ReaderOf<decltype(Read)>;
  return typename Reader::template FieldOf<R>{key, presence,
                                              &Reader::template store<R, Member, Read>};
}

// The place of `key` in a table of fields (exact bytes), if any.
template <typename Fields>
std::optional<std::size_t> field_index(const Fields& fields, std::string_view key) {
  for (std::size_t i = 0; i < std::size(fields); ++i)
    if (fields[i].key == key) return i;
  return std::nullopt;
}

// The missing-field failure for the first required field of a table, in
// declaration order, whose `seen` entry is false.
template <typename Fields, typename Seen>
Result<void> check_required(const Fields& fields, const Seen& seen) {
  for (std::size_t i = 0; i < std::size(fields); ++i)
    if (fields[i].presence == Presence::required && !seen[i])
      return std::unexpected(missing_field(fields[i].key));
  return {};
}

}  // namespace tavi_voice::record

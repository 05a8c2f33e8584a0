// Reading one YAML document into typed records.
//
// A Reader parses the whole first document of a text up front with libyaml
// and keeps its events. A syntax error becomes the last event, so that a
// record reader that fails earlier in the text reports its own failure first.
// Parsing stops at the first collection nested deeper than the nesting limit:
// a final event there fails with "recursion limit exceeded", the failure a
// reader meets at that node anyway.
// An anchored node is kept as a range of events; an alias replays that range,
// and every replay counts against a bound so that nested aliases cannot blow
// up. Plain scalars are resolved here by the YAML core schema (libyaml does no
// type resolution). Records are read by one generic field loop over a table of
// keys in declaration order (read_record), with the table entries, messages
// and renderings of common/record.h.
//
// Ownership: the Reader owns copies of every event's text; values read out of
// it are independent copies. Thread-safety: a Reader is used by one thread at a
// time; the free functions are pure.
//
//   yaml::Reader reader(text);
//   auto ratios = yaml::read_value<std::vector<std::uint64_t>>(reader);
//   if (ratios) TRY(reader.finish());
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/record.h"

namespace tavi_voice::config::yaml {

// A place in the text; zero-based as libyaml counts, printed one-based.
struct Mark {
  std::size_t line = 0;
  std::size_t column = 0;
  friend bool operator==(const Mark&, const Mark&) = default;
};

// A failure of the text itself: libyaml's own message (or an alias to an
// anchor that is not defined before it) and where it arose.
struct SyntaxError {
  std::string message;  // the core message, e.g. "did not find expected key"
  Mark mark;
  // "<message> at line L column C"
  std::string to_string() const;
};

enum class EventKind { Scalar, MappingStart, MappingEnd, SequenceStart, SequenceEnd, Alias, Error };

struct Event {
  EventKind kind = EventKind::Scalar;
  std::string value;               // a scalar's text, quoting and escapes resolved
  std::optional<std::string> tag;  // as libyaml resolves it: "!x", "tag:yaml.org,2002:str"
  bool plain = false;              // a scalar written without quotes or block indicator
  std::size_t target_begin = 0;    // an alias: the anchored node's events [begin, end)
  std::size_t target_end = 0;
};

struct Limits {
  // Mappings and sequences that may be open at once.
  std::size_t nesting = 128;
  // Alias replays in one read; unset: 100 per event of the document.
  std::optional<std::size_t> replays;
};

class Reader {
 public:
  // Parses the first document of `text`. An empty text, or one with only
  // comments, is one document whose root is an empty plain scalar. Never
  // fails: a syntax error is kept as the final event.
  explicit Reader(std::string_view text, Limits limits = {});

  // Takes the next node's first event; an alias is replaced by the first event
  // of its anchored node, whose remaining events follow. Fails at a syntax
  // error, or when the replay bound is exceeded.
  Result<const Event*> next_node();
  // When the next event is `end` (MappingEnd or SequenceEnd), takes it and
  // yields true; fails at a syntax error.
  Result<bool> end_of(EventKind end);

  // Takes one unit of the nesting budget for a mapping or sequence being
  // entered ("recursion limit exceeded" when none is left); leave() returns it.
  Result<void> enter();
  void leave();

  // After the root node was read: a syntax error later in the document, then
  // a second document, are failures.
  Result<void> finish();

  // The syntax error that ends the events, if any (for inspection).
  const std::optional<SyntaxError>& syntax_error() const { return error_; }

 private:
  struct Replay {
    std::size_t end;        // where the replayed range ends
    std::size_t resume_at;  // the event after the alias
  };
  void pop_finished_replays();
  Error error_value() const;

  std::vector<Event> events_;
  std::optional<SyntaxError> error_;          // the final Error event's details
  std::optional<SyntaxError> trailing_error_;  // a syntax error after the first document
  bool second_document_ = false;
  bool nesting_exceeded_ = false;  // the final Error event stands for the nesting limit
  std::size_t pos_ = 0;
  std::vector<Replay> replays_;
  std::size_t replay_count_ = 0;
  std::size_t max_replays_ = 0;
  std::size_t depth_left_ = 0;
};

// --- Core-schema resolution of plain scalar texts -------------------------

// ~, null, Null, NULL (the empty text is handled by the callers).
bool parse_null(std::string_view text);
// true, True, TRUE, false, False, FALSE.
std::optional<bool> parse_bool(std::string_view text);
// Decimal (no leading zero), or 0x / 0o / 0b digits; at most one leading +.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);
// Integer, decimal or exponent notation, or .inf, -.inf, .nan in their casings;
// a number that overflows the double range is not a number.
std::optional<double> parse_float(std::string_view text);

// A scalar written plain with an empty text.
bool is_empty_plain(const Event& e);
// A plain scalar that is empty or reads ~, null, Null or NULL.
bool is_null(const Event& e);

// The found node in messages: "unit value", "map", "sequence",
// "boolean `true`", "integer `-1`", "floating point `1.5`", "string \"x\"".
std::string describe(const Event& e);
// "invalid type: <found>, expected <expected>"
Error invalid_type(const Event& found, std::string_view expected);

// --- Value kinds -----------------------------------------------------------
// Each reads the node whose first event `e` was just taken from the reader.

Result<void> read_into(Reader& r, const Event& e, std::uint64_t& out);  // "usize"
Result<void> read_into(Reader& r, const Event& e, float& out);          // "f32"
Result<void> read_into(Reader& r, const Event& e, double& out);         // "f64"
Result<void> read_into(Reader& r, const Event& e, bool& out);           // "a boolean"
Result<void> read_into(Reader& r, const Event& e, std::string& out);    // "a string"
// A sequence of unsigned integers; an empty plain scalar is the empty list.
Result<void> read_into(Reader& r, const Event& e, std::vector<std::uint64_t>& out);
// A mapping of texts, the later of two equal keys kept; empty plain: empty map.
Result<void> read_into(Reader& r, const Event& e, std::map<std::string, std::string>& out);

// A record with a table of keys (see read_record).
template <typename T>
concept YamlRecord = requires(Reader& r, const Event& e) {
  { T::from_yaml(r, e) } -> std::same_as<Result<T>>;
};
template <YamlRecord T>
Result<void> read_into(Reader& r, const Event& e, T& out) {
  out = TRY(T::from_yaml(r, e));
  return {};
}

// An optional kind: a null scalar leaves it not given.
template <typename T>
Result<void> read_into(Reader& r, const Event& e, std::optional<T>& out) {
  if (is_null(e)) {
    out.reset();
    return {};
  }
  T value{};
  TRY(read_into(r, e, value));
  out = std::move(value);
  return {};
}

// Reads the next node as a T.
template <typename T>
Result<T> read_value(Reader& r) {
  const Event* e = TRY(r.next_node());
  T value{};
  TRY(read_into(r, *e, value));
  return value;
}

// --- Records ---------------------------------------------------------------

// Presence as in common/record.h; a null value of an optional key leaves it
// not given too.
using record::Presence;

// A table entry: the key and how its node is read into the record.
template <typename R>
using Key = record::Field<R, Reader&, const Event&>;

// The node of a key read as the member's own kind (its read_into).
template <typename T>
Result<T> read_node(Reader& r, const Event& e) {
  T value{};
  TRY(read_into(r, e, value));
  return value;
}

// A table entry for the member `Member`, read by the read_into of its type.
template <auto Member>
constexpr Key<typename record::MemberOf<decltype(Member)>::Record> key(std::string_view name,
                                                                        Presence presence) {
  constexpr auto read = &read_node<typename record::MemberOf<decltype(Member)>::Type>;
  return record::field<Member, read>(name, presence);
}

// A table entry for the member `Member`, read by `Read(reader, node)`.
template <auto Member, auto Read>
constexpr Key<typename record::MemberOf<decltype(Member)>::Record> key(std::string_view name,
                                                                        Presence presence) {
  return record::field<Member, Read>(name, presence);
}

// The place of `name` among the keys (exact bytes), or the undeclared-key failure.
template <typename R, std::size_t N>
Result<std::size_t> find_key(const std::array<Key<R>, N>& keys, std::string_view name) {
  if (const std::optional<std::size_t> i = record::field_index(keys, name)) return *i;
  std::array<std::string_view, N> names;
  for (std::size_t i = 0; i < N; ++i) names[i] = keys[i].key;
  return fail(record::unknown_field(name, names));
}

// Reads a key of a mapping: any scalar gives its text.
Result<std::string> read_key(Reader& r);

// Reads the record whose node begins with `e`: a mapping, field by field in
// document order, or an empty plain scalar as a mapping without entries; any
// other node is refused with `expecting`. An undeclared key is refused as it
// is met, a repeated key before its value is read, and when the mapping ends
// the first missing required key in declaration order. Absent optional and
// defaulted keys keep the values of a value-initialised R.
template <typename R, std::size_t N>
Result<R> read_record(Reader& r, const Event& e, const std::array<Key<R>, N>& keys,
                      std::string_view expecting) {
  R record{};
  std::array<bool, N> seen{};
  if (e.kind == EventKind::MappingStart) {
    TRY(r.enter());
    while (!TRY(r.end_of(EventKind::MappingEnd))) {
      const std::string name = TRY(read_key(r));
      const std::size_t i = TRY(find_key(keys, name));
      if (seen[i]) return fail(record::duplicate_field(keys[i].key));
      seen[i] = true;
      const Event* value = TRY(r.next_node());
      TRY(keys[i].read(record, r, *value));
    }
    r.leave();
  } else if (!is_empty_plain(e)) {
    return fail(invalid_type(e, expecting));
  }
  TRY(record::check_required(keys, seen));
  return record;
}

}  // namespace tavi_voice::config::yaml

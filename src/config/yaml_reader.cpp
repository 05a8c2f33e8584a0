/*
 * Turns YAML text into a flat list of events with libyaml and serves them to the record readers
 * one node at a time. The Reader constructor parses the whole text first, resolving each alias to
 * the event range of a finished anchored node and stopping at the first syntax error, excess
 * nesting or second document, marked by an Error event or held for finish. next_node, end_of,
 * enter, leave and finish then walk that list, replaying alias ranges from a stack against a
 * budget. The scalar helpers follow the core schema for null, booleans, integers and floats, and
 * describe mistyped nodes for messages.
 */
#include "src/config/yaml_reader.h"

#include <yaml.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>

#include <fmt/format.h>


namespace tavi_voice::config::yaml {
namespace {

using u128 = unsigned __int128;

constexpr std::string_view kMoreThanOneDocument =
    "deserializing from YAML containing more than one document is not supported";
constexpr std::string_view kRecursionLimitExceeded = "recursion limit exceeded";

// --- libyaml ---------------------------------------------------------------

struct ParserGuard {
  // Ties the parser's release to scope, so every break out of the constructor's parse loop still
  // frees it; copying is deleted so it is freed exactly once.
  yaml_parser_t parser;
  ParserGuard() {
    if (!yaml_parser_initialize(&parser)) panic("cannot initialise the YAML parser");
  }
  ~ParserGuard() { yaml_parser_delete(&parser); }
  ParserGuard(const ParserGuard&) = delete;
  ParserGuard& operator=(const ParserGuard&) = delete;
};

// Frees each libyaml event at the end of its loop iteration; the strings an Event needs are copied
// out before that.
struct EventGuard {
  yaml_event_t event;
  ~EventGuard() { yaml_event_delete(&event); }
};

// libyaml leaves tag and anchor pointers null when absent; these become the empty string, which
// the Open record takes as no anchor.
std::string text_of(const yaml_char_t* s) {
  return s == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(s));
}

Mark mark_of(const yaml_mark_t& m) { return Mark{m.line, m.column}; }

Event event_of(EventKind kind) {
  Event e;
  e.kind = kind;
  return e;
}

// The line and column (in characters) of a byte offset: libyaml reports
// encoding errors by offset only.
Mark mark_at_offset(std::string_view text, std::size_t offset) {
  Mark m;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++m.line;
      m.column = 0;
    } else if ((c & 0xC0) != 0x80) {
      ++m.column;
    }
  }
  return m;
}

SyntaxError parser_error(const yaml_parser_t& p, std::string_view text) {
  if (p.error == YAML_MEMORY_ERROR) panic("out of memory while parsing YAML");
  SyntaxError e;
  e.message = p.problem != nullptr ? p.problem : "invalid YAML";
  // Reader errors (bad encoding) carry only a byte offset, so their mark is recomputed from the
  // text; every other kind of error carries its own mark.
  e.mark = p.error == YAML_READER_ERROR ? mark_at_offset(text, p.problem_offset)
                                        : mark_of(p.problem_mark);
  return e;
}

// --- scalars ---------------------------------------------------------------

constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";
constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
constexpr std::string_view kFloatTag = "tag:yaml.org,2002:float";
constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";

// Leading zeros followed by digits: a string, not a number.
bool digits_but_not_number(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  // After an optional sign, a zero followed by at least one more character, all digits: "007" and
  // "-01" qualify, "0" and "0.5" do not.
  if (s.size() <= 1 || s[0] != '0') return false;
  for (char c : s.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Digits in `radix`, at least one, none other; fails past `max`.
std::optional<u128> parse_digits(std::string_view s, unsigned radix, u128 max) {
  if (s.empty()) return std::nullopt;
  u128 value = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      d = static_cast<unsigned>(c - 'a') + 10;
    } else if (c >= 'A' && c <= 'Z') {
      d = static_cast<unsigned>(c - 'A') + 10;
    } else {
      return std::nullopt;
    }
    if (d >= radix) return std::nullopt;
    // Checked before multiplying: value × radix + d ≤ max holds exactly when value ≤ (max − d) /
    // radix with integer division; e.g. max 255, radix 10, d 6 allows value 24 (giving 246) and
    // refuses 25 (which would give 256).
    if (value > (max - d) / radix) return std::nullopt;
    value = value * radix + d;
  }
  return value;
}

// Strips a 0x, 0o or 0b prefix from `s` and returns its radix, leaving `s` untouched otherwise;
// only lower-case prefix letters count.
std::optional<unsigned> radix_prefix(std::string_view& s) {
  if (s.size() < 2 || s[0] != '0') return std::nullopt;
  unsigned radix = 0;
  switch (s[1]) {
    case 'x': radix = 16; break;
    case 'o': radix = 8; break;
    case 'b': radix = 2; break;
    default: return std::nullopt;
  }
  s.remove_prefix(2);
  return radix;
}

bool starts_with_sign(std::string_view s) { return !s.empty() && (s[0] == '+' || s[0] == '-'); }

// A non-negative integer of the core schema up to `max`.
std::optional<u128> parse_unsigned_up_to(std::string_view text, u128 max) {
  std::string_view s = text;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  std::string_view rest = s;
  // A prefixed text that fails to parse falls through to decimal, which then refuses the prefix
  // letter; e.g. "0x" alone has no hex digits, and as decimal fails on the x.
  if (auto radix = radix_prefix(rest)) {
    if (starts_with_sign(rest)) return std::nullopt;
    if (auto v = parse_digits(rest, *radix, max)) return v;
  }
  // Refuses a second sign ("+-1", "++1") and leading-zero texts such as "012", which the schema
  // reads as strings.
  if (starts_with_sign(s) || digits_but_not_number(text)) return std::nullopt;
  return parse_digits(s, 10, max);
}

// The magnitude of a negative integer of the core schema up to `max`.
std::optional<u128> parse_negative_up_to(std::string_view text, u128 max) {
  // Returns only the magnitude, so "-5" gives 5 and "-0" gives 0; the caller puts the sign back.
  if (text.empty() || text[0] != '-') return std::nullopt;
  std::string_view rest = text.substr(1);
  if (auto radix = radix_prefix(rest)) {
    if (auto v = parse_digits(rest, *radix, max)) return v;
  }
  if (digits_but_not_number(text)) return std::nullopt;
  return parse_digits(text.substr(1), 10, max);
}

std::string u128_decimal(u128 v) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return digits;
}

// An integer as the found node of a message, or nothing when `text` is none.
std::optional<std::string> describe_int(std::string_view text) {
  // Tries the narrowest type first (u64, then i64 down to −2^63, then u128, then i128), so only
  // values beyond 64 bits get an "as u128" or "as i128" suffix.
  constexpr u128 kU64 = std::numeric_limits<std::uint64_t>::max();
  constexpr u128 kI64Neg = u128{1} << 63;
  constexpr u128 kU128 = ~u128{0};
  constexpr u128 kI128Neg = u128{1} << 127;
  if (auto v = parse_unsigned_up_to(text, kU64)) return record::integer_text(u128_decimal(*v));
  if (auto v = parse_negative_up_to(text, kI64Neg)) {
    return record::integer_text(fmt::format("{}{}", *v == 0 ? "" : "-", u128_decimal(*v)));
  }
  if (auto v = parse_unsigned_up_to(text, kU128)) {
    return fmt::format("{} as u128", record::integer_text(u128_decimal(*v)));
  }
  if (auto v = parse_negative_up_to(text, kI128Neg)) {
    return fmt::format("{} as i128", record::integer_text(fmt::format("-{}", u128_decimal(*v))));
  }
  return std::nullopt;
}

std::string describe_untagged_plain(std::string_view v) {
  // Untagged plain scalars are classified in the core schema's order: null (the empty text
  // included), bool, integer, float, and otherwise string.
  if (v.empty() || parse_null(v)) return "unit value";
  if (auto b = parse_bool(v)) return record::boolean_text(*b);
  if (auto i = describe_int(v)) return *i;
  // Leading-zero texts like "012" are kept from the float parser, which would otherwise accept
  // them as 12.
  if (!digits_but_not_number(v)) {
    if (auto f = parse_float(v)) return record::float_text(*f);
  }
  return record::string_text(v);
}

std::string describe_scalar(const Event& e) {
  const std::string_view v = e.value;
  // Tags beginning with '!' are local and ignored here; a standard tag forces its kind, and a
  // value that does not fit that kind is described as a string.
  if (e.tag && !e.tag->starts_with('!')) {
    if (*e.tag == kBoolTag) {
      if (auto b = parse_bool(v)) return record::boolean_text(*b);
    } else if (*e.tag == kIntTag) {
      if (auto i = describe_int(v)) return *i;
    } else if (*e.tag == kFloatTag) {
      if (auto f = parse_float(v)) return record::float_text(*f);
    } else if (*e.tag == kNullTag) {
      if (parse_null(v) || v.empty()) return "unit value";
    }
    return record::string_text(v);
  }
  if (!e.plain) return record::string_text(v);
  return describe_untagged_plain(v);
}

Result<const Event*> take_scalar(const Event& e, std::string_view expected) {
  // Numbers and booleans come only from plain scalars, so a quoted "5" is refused where an integer
  // is expected.
  if (e.kind != EventKind::Scalar || !e.plain) return fail(invalid_type(e, expected));
  return &e;
}

// The text of a scalar node; a mapping or sequence is refused with `expected`.
Result<std::string> scalar_text(const Event& e, std::string_view expected) {
  // Any scalar style is accepted as text, so 5 and "5" both read as the string "5".
  if (e.kind != EventKind::Scalar) return fail(invalid_type(e, expected));
  return e.value;
}

}  // namespace

// --- SyntaxError -------------------------------------------------------------

std::string SyntaxError::to_string() const {
  return fmt::format("{} at line {} column {}", message, mark.line + 1, mark.column + 1);
}

// --- Reader ------------------------------------------------------------------

Reader::Reader(std::string_view text, Limits limits) : depth_left_(limits.nesting) {
  // The whole text is parsed here, before any node is read; the parser is freed when the
  // constructor returns, and the Reader keeps only its own copies of the events.
  ParserGuard guard;
  yaml_parser_t& parser = guard.parser;
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());

  // An anchor maps to its node's event range once the node is complete; while
  // the node is still open the anchor is pending and an alias to it is refused.
  struct Anchor {
    std::optional<std::size_t> begin, end;
  };
  std::map<std::string, Anchor> anchors;
  struct Open {
    std::size_t begin;
    std::string anchor;  // empty: none
  };
  std::vector<Open> open;
  // Tracks the first document: before it starts, inside it, and after its end, when another
  // document start or a syntax error is held back for finish instead of cutting the events.
  enum class Stage { before, inside, after } stage = Stage::before;

  // An Error event marks where reading must stop; the syntax error it stands for is kept beside
  // the events for error_value.
  auto push_error = [&](SyntaxError e) {
    events_.push_back(event_of(EventKind::Error));
    error_ = std::move(e);
  };

  for (bool done = false; !done;) {
    EventGuard g;
    if (!yaml_parser_parse(&parser, &g.event)) {
      // yaml_parser_parse leaves the event empty on failure.
      SyntaxError e = parser_error(parser, text);
      if (stage == Stage::after) {
        trailing_error_ = std::move(e);
      } else {
        push_error(std::move(e));
      }
      break;
    }
    const yaml_event_t& ev = g.event;
    if (ev.type == YAML_STREAM_START_EVENT) continue;
    // An empty stream yields one empty plain scalar as the root, which reads as null.
    if (ev.type == YAML_STREAM_END_EVENT) {
      if (stage == Stage::before) {
        Event root = event_of(EventKind::Scalar);
        root.plain = true;
        events_.push_back(std::move(root));
      }
      break;
    }
    if (ev.type == YAML_DOCUMENT_START_EVENT) {
      if (stage == Stage::after) {
        // The second document is never parsed; the first is still read in full, and finish then
        // refuses.
        second_document_ = true;
        break;
      }
      stage = Stage::inside;
      continue;
    }
    if (ev.type == YAML_DOCUMENT_END_EVENT) {
      stage = Stage::after;
      continue;
    }

    const std::size_t index = events_.size();
    switch (ev.type) {
      case YAML_ALIAS_EVENT: {
        const std::string name = text_of(ev.data.alias.anchor);
        auto it = anchors.find(name);
        // Aliases resolve while parsing: an unknown anchor, or one whose collection is still open
        // (a self-reference), ends the stream with an Error event.
        if (it == anchors.end() || !it->second.end) {
          push_error(SyntaxError{it == anchors.end() ? "unknown anchor"
                                                     : "alias to an anchor that is not finished",
                                 mark_of(ev.start_mark)});
          done = true;
          break;
        }
        Event alias = event_of(EventKind::Alias);
        // The alias keeps its target's event range [begin, end) into events_; next_node replays
        // that range when it meets the alias.
        alias.target_begin = *it->second.begin;
        alias.target_end = *it->second.end;
        events_.push_back(std::move(alias));
        break;
      }
      case YAML_SCALAR_EVENT: {
        const auto& s = ev.data.scalar;
        Event e = event_of(EventKind::Scalar);
        e.value.assign(reinterpret_cast<const char*>(s.value), s.length);
        e.plain = s.style == YAML_PLAIN_SCALAR_STYLE;
        if (s.tag != nullptr) e.tag = text_of(s.tag);
        events_.push_back(std::move(e));
        // A scalar is a one-event node, so its range is [index, index + 1); redefining an anchor
        // replaces the earlier range for later aliases.
        if (s.anchor != nullptr) anchors[text_of(s.anchor)] = Anchor{index, index + 1};
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        const bool seq = ev.type == YAML_SEQUENCE_START_EVENT;
        const yaml_char_t* tag = seq ? ev.data.sequence_start.tag : ev.data.mapping_start.tag;
        const yaml_char_t* anchor =
            seq ? ev.data.sequence_start.anchor : ev.data.mapping_start.anchor;
        Event e = event_of(seq ? EventKind::SequenceStart : EventKind::MappingStart);
        if (tag != nullptr) e.tag = text_of(tag);
        events_.push_back(std::move(e));
        // Every collection is recorded as open, anchored or not, so that its end event pops the
        // matching entry.
        open.push_back(Open{index, text_of(anchor)});
        // A pending anchor: present but without a range, so aliases to it are refused until its
        // end event arrives.
        if (anchor != nullptr) anchors[text_of(anchor)] = Anchor{};
        // A reader that takes this node either refuses its kind or enters it
        // with no budget left, so no later event can matter; stopping here
        // also spares libyaml's cost, which grows with the square of the
        // flow nesting depth.
        if (open.size() > limits.nesting) {
          events_.push_back(event_of(EventKind::Error));
          nesting_exceeded_ = true;
          done = true;
        }
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        events_.push_back(event_of(ev.type == YAML_SEQUENCE_END_EVENT ? EventKind::SequenceEnd
                                                                      : EventKind::MappingEnd));
        ensure(!open.empty(), "libyaml ends only collections it started");
        const Open o = open.back();
        open.pop_back();
        // The range runs from the start event through this end event, so a replay yields the whole
        // collection.
        if (!o.anchor.empty()) anchors[o.anchor] = Anchor{o.begin, index + 1};
        break;
      }
      default:
        break;
    }
  }
  // Unless given, up to 100 alias expansions per parsed event are allowed; e.g. 40 events permit
  // 4000 replays, which caps the work that aliases nested in aliases can multiply.
  max_replays_ = limits.replays ? *limits.replays : 100 * events_.size();
}

void Reader::pop_finished_replays() {
  // Several replays can end at the same position (an alias at the very end of another alias's
  // target), so every finished one is popped in turn, each resuming where its alias was read.
  while (!replays_.empty() && pos_ == replays_.back().end) {
    pos_ = replays_.back().resume_at;
    replays_.pop_back();
  }
}

Error Reader::error_value() const {
  if (nesting_exceeded_) return Error(std::string(kRecursionLimitExceeded));
  ensure(error_.has_value(), "an Error event has its syntax error");
  return Error(error_->to_string());
}

Result<const Event*> Reader::next_node() {
  pop_finished_replays();
  if (pos_ >= events_.size()) return fail("unexpected end of the YAML document");
  const Event* e = &events_[pos_];
  // The Error event is never consumed, so every later call fails with the same error.
  if (e->kind == EventKind::Error) return fail(error_value());
  ++pos_;
  if (e->kind == EventKind::Alias) {
    if (++replay_count_ > max_replays_) return fail("repetition limit exceeded");
    // The target ends before the alias, so replays always move backwards and
    // cannot cycle.
    replays_.push_back(Replay{e->target_end, pos_});
    pos_ = e->target_begin;
    // The event returned is the target's first; reading continues through the range, and
    // pop_finished_replays later resumes after the alias.
    e = &events_[pos_++];
  }
  return e;
}

Result<bool> Reader::end_of(EventKind end) {
  pop_finished_replays();
  if (pos_ >= events_.size()) return fail("unexpected end of the YAML document");
  const Event& e = events_[pos_];
  if (e.kind == EventKind::Error) return fail(error_value());
  // Only a matching end event is consumed; anything else is left for next_node to read as the next
  // element.
  if (e.kind != end) return false;
  ++pos_;
  return true;
}

Result<void> Reader::enter() {
  // Each collection a reader enters costs one level of the nesting budget, which leave returns; a
  // failed enter leaves the budget unchanged.
  if (depth_left_ == 0) return fail(std::string(kRecursionLimitExceeded));
  --depth_left_;
  return {};
}

void Reader::leave() { ++depth_left_; }

Result<void> Reader::finish() {
  pop_finished_replays();
  if (pos_ < events_.size() && events_[pos_].kind == EventKind::Error) return fail(error_value());
  // Run after the root record is read, so problems that lie past the record's last event surface
  // only here.
  if (trailing_error_) return fail(trailing_error_->to_string());
  if (second_document_) return fail(std::string(kMoreThanOneDocument));
  return {};
}

// --- scalars -----------------------------------------------------------------

bool parse_null(std::string_view t) { return t == "~" || t == "null" || t == "Null" || t == "NULL"; }

// Only the three core-schema spellings of each value count; "yes", "on" and "tRUE" are not
// booleans.
std::optional<bool> parse_bool(std::string_view t) {
  if (t == "true" || t == "True" || t == "TRUE") return true;
  if (t == "false" || t == "False" || t == "FALSE") return false;
  return std::nullopt;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  auto v = parse_unsigned_up_to(text, std::numeric_limits<std::uint64_t>::max());
  if (!v) return std::nullopt;
  return static_cast<std::uint64_t>(*v);
}

std::optional<double> parse_float(std::string_view text) {
  std::string_view s = text;
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (starts_with_sign(s)) return std::nullopt;
  }
  if (s == ".inf" || s == ".Inf" || s == ".INF") return std::numeric_limits<double>::infinity();
  if (text == "-.inf" || text == "-.Inf" || text == "-.INF") {
    return -std::numeric_limits<double>::infinity();
  }
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return std::numeric_limits<double>::quiet_NaN();

  // [-] (digits [. digits*] | . digits) [(e|E) [+|-] digits]
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - from;
  };
  // The grammar is checked before strtod, so forms that strtod also takes, such as hex floats,
  // "inf" or leading spaces, are refused.
  if (i < s.size() && s[i] == '-') ++i;
  std::size_t mantissa = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits();
  }
  // A mantissa needs a digit on at least one side of the point: "1." and ".5" pass, while "." and
  // "-" fail.
  if (mantissa == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;

  // strtod is correctly rounded; the C locale keeps '.' the decimal point.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  ensure(c_locale != locale_t{}, "the C locale exists");
  // strtod_l needs a NUL-terminated string, which a string_view does not guarantee.
  const std::string copy(s);
  const double v = strtod_l(copy.c_str(), nullptr, c_locale);
  // Overflow to infinity is refused, so "1e999" is not a float; only the .inf spellings give
  // infinity.
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

bool is_empty_plain(const Event& e) {
  // Only a plain empty scalar counts; a quoted '' is an empty string, not an absent value.
  return e.kind == EventKind::Scalar && e.plain && e.value.empty();
}

bool is_null(const Event& e) {
  // The plain forms of null: empty, ~, or a null spelling; a quoted "null" stays a string.
  return e.kind == EventKind::Scalar && e.plain && (e.value.empty() || parse_null(e.value));
}

std::string describe(const Event& e) {
  switch (e.kind) {
    case EventKind::MappingStart: return "map";
    case EventKind::SequenceStart: return "sequence";
    case EventKind::Scalar: return describe_scalar(e);
    default: panic("only the first event of a node is described");
  }
}

Error invalid_type(const Event& found, std::string_view expected) {
  return record::invalid_type(describe(found), expected);
}

// --- value kinds -----------------------------------------------------------

Result<void> read_into(Reader&, const Event& e, std::uint64_t& out) {
  const Event* s = TRY(take_scalar(e, "usize"));
  auto v = parse_unsigned(s->value);
  if (!v) return fail(invalid_type(e, "usize"));
  out = *v;
  return {};
}

Result<void> read_into(Reader& r, const Event& e, float& out) {
  const Event* s = TRY(take_scalar(e, "f32"));
  auto v = parse_float(s->value);
  if (!v) return fail(invalid_type(e, "f32"));
  out = record::f32_from_f64(*v);
  return {};
}

Result<void> read_into(Reader&, const Event& e, double& out) {
  const Event* s = TRY(take_scalar(e, "f64"));
  auto v = parse_float(s->value);
  if (!v) return fail(invalid_type(e, "f64"));
  out = *v;
  return {};
}

Result<void> read_into(Reader&, const Event& e, bool& out) {
  const Event* s = TRY(take_scalar(e, "a boolean"));
  auto v = parse_bool(s->value);
  if (!v) return fail(invalid_type(e, "a boolean"));
  out = *v;
  return {};
}

Result<void> read_into(Reader&, const Event& e, std::string& out) {
  out = TRY(scalar_text(e, "a string"));
  return {};
}

Result<void> read_into(Reader& r, const Event& e, std::vector<std::uint64_t>& out) {
  out.clear();
  // A plain empty value, as in `ratios:` with nothing after it, reads as an empty list.
  if (is_empty_plain(e)) return {};
  if (e.kind != EventKind::SequenceStart) return fail(invalid_type(e, "a sequence"));
  TRY(r.enter());
  while (!TRY(r.end_of(EventKind::SequenceEnd))) {
    out.push_back(TRY(read_value<std::uint64_t>(r)));
  }
  r.leave();
  return {};
}

Result<void> read_into(Reader& r, const Event& e, std::map<std::string, std::string>& out) {
  out.clear();
  if (is_empty_plain(e)) return {};
  if (e.kind != EventKind::MappingStart) return fail(invalid_type(e, "a map"));
  TRY(r.enter());
  while (!TRY(r.end_of(EventKind::MappingEnd))) {
    // Keys and values are read as scalar text of any style, so ~ and true become the texts "~" and
    // "true".
    std::string key = TRY(read_value<std::string>(r));
    std::string value = TRY(read_value<std::string>(r));
    out.insert_or_assign(std::move(key), std::move(value));
  }
  r.leave();
  return {};
}

Result<std::string> read_key(Reader& r) {
  // Keys may be of any scalar style; a mapping or sequence in key position fails as a field
  // identifier.
  const Event* e = TRY(r.next_node());
  return scalar_text(*e, "field identifier");
}

}  // namespace tavi_voice::config::yaml

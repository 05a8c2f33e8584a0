/*
 * Parses JSON text into a Value tree and writes such a tree back as compact text. parse builds a
 * Reader over the text, which reads one value by recursive descent through a single byte cursor
 * and turns the first failure into a ParseError holding a message, a line and a column. Failures
 * travel as a thrown Stop caught only in parse, so each reading helper simply returns what it
 * read. write walks the tree depth first, escaping strings and laying out floats with its own
 * rules.
 */
#include "common/json.h"

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <locale.h>

#include <fmt/format.h>

#include "common/utf8.h"

namespace tavi_voice::json {
namespace {

// Upper bound that parse accepts for nesting_limit; a larger limit throws Panic rather than
// returning a ParseError.
constexpr std::size_t kMaxNestingLimit = 1024;

// The reader's messages.
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kExpectedColon = "expected `:`";
constexpr const char* kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr const char* kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr const char* kExpectedIdent = "expected ident";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kNumberOutOfRange = "number out of range";
constexpr const char* kInvalidUnicode = "invalid unicode code point";
constexpr const char* kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kKeyMustBeString = "key must be a string";
constexpr const char* kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingCharacters = "trailing characters";
constexpr const char* kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
constexpr const char* kRecursionLimit = "recursion limit exceeded";

// Either case of hex letter is accepted; -1 for any other byte, which read_hex4 turns into an
// invalid-escape failure.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal text to double, correctly rounded and independent of the process
// locale. `text` holds only the JSON number grammar.
double decimal_to_double(std::string_view text) {
  // Built once, on first call, and reused; with it strtod_l always reads '.' as the decimal point
  // whatever locale the process has set.
  static const locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", locale_t{});
  // The copy gives strtod_l a NUL-terminated string, which a slice of the document is not.
  const std::string copy(text);
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

// Failures unwind the recursion as this exception and are turned into a
// ParseError value at the entry point; it never leaves this file.
struct Stop {
  ParseError error;
};

class Reader {
 public:
  Reader(std::string_view text, std::size_t nesting_limit)
      : s_(text), remaining_depth_(nesting_limit) {}

  Value read_document() {
    Value v = read_value();
    skip_whitespace();
    // A document is exactly one value with optional whitespace around it, so "1 2" fails with
    // trailing characters at the 2.
    if (i_ < s_.size()) stop_peek(kTrailingCharacters);
    return v;
  }

 private:
  // Position after the first `index` bytes.
  ParseError error_at(std::size_t index, const char* message) const {
    std::size_t line = 1, line_start = 0;
    for (std::size_t k = 0; k < index; ++k) {
      if (s_[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    }
    return ParseError{message, line, index - line_start};
  }
  // Fails at the last byte taken.
  [[noreturn]] void stop(const char* message) const { throw Stop{error_at(i_, message)}; }
  // Fails at the next byte, which has been looked at but not taken.
  [[noreturn]] void stop_peek(const char* message) const {
    // Clamped so a failure at the end of the text never points past its length.
    throw Stop{error_at(std::min(i_ + 1, s_.size()), message)};
  }

  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  // The next byte, or NUL at the end (NUL matches no token).
  char peek_or_nul() const { return at_end() ? '\0' : s_[i_]; }

  void skip_whitespace() {
    while (!at_end()) {
      const char c = peek();
      // Only these four bytes are whitespace; any other, such as form feed, ends the run and then
      // fails where a token is expected.
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return;
      ++i_;
    }
  }

  Value read_value() {
    skip_whitespace();
    if (at_end()) stop_peek(kEofValue);
    switch (peek()) {
      case 'n':
        ++i_;
        read_ident("ull");
        return Value(nullptr);
      case 't':
        ++i_;
        read_ident("rue");
        return Value(true);
      case 'f':
        ++i_;
        read_ident("alse");
        return Value(false);
      case '-':
        ++i_;
        // read_number gets the sign's position so the text later handed to decimal_to_double
        // includes the minus.
        return read_number(i_ - 1, false);
      case '"': {
        ++i_;
        return Value(read_string());
      }
      case '[': {
        // Depth is charged before the bracket is taken, so a limit failure points at the bracket;
        // leave runs only on success, since any failure abandons the whole Reader.
        enter();
        ++i_;
        Value v = read_array();
        leave();
        return v;
      }
      case '{': {
        enter();
        ++i_;
        Value v = read_object();
        leave();
        return v;
      }
      default:
        if (is_digit(peek())) return read_number(i_, true);
        stop_peek(kExpectedValue);
    }
  }

  void enter() {
    // remaining_depth_ starts at nesting_limit and fails on reaching zero, so at most
    // nesting_limit - 1 arrays and objects may be open: with a limit of 3, "[[1]]" reads and
    // "[[[1]]]" fails at its third bracket.
    if (--remaining_depth_ == 0) stop_peek(kRecursionLimit);
  }
  void leave() { ++remaining_depth_; }

  void read_ident(std::string_view rest) {
    // read_value already took the first letter; the rest must follow byte for byte, so "nul" fails
    // with EOF and "nulx" with expected ident at the x.
    for (const char expected : rest) {
      if (at_end()) stop(kEofValue);
      if (s_[i_++] != expected) stop(kExpectedIdent);
    }
  }

  Value read_array() {
    Value array = Value::array();
    bool first = true;
    for (;;) {
      skip_whitespace();
      if (at_end()) stop_peek(kEofList);
      const char c = peek();
      if (c == ']') {
        ++i_;
        return array;
      }
      // No comma before the first element; later ones need one, and a comma followed directly by
      // the closing bracket fails as a trailing comma.
      if (first) {
        first = false;
      } else if (c == ',') {
        ++i_;
        skip_whitespace();
        if (at_end()) stop_peek(kEofValue);
        if (peek() == ']') stop_peek(kTrailingComma);
      } else {
        stop_peek(kExpectedListCommaOrEnd);
      }
      array.push_back(read_value());
    }
  }

  Value read_object() {
    Value object = Value::object();
    Object& members = object.get_ref<Object&>();
    bool first = true;
    for (;;) {
      skip_whitespace();
      if (at_end()) stop_peek(kEofObject);
      const char c = peek();
      if (c == '}') {
        ++i_;
        return object;
      }
      if (first) {
        first = false;
        if (c != '"') stop_peek(kKeyMustBeString);
      } else if (c == ',') {
        ++i_;
        skip_whitespace();
        if (at_end()) stop_peek(kEofValue);
        if (peek() == '}') stop_peek(kTrailingComma);
        if (peek() != '"') stop_peek(kKeyMustBeString);
      } else {
        stop_peek(kExpectedObjectCommaOrEnd);
      }
      ++i_;  // the key's opening quote
      std::string key = read_string();
      skip_whitespace();
      if (at_end()) stop_peek(kEofObject);
      if (peek() != ':') stop_peek(kExpectedColon);
      ++i_;
      // With a repeated key the later value replaces the earlier, so {"a":1,"a":2} reads as
      // {"a":2}.
      members.insert_or_assign(std::move(key), read_value());
    }
  }

  // After the opening quote; returns after the closing quote.
  std::string read_string() {
    std::string out;
    std::size_t start = i_;
    for (;;) {
      while (!at_end()) {
        const char c = peek();
        // Bytes of 0x80 and above pass the scan and are copied in runs; they are checked together
        // with the escapes' output when the string closes.
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) break;
        ++i_;
      }
      if (at_end()) stop(kEofString);
      const char c = peek();
      out.append(s_.substr(start, i_ - start));
      ++i_;
      if (c == '"') {
        // UTF-8 is checked once over the finished string, so a bad byte sequence fails at the
        // closing quote, not where it occurs.
        if (!utf8::is_valid(out)) stop(kInvalidUnicode);
        return out;
      }
      // The only other stop in the scan is a raw byte below 0x20, which JSON requires to be
      // escaped.
      if (c != '\\') stop(kControlCharacter);
      read_escape(out);
      start = i_;
    }
  }

  // After a backslash.
  void read_escape(std::string& out) {
    if (at_end()) stop(kEofString);
    switch (s_[i_++]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': read_unicode_escape(out); break;
      default: stop(kInvalidEscape);
    }
  }

  std::uint32_t read_hex4() {
    std::uint32_t n = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) stop(kEofString);
      const int h = hex_value(s_[i_++]);
      if (h < 0) stop(kInvalidEscape);
      n = (n << 4) | static_cast<std::uint32_t>(h);
    }
    return n;
  }

  // After "\u". A surrogate pair is two escapes in a row; a lone half fails.
  void read_unicode_escape(std::string& out) {
    std::uint32_t n = read_hex4();
    // A low half with no high half before it fails here.
    if (n >= 0xDC00 && n <= 0xDFFF) stop(kLoneLeadingSurrogate);
    if (n >= 0xD800 && n <= 0xDBFF) {
      if (at_end()) stop(kEofString);
      if (s_[i_++] != '\\') stop(kUnexpectedEndOfHexEscape);
      if (at_end()) stop(kEofString);
      if (s_[i_++] != 'u') stop(kUnexpectedEndOfHexEscape);
      const std::uint32_t low = read_hex4();
      if (low < 0xDC00 || low > 0xDFFF) stop(kLoneLeadingSurrogate);
      n = (((n - 0xD800) << 10) | (low - 0xDC00)) + 0x10000;
    }
    utf8::append(out, static_cast<char32_t>(n));
  }

  // `start` is where the number's text begins (its minus sign, if any); the
  // reader stands after the sign.
  Value read_number(std::size_t start, bool positive) {
    if (at_end()) stop(kEofValue);
    const char first = s_[i_++];
    std::uint64_t magnitude = 0;
    bool is_float = false;  // also set when the integer does not fit 64 bits
    bool all_zero = true;   // every digit so far is 0
    // A leading zero stands alone: "0" and "0.5" read, "01" fails at its second digit.
    if (first == '0') {
      if (is_digit(peek_or_nul())) stop_peek(kInvalidNumber);
    } else if (is_digit(first)) {
      all_zero = false;
      magnitude = static_cast<std::uint64_t>(first - '0');
      constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
      while (is_digit(peek_or_nul())) {
        const auto digit = static_cast<std::uint64_t>(peek() - '0');
        // Overflow is caught before it happens: kMax / 10 is 1844674407370955161 and kMax % 10 is
        // 5, so 18446744073709551615 still fits and 18446744073709551616 becomes a float; later
        // digits are still consumed.
        if (!is_float && (magnitude > kMax / 10 || (magnitude == kMax / 10 && digit > kMax % 10))) {
          is_float = true;
        }
        if (!is_float) magnitude = magnitude * 10 + digit;
        ++i_;
      }
    } else {
      stop(kInvalidNumber);
    }

    if (peek_or_nul() == '.') {
      ++i_;
      is_float = true;
      std::size_t fraction_digits = 0;
      while (is_digit(peek_or_nul())) {
        if (peek() != '0') all_zero = false;
        ++i_;
        ++fraction_digits;
      }
      // At least one digit must follow the point: "1." at the end fails with EOF, "1.x" with
      // invalid number.
      if (fraction_digits == 0) stop_peek(at_end() ? kEofValue : kInvalidNumber);
    }

    const char e = peek_or_nul();
    if (e == 'e' || e == 'E') {
      ++i_;
      is_float = true;
      bool positive_exponent = true;
      if (peek_or_nul() == '+') {
        ++i_;
      } else if (peek_or_nul() == '-') {
        positive_exponent = false;
        ++i_;
      }
      if (at_end()) stop(kEofValue);
      const char d = s_[i_++];
      if (!is_digit(d)) stop(kInvalidNumber);
      std::int32_t exponent = d - '0';
      constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
      while (is_digit(peek_or_nul())) {
        const std::int32_t digit = s_[i_++] - '0';
        // The exponent is kept within int32; a longer one never reaches strtod_l.
        if (exponent > kMax / 10 || (exponent == kMax / 10 && digit > kMax % 10)) {
          // An exponent beyond 32 bits: infinite unless the value is zero
          // anyway or the exponent is negative.
          if (!all_zero && positive_exponent) stop(kNumberOutOfRange);
          while (is_digit(peek_or_nul())) ++i_;
          // Here the result is zero with the mantissa's sign: "0e99999999999" gives 0.0 and
          // "-1e-99999999999" gives -0.0, while "1e99999999999" has already failed just above.
          return Value(positive ? 0.0 : -0.0);
        }
        exponent = exponent * 10 + digit;
      }
    }

    // Plain integers stay exact and never pass through double: non-negative ones as unsigned,
    // negative ones as signed.
    if (!is_float) {
      if (positive) return Value(magnitude);
      // "-0" and magnitudes beyond the signed range are floats.
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      // 2^63 is allowed because -2^63 is the smallest int64; the unsigned negation wraps to the
      // matching bits, so "-9223372036854775808" gives the int64 minimum.
      if (magnitude != 0 && magnitude <= kMinMagnitude) {
        return Value(static_cast<std::int64_t>(0 - magnitude));
      }
      return Value(-static_cast<double>(magnitude));
    }
    // Every float, including integers too long for 64 bits, is reread from its own text so it is
    // correctly rounded; text that rounds to infinity, such as 1e400, fails.
    const double value = decimal_to_double(s_.substr(start, i_ - start));
    if (std::isinf(value)) stop(kNumberOutOfRange);
    return Value(value);
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t remaining_depth_;
};

// Writer.

void write_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t start = 0;
  for (std::size_t k = 0; k < text.size(); ++k) {
    const auto c = static_cast<unsigned char>(text[k]);
    // Bytes at or above 0x20 other than quote and backslash, UTF-8 included, are copied unchanged
    // in runs.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(start, k - start));
    start = k + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.substr(start));
  out += '"';
}

// Shortest round-trip digits, laid out as plain decimals with ".0" on whole
// values up to 16 digits and as "<d>[.<ddd>]e<exp>" outside that range.
void write_float(std::string& out, double value) {
  // NaN and the infinities have no JSON form and are written as null.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The sign goes first, so -0.0 writes as "-0.0" and the digit work below sees only the
  // magnitude.
  if (std::signbit(value)) out += '-';
  if (value == 0) {
    out += "0.0";
    return;
  }
  // fmt's default form is the shortest that reads back to the same double;
  // take its digits and decimal exponent and lay them out ourselves.
  const std::string shortest = fmt::format("{}", std::fabs(value));
  std::string digits;
  long point = -1;  // digits before the decimal point
  long exponent = 0;
  std::size_t k = 0;
  for (; k < shortest.size() && shortest[k] != 'e'; ++k) {
    if (shortest[k] == '.') {
      point = static_cast<long>(digits.size());
    } else {
      digits += shortest[k];
    }
  }
  if (point < 0) point = static_cast<long>(digits.size());
  if (k < shortest.size()) exponent = std::strtol(shortest.c_str() + k + 1, nullptr, 10);
  // Leading zeros are dropped and the point moved back with them: 0.001 gives digits 0001 with
  // point 1, which become 1 with point -2.
  const std::size_t lead = digits.find_first_not_of('0');
  ensure(lead != std::string::npos, "a nonzero float has a nonzero digit");
  digits.erase(0, lead);
  point -= static_cast<long>(lead);
  // Trailing zeros go too and are restored from kk below: 100 keeps only the digit 1, with point
  // 3.
  digits.erase(digits.find_last_not_of('0') + 1);

  const long length = static_cast<long>(digits.size());
  // kk counts integer digits, zero or negative meaning zeros after the point: 100 has kk 3, 0.001
  // has kk -2.
  const long kk = point + exponent;  // 10^(kk-1) <= value < 10^kk
  // Whole values of up to 16 integer digits: for 100, the digit 1, two zeros, then .0, giving
  // 100.0.
  if (kk >= length && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // Scientific form for kk above 16 or below -4: 1e20 has kk 21 and writes 1e20, 1e-6 writes
    // 1e-6, with no plus sign or padded exponent.
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += fmt::format("{}", kk - 1);
  }
}

}  // namespace

std::string ParseError::to_string() const {
  return fmt::format("{} at line {} column {}", message, line, column);
}

Error ParseError::to_error() const { return Error(to_string(), ErrorKind::InvalidData); }

std::expected<Value, ParseError> parse(std::string_view text, std::size_t nesting_limit) {
  // A limit outside 1 to 1024 is a broken invariant of the caller and throws Panic.
  ensure(nesting_limit >= 1 && nesting_limit <= kMaxNestingLimit,
         "JSON nesting limit out of range");
  try {
    return Reader(text, nesting_limit).read_document();
  } catch (Stop& stop) {
    return std::unexpected(std::move(stop.error));
  }
}

std::expected<Object, std::string> parse_json_object(std::string_view body) {
  // Empty or oversized bodies fail with "bad length" before any parsing.
  if (body.empty() || body.size() > MAX_BODY_BYTES) return std::unexpected("bad length");
  auto value = parse(body, kNestingLimit);
  if (!value) return std::unexpected(value.error().to_string());
  // A valid document that is an array, string, number or literal still fails here.
  if (!value->is_object()) return std::unexpected("expected an object");
  return std::move(value->get_ref<Object&>());
}

void write(std::string& out, const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
      out += "null";
      return;
    case Value::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    // Integers print exactly in their signed or unsigned kind; only floats go through write_float,
    // so 1 and 1.0 read back as different kinds.
    case Value::value_t::number_integer:
      out += fmt::format("{}", value.get<std::int64_t>());
      return;
    case Value::value_t::number_unsigned:
      out += fmt::format("{}", value.get<std::uint64_t>());
      return;
    case Value::value_t::number_float:
      write_float(out, value.get<double>());
      return;
    case Value::value_t::string:
      write_string(out, value.get_ref<const std::string&>());
      return;
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const Value& element : value.get_ref<const Value::array_t&>()) {
        if (!first) out += ',';
        first = false;
        write(out, element);
      }
      out += ']';
      return;
    }
    case Value::value_t::object: {
      // std::map with std::less<std::string>: ascending byte order of keys.
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const Object&>()) {
        if (!first) out += ',';
        first = false;
        write_string(out, key);
        out += ':';
        write(out, member);
      }
      out += '}';
      return;
    }
    case Value::value_t::binary:
    case Value::value_t::discarded:
      break;
  }
  // Reached only for the binary and discarded kinds, which the switch leaves with break; parse
  // never produces them.
  panic("a JSON value tree holds a binary or discarded value");
}

std::string write(const Value& value) {
  std::string out;
  write(out, value);
  return out;
}

}  // namespace tavi_voice::json

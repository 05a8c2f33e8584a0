/*
 * Tests the JSON layer. parse reads text under a caller-given nesting limit and returns either a
 * Value or a ParseError holding a message, line and column. write turns a Value back into compact
 * text with sorted keys. parse_json_object checks a request body's length and that it holds an
 * object, and reports its errors as strings. Integers are kept as unsigned or signed where they
 * fit and as floats otherwise, and floats are written so they read back with the same bits.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "common/json.h"

namespace tavi_voice::json {
namespace {

// Builds levels opening characters followed by as many closing ones; for example nested(2, '[',
// ']') is "[[]]", depth 2.
std::string nested(std::size_t levels, char open, char close) {
  return std::string(levels, open) + std::string(levels, close);
}

// A text that must fail, with the expected message and 1-based line; column counts the characters
// read on that line, so it is 0 before any.
struct BadInput {
  std::string text;
  std::string message;
  std::size_t line;
  std::size_t column;
};

TEST(JsonReader, ReportsMessageAndPosition) {
  const BadInput cases[] = {
      {"", "EOF while parsing a value", 1, 0},
      {"  \n ", "EOF while parsing a value", 2, 1},
      {"{} a", "trailing characters", 1, 4},
      {"{}x", "trailing characters", 1, 3},
      {"1 2", "trailing characters", 1, 3},
      {"[1]]", "trailing characters", 1, 4},
      {"\n\n  x", "expected value", 3, 3},
      {"[,1]", "expected value", 1, 2},
      {"[", "EOF while parsing a list", 1, 1},
      {"[1 ", "EOF while parsing a list", 1, 3},
      {"[1,", "EOF while parsing a value", 1, 3},
      {"[1,]", "trailing comma", 1, 4},
      {"[1,\n2,\n]", "trailing comma", 3, 1},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {"{", "EOF while parsing an object", 1, 1},
      {R"({"a")", "EOF while parsing an object", 1, 4},
      {R"({"a":)", "EOF while parsing a value", 1, 5},
      {R"({"a":1,)", "EOF while parsing a value", 1, 7},
      {R"({"a" 1})", "expected `:`", 1, 6},
      {"{\n\"a\" 1}", "expected `:`", 2, 5},
      {R"({"a":1,})", "trailing comma", 1, 8},
      {R"({"a":1 "b":2})", "expected `,` or `}`", 1, 8},
      {"{1:2}", "key must be a string", 1, 2},
      {"{,}", "key must be a string", 1, 2},
      {R"({"a":1,2})", "key must be a string", 1, 8},
      {"nul", "EOF while parsing a value", 1, 3},
      {"nulx", "expected ident", 1, 4},
      {"[tru]", "expected ident", 1, 5},
      {"fals", "EOF while parsing a value", 1, 4},
      {"\"abc", "EOF while parsing a string", 1, 4},
      {"\"\\", "EOF while parsing a string", 1, 2},
      {"\"\\u00", "EOF while parsing a string", 1, 5},
      {"\"\\uD800", "EOF while parsing a string", 1, 7},
      {R"("a\x")", "invalid escape", 1, 4},
      {R"("\u12G4")", "invalid escape", 1, 6},
      {R"("\uDC00")", "lone leading surrogate in hex escape", 1, 7},
      {R"("\uD800\u0041")", "lone leading surrogate in hex escape", 1, 13},
      {R"("\uD800")", "unexpected end of hex escape", 1, 8},
      {R"("\uD800\n")", "unexpected end of hex escape", 1, 9},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", 2, 0},
      {"\"a\xff\"", "invalid unicode code point", 1, 4},
      {"\"\xed\xa0\x80\"", "invalid unicode code point", 1, 5},  // encoded surrogate
      {"\"\xc0\xaf\"", "invalid unicode code point", 1, 4},      // overlong
      {"\xff", "expected value", 1, 1},
      {"-", "EOF while parsing a value", 1, 1},
      {"-a", "invalid number", 1, 2},
      {"- 1", "invalid number", 1, 2},
      {"01", "invalid number", 1, 2},
      {"-01", "invalid number", 1, 3},
      {"1.", "EOF while parsing a value", 1, 2},
      {"1.a", "invalid number", 1, 3},
      {"[1.]", "invalid number", 1, 4},
      {"1e", "EOF while parsing a value", 1, 2},
      {"1e+", "EOF while parsing a value", 1, 3},
      {"1ea", "invalid number", 1, 3},
      {"1.5.3", "trailing characters", 1, 4},
      {"1e309", "number out of range", 1, 5},
      {"[-1.8e308]", "number out of range", 1, 9},
      {"1e9999999999", "number out of range", 1, 12},
      {"1" + std::string(400, '0'), "number out of range", 1, 401},
      {nested(128, '[', ']'), "recursion limit exceeded", 1, 128},
      {"{\"a\":\n" + nested(127, '[', ']') + "}", "recursion limit exceeded", 2, 127},
  };
  // Each case must fail, and the whole ParseError, message and position, must match.
  for (const BadInput& c : cases) {
    auto result = parse(c.text, kNestingLimit);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error(), (ParseError{c.message, c.line, c.column})) << c.text;
  }
}

// Depth must stay below the limit: 127 levels pass here, and "[[]]" with depth 2 needs a limit of
// 3.
TEST(JsonReader, AcceptsUpTo127Levels) {
  auto deepest = parse(nested(127, '[', ']'), kNestingLimit);
  ASSERT_TRUE(deepest.has_value());
  // Objects count the same as arrays.
  std::string text;
  // 126 objects each opening with `{"a":`, plus the innermost {}, make 127 levels; the extra outer
  // array below would be the 128th.
  for (int i = 0; i < 126; ++i) text += R"({"a":)";
  text += "{}" + std::string(126, '}');
  EXPECT_TRUE(parse(text, kNestingLimit).has_value());
  EXPECT_FALSE(parse("[" + text + "]", kNestingLimit).has_value());
  // The limit is the caller's.
  EXPECT_TRUE(parse("[[]]", 3).has_value());
  EXPECT_EQ(parse("[[]]", 2).error(), (ParseError{"recursion limit exceeded", 1, 2}));
}

// Non-negative integers up to 2^64 - 1 stay unsigned, and negative ones down to -2^63 stay signed;
// one past either bound, "-0", and any fraction or exponent give a float.
TEST(JsonReader, KeepsNumberKinds) {
  struct Case {
    std::string text;
    Value::value_t kind;
  };
  const Case cases[] = {
      {"0", Value::value_t::number_unsigned},
      {"18446744073709551615", Value::value_t::number_unsigned},
      {"18446744073709551616", Value::value_t::number_float},
      {"-1", Value::value_t::number_integer},
      {"-9223372036854775808", Value::value_t::number_integer},
      {"-9223372036854775809", Value::value_t::number_float},
      {"-0", Value::value_t::number_float},
      {"2.0", Value::value_t::number_float},
      {"2e0", Value::value_t::number_float},
      {"2E+0", Value::value_t::number_float},
  };
  for (const Case& c : cases) {
    auto v = parse(c.text, kNestingLimit);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(v->type(), c.kind) << c.text;
  }
  EXPECT_EQ(parse("18446744073709551615", kNestingLimit)->get<std::uint64_t>(),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parse("-9223372036854775808", kNestingLimit)->get<std::int64_t>(),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(parse("18446744073709551616", kNestingLimit)->get<double>(), 18446744073709551616.0);
  EXPECT_TRUE(std::signbit(parse("-0", kNestingLimit)->get<double>()));
  EXPECT_EQ(parse("1.5e-7", kNestingLimit)->get<double>(), 1.5e-7);
  EXPECT_EQ(parse("0.1", kNestingLimit)->get<double>(), 0.1);
  // Underflow rounds to zero and keeps the sign, and a zero mantissa with a huge exponent stays 0;
  // overflow is an error instead, as in the table of bad inputs.
  EXPECT_EQ(parse("1e-400", kNestingLimit)->get<double>(), 0.0);
  EXPECT_EQ(parse("0e99999999999", kNestingLimit)->get<double>(), 0.0);
  EXPECT_TRUE(std::signbit(parse("-1e-99999999999", kNestingLimit)->get<double>()));
  EXPECT_EQ(parse("1.7976931348623157e308", kNestingLimit)->get<double>(),
            std::numeric_limits<double>::max());
  EXPECT_EQ(parse("4.9e-324", kNestingLimit)->get<double>(),
            std::numeric_limits<double>::denorm_min());
}

TEST(JsonReader, DecodesStrings) {
  auto v = parse(R"(["\"\\\/\b\f\n\r\t", "\u00e9\u20AC", "\uD83D\uDE00", "a\u0000b", "é"])",
                 kNestingLimit);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)[0], "\"\\/\b\f\n\r\t");
  EXPECT_EQ((*v)[1], "\xc3\xa9\xe2\x82\xac");
  EXPECT_EQ((*v)[2], "\xf0\x9f\x98\x80");
  EXPECT_EQ((*v)[3].get<std::string>(), std::string("a\0b", 3));
  EXPECT_EQ((*v)[4], "\xc3\xa9");
}

// Keys come out sorted, and a repeated key keeps its last value, so "b" holds the object and the
// size is 2.
TEST(JsonReader, ObjectsAreSortedAndLastDuplicateWins) {
  auto v = parse(R"( {"b": 1, "a": [true, false, null], "b": {"y": 2, "x": 3}} )", kNestingLimit);
  ASSERT_TRUE(v.has_value());
  ASSERT_TRUE(v->is_object());
  EXPECT_EQ(v->size(), 2u);
  EXPECT_EQ(v->begin().key(), "a");
  EXPECT_EQ((*v)["b"]["x"], 3u);
  EXPECT_EQ(write(*v), R"({"a":[true,false,null],"b":{"x":3,"y":2}})");
}

TEST(JsonReader, BlankAroundValueIsAccepted) {
  for (const char* text : {" \t\r\n{} \n\r\t ", "[ 1 , 2 ]", " \"s\" ", "\ntrue\n"}) {
    EXPECT_TRUE(parse(text, kNestingLimit).has_value()) << text;
  }
}

// to_error carries the same text in an Error of kind InvalidData.
TEST(JsonReader, ParseErrorPrintsPosition) {
  const ParseError e{"trailing characters", 1, 4};
  EXPECT_EQ(e.to_string(), "trailing characters at line 1 column 4");
  EXPECT_EQ(e.to_error().to_string(), e.to_string());
  EXPECT_EQ(e.to_error().kind(), ErrorKind::InvalidData);
}

// A limit of 0 or of 100000 throws Panic, so the limit itself has a checked range.
TEST(JsonReader, NestingLimitIsChecked) {
  EXPECT_THROW((void)parse("[]", 0), Panic);
  EXPECT_THROW((void)parse("[]", 100000), Panic);
}

// Errors here are plain strings; parse errors carry "at line L column C".
TEST(JsonBody, ParseJsonObject) {
  struct Case {
    std::string body;
    std::string error;  // empty when the body is accepted
  };
  // A body of exactly the limit: {"a":"xxx..."}.
  const std::string at_limit = R"({"a":")" + std::string(MAX_BODY_BYTES - 8, 'x') + R"("})";
  ASSERT_EQ(at_limit.size(), MAX_BODY_BYTES);
  // The object counts as one level, so 126 brackets inside make 127 levels and pass, while 127
  // brackets make 128 and fail at column 5 + 127 = 132.
  std::string deepest = R"({"a":)" + nested(126, '[', ']') + "}";
  std::string too_deep = R"({"a":)" + nested(127, '[', ']') + "}";
  const Case cases[] = {
      {"", "bad length"},
      {at_limit + " ", "bad length"},
      {at_limit, ""},
      {"[]", "expected an object"},
      {"\"text\"", "expected an object"},
      {"{} a", "trailing characters at line 1 column 4"},
      {"{}  \r\n\t \n", ""},
      {"{\"text\": 1,}", "trailing comma at line 1 column 12"},
      {deepest, ""},
      {too_deep, "recursion limit exceeded at line 1 column 132"},
  };
  for (const Case& c : cases) {
    auto result = parse_json_object(c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << c.body.substr(0, 40);
    } else {
      ASSERT_FALSE(result.has_value()) << c.body.substr(0, 40);
      EXPECT_EQ(result.error(), c.error) << c.body.substr(0, 40);
    }
  }
  // The last "text" wins, and keys are sorted, so "text" comes before "voicePath".
  auto object = parse_json_object(R"({"voicePath":"a.safetensors","text":"hi","text":"bye"})");
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(object->size(), 2u);
  EXPECT_EQ(object->at("text"), "bye");
  EXPECT_EQ(object->begin()->first, "text");
}

// Floats always show a fraction or an exponent. Plain decimals run from 1e-5 up to 1e15, exponents
// start at 1e-6 and at 1e16, the digits are the shortest that read back the same, and NaN and
// infinities become null. Strings escape quotes, backslashes and C0 controls but keep /, DEL and
// UTF-8 as they are. Keys sort by bytes, so "B" sorts before "a", and é's lead byte 0xC3 sorts
// after "z".
TEST(JsonWriter, WritesCompactSortedText) {
  struct Case {
    Value value;
    std::string text;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {nullptr, "null"},
      {true, "true"},
      {false, "false"},
      {Value::array(), "[]"},
      {Value::object(), "{}"},
      {std::uint64_t{18446744073709551615u}, "18446744073709551615"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::int64_t{7}, "7"},
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.3, "0.3"},
      {2.0 / 3.0, "0.6666666666666666"},
      {100.0, "100.0"},
      {1234.5, "1234.5"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1e21, "1e21"},
      {1.2345678901234568e17, "1.2345678901234568e17"},
      {123456789012345.6, "123456789012345.6"},
      {0.001234, "0.001234"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e100, "1e100"},
      {-1.25e-300, "-1.25e-300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {nan, "null"},
      {inf, "null"},
      {-inf, "null"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xc3\xa9\xe2\x82\xac", "\"\xc3\xa9\xe2\x82\xac\""},
      {Value::array({1, -1, 1.5, "x", nullptr, Value::array()}), R"([1,-1,1.5,"x",null,[]])"},
      {Value{{"type", "ready"}, {"sampleRate", 24000u}, {"port", 50123u}},
       R"({"port":50123,"sampleRate":24000,"type":"ready"})"},
      {Value{{"b", 1}, {"a", Value::array({1, Value{{"d", nullptr}, {"c", true}}})}, {"B", 2}},
       R"({"B":2,"a":[1,{"c":true,"d":null}],"b":1})"},
      {Value{{"\xc3\xa9", 1}, {"z", 2}, {"a\tb", nan}}, "{\"a\\tb\":null,\"z\":2,\"\xc3\xa9\":1}"},
  };
  for (const Case& c : cases) EXPECT_EQ(write(c.value), c.text);
}

// Writing a parsed value and reading it again must give an equal value and identical text,
// covering the integer limits, -0.0 and 1e300.
TEST(JsonWriter, WriteThenReadGivesTheSameValue) {
  for (const char* text : {R"({"a":[1,-2,3.5,"\u0007\"x"],"b":{"c":null,"d":[[],{}]},"e":1e-7})",
                           R"([18446744073709551615,-9223372036854775808,-0.0,1e300])"}) {
    auto v = parse(text, kNestingLimit);
    ASSERT_TRUE(v.has_value()) << text;
    auto again = parse(write(*v), kNestingLimit);
    ASSERT_TRUE(again.has_value()) << write(*v);
    EXPECT_EQ(write(*again), write(*v));
    EXPECT_EQ(*again, *v);
  }
}

// A fixed seed gives the same 20000 random bit patterns on every run; NaN and infinities are
// skipped because they are written as null.
TEST(JsonWriter, FloatsRoundTripBitForBit) {
  std::mt19937_64 rng(301);
  for (int i = 0; i < 20000; ++i) {
    double d;
    const std::uint64_t bits = rng();
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    const std::string text = write(Value(d));
    auto back = parse(text, kNestingLimit);
    ASSERT_TRUE(back.has_value()) << text;
    // An integral double such as 2.0 is written as "2.0", so it must read back as a float rather
    // than an integer.
    ASSERT_TRUE(back->is_number_float()) << text;
    const double r = back->get<double>();
    // memcmp compares bits, so -0.0 against 0.0 fails here where == would pass.
    ASSERT_EQ(std::memcmp(&r, &d, sizeof d), 0) << text;
  }
}

}  // namespace
}  // namespace tavi_voice::json

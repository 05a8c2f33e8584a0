// The vocabulary shared by the typed-record readers: messages, renderings of
// found values, the f32 conversion and the field-table machinery.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/record.h"

namespace tavi_voice::record {
namespace {

// name_list phrases the expected names by count: none, one in backticks, two joined by "or", three
// or more as "one of" with commas; unknown_field and unknown_variant put that phrase after
// "expected".
TEST(Record, NameListsByCount) {
  const std::string_view three[] = {"a", "b", "c"};
  EXPECT_EQ(name_list({}), "there are no fields");
  EXPECT_EQ(name_list(std::span(three, 1)), "`a`");
  EXPECT_EQ(name_list(std::span(three, 2)), "`a` or `b`");
  EXPECT_EQ(name_list(three), "one of `a`, `b`, `c`");
  EXPECT_EQ(unknown_field("x", three).to_string(),
            "unknown field `x`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(unknown_variant("Lsd", std::span(three, 2)).to_string(),
            "unknown variant `Lsd`, expected `a` or `b`");
}

// float_text never uses an exponent and adds ".0" to integral values, so 1e20 is written in full
// and -1e-7 as -0.0000001.
TEST(Record, FoundValues) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    const char* text;
  } floats[] = {
      {1e20, "floating point `100000000000000000000.0`"},  // never exponent notation
      {512.0, "floating point `512.0`"},
      {512.5, "floating point `512.5`"},
      {0.1, "floating point `0.1`"},
      {-1e-7, "floating point `-0.0000001`"},
      {std::nan(""), "floating point `NaN`"},
      {inf, "floating point `inf`"},
      {-inf, "floating point `-inf`"},
  };
  for (const auto& f : floats) EXPECT_EQ(float_text(f.value), f.text);
  EXPECT_EQ(boolean_text(false), "boolean `false`");
  EXPECT_EQ(integer_text("-1"), "integer `-1`");
  EXPECT_EQ(string_text("a\"b\n"), "string \"a\\\"b\\n\"");
  EXPECT_EQ(invalid_type(boolean_text(true), "usize").to_string(),
            "invalid type: boolean `true`, expected usize");
  EXPECT_EQ(invalid_value("map", "map with a single key").to_string(),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(invalid_length(4, "fewer elements in array").to_string(),
            "invalid length 4, expected fewer elements in array");
}

// FLT_MAX's last mantissa bit is odd, so the halfway value between it and 2^128 ties to even by
// rounding up to 2^128, which is infinity; 1e-50 underflows to 0.
TEST(Record, F32FromF64RoundsToNearestAndOverflowsToInfinity) {
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(f32_from_f64(0.1), 0.1f);
  EXPECT_EQ(f32_from_f64(double(FLT_MAX)), FLT_MAX);
  EXPECT_EQ(f32_from_f64(0x1.fffffefp127), FLT_MAX);  // below the halfway point
  EXPECT_EQ(f32_from_f64(0x1.ffffffp127), inf);       // the halfway point ties to infinity
  EXPECT_EQ(f32_from_f64(-0x1.ffffffp127), -inf);
  EXPECT_EQ(f32_from_f64(1e300), inf);
  EXPECT_EQ(f32_from_f64(1e-50), 0.0f);
  EXPECT_TRUE(std::isnan(f32_from_f64(std::nan(""))));
}

// The defaults show what a failed read leaves alone: y keeps 7.
struct Point {
  int x = 0;
  int y = 7;
};

// Fails on empty text, giving the field readers an error to pass on.
Result<int> read_int(const std::string& text) {
  if (text.empty()) return fail("empty");
  return std::stoi(text);
}

// Each entry binds a member, a reader and a presence rule; "z" writes the same member as "x", yet
// it is checked as its own entry.
constexpr Field<Point, const std::string&> kPoint[] = {
    field<&Point::x, read_int>("x", Presence::required),
    field<&Point::y, read_int>("y", Presence::defaulted),
    field<&Point::x, read_int>("z", Presence::required),
};

TEST(Record, FieldTables) {
  Point p;
  ASSERT_TRUE(kPoint[0].read(p, "12"));
  EXPECT_EQ(p.x, 12);
  EXPECT_EQ(p.y, 7);
  // A failed read returns the reader's error and leaves the member as it was.
  const auto failed = kPoint[1].read(p, "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "empty");
  EXPECT_EQ(p.y, 7);

  EXPECT_EQ(field_index(kPoint, "y"), 1u);
  // Lookup is case-sensitive and returns nullopt for a name not in the table.
  EXPECT_EQ(field_index(kPoint, "Y"), std::nullopt);

  // The first required field not seen, in declaration order.
  EXPECT_TRUE(check_required(kPoint, std::vector<bool>{true, false, true}));
  // The flags follow table order; "y" is defaulted, so only "x" and "z" can be missing here, and
  // "x" is reported first.
  const auto missing = check_required(kPoint, std::vector<bool>{false, true, false});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "missing field `x`");
  // "z" is reported missing even though its member was set through "x", because each entry is
  // checked on its own.
  EXPECT_EQ(check_required(kPoint, std::vector<bool>{true, true, false}).error().to_string(),
            "missing field `z`");
}

}  // namespace
}  // namespace tavi_voice::record

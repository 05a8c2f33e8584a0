/*
 * Tests append_mono, which turns one decoded block into f32 samples and appends one value per
 * frame, the mean of that frame's channels, to an output vector that may already hold data. A
 * block is given as encoding, planar flag, channel count, frame count and plane pointers: one
 * plane per channel when planar, one interleaved plane otherwise. A rejected block returns an
 * error and leaves the output as it was.
 */
#include "src/audio/mono_mix.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavi_voice::audio {
namespace {

using ::testing::ElementsAre;

// Copies the raw object bytes of each element in host byte order, the form in which sample planes
// reach append_mono.
template <typename T>
std::vector<std::uint8_t> bytes_of(const std::vector<T>& v) {
  std::vector<std::uint8_t> out(v.size() * sizeof(T));
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

struct PlanarCase {
  const char* name;
  SampleEncoding encoding;
  std::vector<std::uint8_t> left, right;
  std::vector<float> expected;
};

// Two channels in their own planes; the frames are (left[i], right[i]).
TEST(AppendMono, PlanarEncodingsConvertThenAverageInChannelOrder) {
  // Worked means: u8 192 and 64 map to 0.5 and -0.5, mean 0; s32 2^30 and 2^29 give 0.5 and 0.25,
  // mean 0.375; the f32 pair 3 and 1 averages to 2, so nothing is clamped; the f64 1e300 becomes
  // f32 infinity.
  const PlanarCase cases[] = {
      {"u8p", SampleEncoding::U8, bytes_of<std::uint8_t>({192, 0}), bytes_of<std::uint8_t>({64, 0}),
       {0.0f, -1.0f}},
      {"s16p", SampleEncoding::S16, bytes_of<std::int16_t>({16384, -32768}),
       bytes_of<std::int16_t>({0, -32768}), {0.25f, -1.0f}},
      {"s32p", SampleEncoding::S32, bytes_of<std::int32_t>({1 << 30, INT32_MIN}),
       bytes_of<std::int32_t>({1 << 29, 0}), {0.375f, -0.5f}},
      {"s64p", SampleEncoding::S64, bytes_of<std::int64_t>({std::int64_t(1) << 62, 0}),
       bytes_of<std::int64_t>({std::int64_t(1) << 62, 0}), {0.5f, 0.0f}},
      {"fltp", SampleEncoding::F32, bytes_of<float>({0.5f, 3.0f}), bytes_of<float>({-0.5f, 1.0f}),
       {0.0f, 2.0f}},
      {"dblp", SampleEncoding::F64, bytes_of<double>({0.75, 1e300}), bytes_of<double>({0.25, 0.0}),
       {0.5f, std::numeric_limits<float>::infinity()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint8_t* planes[] = {c.left.data(), c.right.data()};
    // Starts non-empty so the test proves the call appends after 7 rather than replacing the
    // contents.
    std::vector<float> out = {7.0f};
    auto r = append_mono({c.encoding, true, 2, 2, planes}, out);
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], 7.0f);
    EXPECT_FLOAT_EQ(out[1], c.expected[0]);
    EXPECT_FLOAT_EQ(out[2], c.expected[1]);
  }
}

TEST(AppendMono, InterleavedFramesSumInChannelOrder) {
  // f32 addition is not associative: 1e8 + 1 - 1e8 is 0 in channel order,
  // 1 in any other.
  const auto data = bytes_of<float>({1e8f, 1.0f, -1e8f, 0.5f, -0.5f, 0.25f});
  const std::uint8_t* planes[] = {data.data()};
  std::vector<float> out;
  ASSERT_TRUE(append_mono({SampleEncoding::F32, false, 3, 2, planes}, out));
  EXPECT_THAT(out, ElementsAre(0.0f, 0.25f / 3.0f));
}

TEST(AppendMono, BlocksWithoutChannelsOrTooLargeAreErrors) {
  const auto data = bytes_of<float>({1.0f});
  const std::uint8_t* planes[] = {data.data()};
  std::vector<float> out = {1.0f};
  auto r = append_mono({SampleEncoding::F32, false, 0, 1, planes}, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "a decoded block declares no channels");
  // Four channels times 2^63 frames exceed the size_t range; after both failures the earlier 1.0
  // must still be the only value.
  r = append_mono({SampleEncoding::F32, false, 4, std::size_t(1) << 63, planes}, out);
  ASSERT_FALSE(r);
  EXPECT_THAT(out, ElementsAre(1.0f));
}

}  // namespace
}  // namespace tavi_voice::audio

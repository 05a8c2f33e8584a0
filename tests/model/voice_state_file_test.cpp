// Voice-state files: what loads and how, and every malformed file refused
// with its message (never a crash, an overrun or a hang).
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/model/safetensors_file.h"
#include "src/model/voice_state_file.h"
#include "tests/support/fake_weights.h"
#include "tests/support/temp_dir.h"
#include "tests/support/voice_files.h"

namespace tavi_voice::model {
namespace {

using tavi_voice::test::OffsetForm;
using tavi_voice::test::RawEntry;
using tavi_voice::test::TempDir;
using tavi_voice::test::VoiceFileSpec;
using tensor::DType;
using tensor::test::write_file;

constexpr VoiceGeometry kGeometry{.layers = 2, .kv_heads = 2, .head_dim = 4};

std::vector<std::byte> text_bytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()),
          reinterpret_cast<const std::byte*>(s.data()) + s.size()};
}

// A file of a raw header text and data section.
std::vector<std::byte> raw_file(const std::string& header, std::size_t data_bytes = 0) {
  return tensor::test::safetensors_bytes(header, std::vector<std::byte>(data_bytes));
}

// A file whose declared header length is `n` whatever follows.
std::vector<std::byte> with_header_length(std::uint64_t n, std::string_view rest) {
  std::vector<std::byte> out;
  for (int i = 0; i < 8; ++i) out.push_back(std::byte((n >> (8 * i)) & 0xff));
  const auto tail = text_bytes(rest);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// The two-layer file of kGeometry with `change` applied to its entries.
std::vector<std::byte> edited(const std::function<void(std::vector<RawEntry>&)>& change,
                              VoiceFileSpec spec = {.layers = 2, .cached = 4}) {
  std::vector<RawEntry> entries = tavi_voice::test::voice_file_entries(spec);
  change(entries);
  return tavi_voice::test::safetensors_file_bytes(entries);
}

RawEntry& entry(std::vector<RawEntry>& entries, const std::string& name) {
  for (RawEntry& e : entries)
    if (e.name == name) return e;
  throw std::runtime_error("no entry " + name);
}

const std::string kCache0 = "transformer.layers.0.self_attn/cache";
const std::string kCache1 = "transformer.layers.1.self_attn/cache";
const std::string kOffset0 = "transformer.layers.0.self_attn/offset";

class VoiceStateFileTest : public ::testing::Test {
 protected:
  std::string write(const std::vector<std::byte>& bytes, const std::string& name = "v.safetensors") {
    const std::string path = dir_.file(name);
    EXPECT_TRUE(write_file(path, bytes));
    return path;
  }
  TempDir dir_;
};

struct MalformedCase {
  std::string name;
  std::function<std::vector<std::byte>()> file;
  // The error's whole chain; "{path}" stands for the file's path. A trailing
  // "*" matches any rest (the JSON reader's position).
  std::string message;
};

std::vector<MalformedCase> malformed_cases() {
  const std::string bad_shape_entry =
      R"({"x":{"dtype":"F32","shape":[SHAPE],"data_offsets":[0,0]}})";
  const auto shape_entry = [bad_shape_entry](std::string shape) {
    std::string h = bad_shape_entry;
    return h.replace(h.find("SHAPE"), 5, shape);
  };
  return {
      {"shorter than the length field", [] { return text_bytes("abc"); },
       "failed to fill whole buffer"},
      {"header length past the file", [] { return with_header_length(1000, "{}"); },
       "failed to fill whole buffer"},
      {"header length of 2^64-1",
       [] { return with_header_length(std::numeric_limits<std::uint64_t>::max(), "{}"); },
       "failed to fill whole buffer"},
      {"header is an array", [] { return raw_file("[1]"); },
       "{path} is not a safetensors file: expected an object at line 1 column 1"},
      {"a second value after the object", [] { return raw_file("{} {}"); },
       "{path} is not a safetensors file: trailing characters at line 1 column *"},
      {"malformed JSON", [] { return raw_file(R"({"a":)"); },
       "{path} is not a safetensors file: EOF while parsing a value at line 1 column *"},
      {"nesting past the limit", [] { return raw_file(std::string(200, '[') + std::string(200, ']')); },
       "{path} is not a safetensors file: recursion limit exceeded at line 1 column *"},
      {"shape element 2.0", [=] { return raw_file(shape_entry("2.0")); }, "bad entry x in {path}"},
      {"shape element -1", [=] { return raw_file(shape_entry("-1")); }, "bad entry x in {path}"},
      {"entry not an object", [] { return raw_file(R"({"x":[1]})"); }, "bad entry x in {path}"},
      {"dtype missing", [] { return raw_file(R"({"x":{"shape":[],"data_offsets":[0,0]}})"); },
       "bad entry x in {path}"},
      {"one data offset",
       [] { return raw_file(R"({"x":{"dtype":"F32","shape":[],"data_offsets":[0]}})"); },
       "bad entry x in {path}"},
      {"no entries", [] { return raw_file("{}"); },
       "{path} is not a voice state of this model: it has no " + kCache0},
      {"dtype in lower case",
       [] { return edited([](auto& es) { entry(es, kCache0).dtype = "f32"; }); },
       "unsupported dtype f32, expected a float"},
      {"cache of four sizes",
       [] { return edited([](auto& es) { entry(es, kCache0).shape = {2, 1, 4, 2}; }); },
       "transformer.layers.0.self_attn/cache has shape [2, 1, 4, 2], expected [2, batch, time, "
       "heads, dim]"},
      {"cache whose first size is 3",
       [] { return edited([](auto& es) { entry(es, kCache0).shape = {3, 1, 4, 2, 4}; }); },
       "transformer.layers.0.self_attn/cache has shape [3, 1, 4, 2, 4], expected [2, batch, "
       "time, heads, dim]"},
      {"batch of 2",
       [] { return edited([](auto& es) { entry(es, kCache0).shape = {2, 2, 2, 2, 4}; }); },
       "transformer.layers.0.self_attn/cache has shape [2, 2, 2, 2, 4], this model needs [2, 1, "
       "_, 2, 4]"},
      {"other head size in layer 1",
       [] { return edited([](auto& es) { entry(es, kCache1).shape = {2, 1, 8, 2, 2}; }); },
       "transformer.layers.1.self_attn/cache has shape [2, 1, 8, 2, 2], this model needs [2, 1, "
       "_, 2, 4]"},
      {"offset of dtype F32",
       [] {
         return edited([](auto& es) { entry(es, kOffset0).dtype = "F32"; },
                       {.layers = 2, .cached = 4, .filled = 2});
       },
       "tensor transformer.layers.0.self_attn/offset has dtype F32, expected an integer"},
      {"offset of -1",
       [] {
         return edited([](auto& es) { entry(es, kOffset0) = tavi_voice::test::voice_offset_entry(0, -1); },
                       {.layers = 2, .cached = 4, .filled = 2});
       },
       "transformer.layers.0.self_attn/offset is 18446744073709551615, past the 4 cached "
       "positions"},
      {"I32 offset of -1",
       [] {
         return edited(
             [](auto& es) { entry(es, kOffset0) = tavi_voice::test::voice_offset_entry(0, -1, true); },
             {.layers = 2, .cached = 4, .filled = 2});
       },
       "transformer.layers.0.self_attn/offset is 18446744073709551615, past the 4 cached "
       "positions"},
      {"current end past the cache",
       [] {
         return tavi_voice::test::voice_file_bytes(
             {.layers = 2, .cached = 10, .filled = 12, .offset_form = OffsetForm::CurrentEnd});
       },
       "transformer.layers.0.self_attn/offset is 12, past the 10 cached positions"},
      {"layer 1 missing",
       [] { return tavi_voice::test::voice_file_bytes({.layers = 1, .cached = 4}); },
       "{path} is not a voice state of this model: it has no " + kCache1},
      {"layers of unequal filled lengths",
       [] {
         return edited([](auto& es) { entry(es, "transformer.layers.1.self_attn/offset") =
                                          tavi_voice::test::voice_offset_entry(1, 3); },
                       {.layers = 2, .cached = 4, .filled = 2});
       },
       "{path} is not a usable voice state: layer 0 holds 2 filled positions, layer 1 holds 3"},
      {"cache end before its start",
       [] {
         return raw_file(fmt::format(R"({{"{}":{{"dtype":"F32","shape":[2,1,1,2,4],"data_offsets":[64,8]}}}})",
                                     kCache0),
                         64);
       },
       "data offsets [64, 8] of tensor " + kCache0 + " end before they start"},
      {"cache end past the file",
       [] {
         return raw_file(fmt::format(R"({{"{}":{{"dtype":"F32","shape":[2,1,1,2,4],"data_offsets":[0,64]}}}})",
                                     kCache0),
                         63);
       },
       "data offsets [0, 64] of tensor " + kCache0 + " run past the 63 bytes of data in {path}"},
      {"T*H*D overflows",
       [] {
         return edited([](auto& es) {
           entry(es, kCache0).shape = {2, 1, std::uint64_t(1) << 62, 2, 4};
         });
       },
       "transformer.layers.0.self_attn/cache has shape [2, 1, 4611686018427387904, 2, 4], too many "
       "values to address"},
      {"value half cannot be sliced",
       [] { return edited([](auto& es) { entry(es, kCache0).data.resize(40 * 4); }); },
       "transformer.layers.0.self_attn/cache holds 40 values, too few for its shape [2, 1, 4, 2, "
       "4]"},
      {"value half of the filled positions cannot be sliced",
       [] {
         return edited([](auto& es) { entry(es, kCache0).data.resize(47 * 4 + 3); },
                       {.layers = 2, .cached = 4, .filled = 2});
       },
       "transformer.layers.0.self_attn/cache holds 47 values, too few for its shape [2, 1, 4, 2, "
       "4]"},
  };
}

bool matches(const std::string& actual, const std::string& pattern) {
  if (pattern.ends_with('*')) return actual.starts_with(pattern.substr(0, pattern.size() - 1));
  return actual == pattern;
}

TEST_F(VoiceStateFileTest, MalformedFilesAreRefusedWithTheirMessages) {
  for (const MalformedCase& c : malformed_cases()) {
    SCOPED_TRACE(c.name);
    const std::string path = write(c.file());
    auto voice = voice_state_from_safetensors(kGeometry, path);
    ASSERT_FALSE(voice.has_value());
    std::string expected = c.message;
    for (std::size_t at; (at = expected.find("{path}")) != std::string::npos;)
      expected.replace(at, 6, path);
    EXPECT_TRUE(matches(voice.error().to_string(), expected))
        << voice.error().to_string() << "\nexpected " << expected;
  }
}

TEST_F(VoiceStateFileTest, ShortReadsCarryNoOpenContext) {
  const std::string path = write(text_bytes("abc"));
  auto voice = voice_state_from_safetensors(kGeometry, path);
  ASSERT_FALSE(voice.has_value());
  EXPECT_EQ(voice.error().chain().size(), 1u);
  EXPECT_EQ(voice.error().kind(), ErrorKind::UnexpectedEof);
}

TEST_F(VoiceStateFileTest, OffsetEntryPastTheFileIsRefused) {
  const RawEntry cache = tavi_voice::test::voice_cache_entry({.layers = 1, .cached = 2}, 0);
  const std::size_t n = cache.data.size();
  const std::string header = fmt::format(
      R"({{"{}":{{"dtype":"F32","shape":[2,1,2,2,4],"data_offsets":[0,{}]}},)"
      R"("{}":{{"dtype":"I64","shape":[1],"data_offsets":[{},{}]}}}})",
      kCache0, n, kOffset0, n, n + 16);
  std::vector<std::byte> data = cache.data;
  data.resize(n + 8);
  const std::string path = write(tensor::test::safetensors_bytes(header, data));

  auto voice = voice_state_from_safetensors({.layers = 1, .kv_heads = 2, .head_dim = 4}, path);
  ASSERT_FALSE(voice.has_value());
  EXPECT_EQ(voice.error().to_string(),
            fmt::format("data offsets [{}, {}] of tensor {} run past the {} bytes of data in {}", n,
                        n + 16, kOffset0, n + 8, path));
}

TEST_F(VoiceStateFileTest, TheValueHalfNeedsOnlyTheFilledPositions) {
  // T = 4, F = 2, H*D = 8: keys need 32 values, the filled values 16 more.
  const std::string path = write(edited([](auto& es) { entry(es, kCache0).data.resize(48 * 4); },
                                        {.layers = 2, .cached = 4, .filled = 2}));
  auto voice = voice_state_from_safetensors(kGeometry, path);
  ASSERT_TRUE(voice.has_value()) << voice.error().to_string();
  EXPECT_EQ((*voice)[0].preallocated()->v().shape(), (tensor::Shape{1, 2, 2, 4}));
}

TEST_F(VoiceStateFileTest, WhatIsNotARegularFileFailsAtOnce) {
  const std::string missing = dir_.file("missing.safetensors");
  auto voice = voice_state_from_safetensors(kGeometry, missing);
  ASSERT_FALSE(voice.has_value());
  EXPECT_EQ(voice.error().to_string(),
            "cannot open " + missing + ": No such file or directory (os error 2)");
  EXPECT_EQ(voice.error().kind(), ErrorKind::NotFound);

  // A FIFO without a writer: a blocking open would wait forever.
  const std::string fifo = dir_.file("fifo.safetensors");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  voice = voice_state_from_safetensors(kGeometry, fifo);
  ASSERT_FALSE(voice.has_value());
  EXPECT_EQ(voice.error().to_string(), "cannot open " + fifo + ": not a regular file");

  voice = voice_state_from_safetensors(kGeometry, dir_.path().string());
  ASSERT_FALSE(voice.has_value());
  EXPECT_EQ(voice.error().to_string(),
            "cannot open " + dir_.path().string() + ": Is a directory (os error 21)");
}

struct LoadCase {
  std::string name;
  VoiceFileSpec spec;
};

TEST_F(VoiceStateFileTest, LoadsEveryDtypeAndFormOfTheFilledLength) {
  const std::vector<LoadCase> cases = {
      {"F32, neither offset nor current end: F = T", {.layers = 2, .cached = 5}},
      {"F16, I64 offset", {.layers = 2, .cached = 10, .dtype = DType::F16, .filled = 5}},
      {"BF16, I32 offset",
       {.layers = 2, .cached = 10, .dtype = DType::BF16, .filled = 5, .offset_form = OffsetForm::I32}},
      {"current end", {.layers = 2, .cached = 10, .filled = 7, .offset_form = OffsetForm::CurrentEnd}},
      {"offset of 0", {.layers = 2, .cached = 3, .filled = 0}},
      {"no cached positions", {.layers = 2, .cached = 0}},
      {"three layers for a two-layer model", {.layers = 3, .cached = 4, .filled = 2}},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    VoiceFileSpec spec = c.spec;
    spec.kv_heads = kGeometry.kv_heads;
    spec.head_dim = kGeometry.head_dim;
    const std::string path = write(tavi_voice::test::voice_file_bytes(spec));
    auto voice = voice_state_from_safetensors(kGeometry, path);
    ASSERT_TRUE(voice.has_value()) << voice.error().to_string();
    ASSERT_EQ(voice->size(), kGeometry.layers);
    const std::size_t filled = spec.filled_or_cached();
    for (std::size_t layer = 0; layer < voice->size(); ++layer) {
      const auto* cache = (*voice)[layer].preallocated();
      ASSERT_NE(cache, nullptr);
      EXPECT_EQ(cache->filled_len(), filled);
      EXPECT_EQ(cache->capacity(), filled);
      EXPECT_EQ(cache->k().shape(), (tensor::Shape{1, filled, 2, 4}));
      EXPECT_EQ(cache->k().to_vec(), tavi_voice::test::voice_half_values(spec, layer, 0));
      EXPECT_EQ(cache->v().to_vec(), tavi_voice::test::voice_half_values(spec, layer, 1));
    }
  }
}

TEST_F(VoiceStateFileTest, TheOffsetEntryDecidesOverTheCurrentEnd) {
  VoiceFileSpec spec{.layers = 2, .cached = 10, .filled = 4};
  std::vector<RawEntry> entries = tavi_voice::test::voice_file_entries(spec);
  entries.push_back(tavi_voice::test::voice_current_end_entry(0, 9));
  entries.push_back(tavi_voice::test::voice_current_end_entry(1, 9));
  auto voice = voice_state_from_safetensors(kGeometry, write(tavi_voice::test::safetensors_file_bytes(entries)));
  ASSERT_TRUE(voice.has_value()) << voice.error().to_string();
  EXPECT_EQ((*voice)[1].preallocated()->filled_len(), 4u);
}

TEST_F(VoiceStateFileTest, HeaderDetailsThatAreAccepted) {
  // Blanks after the object, "__metadata__" of any kind, three data offsets,
  // and an offset entry that holds no whole value (F = 0).
  VoiceFileSpec spec{.layers = 1, .cached = 2};
  const RawEntry cache = tavi_voice::test::voice_cache_entry(spec, 0);
  const std::size_t n = cache.data.size();
  for (const char* metadata : {R"("text")", R"({"a":1})", "7"}) {
    SCOPED_TRACE(metadata);
    const std::string header = fmt::format(
        R"({{"__metadata__":{},"{}":{{"dtype":"F32","shape":[2,1,2,2,4],"data_offsets":[0,{},99]}},)"
        R"("transformer.layers.0.self_attn/offset":{{"dtype":"I64","shape":[0],"data_offsets":[{},{}]}}}} )"
        "\n\t",
        metadata, kCache0, n, n, n + 7);
    std::vector<std::byte> data = cache.data;
    data.resize(n + 7);
    auto voice = voice_state_from_safetensors({.layers = 1, .kv_heads = 2, .head_dim = 4},
                                              write(tensor::test::safetensors_bytes(header, data)));
    ASSERT_TRUE(voice.has_value()) << voice.error().to_string();
    EXPECT_EQ((*voice)[0].preallocated()->filled_len(), 0u);
  }
}

TEST_F(VoiceStateFileTest, ReaderListsEntriesWithoutCheckingUnusedOffsets) {
  const std::string path = write(raw_file(
      R"({"a":{"dtype":"F16","shape":[],"data_offsets":[9,3]},"b":{"dtype":"X","shape":[2,3],"data_offsets":[0,2,5]}})",
      2));
  auto file = SafetensorsFile::open(path);
  ASSERT_TRUE(file.has_value()) << file.error().to_string();
  EXPECT_EQ(file->path(), path);
  EXPECT_EQ(file->entries().size(), 2u);
  EXPECT_EQ(*file->find("b"), (SafetensorsEntry{.dtype = "X", .shape = {2, 3}, .start = 0, .end = 2}));
  EXPECT_EQ(file->find("c"), nullptr);
  auto b = file->read_entry("b");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->size(), 2u);
  EXPECT_EQ(file->read_entry("c").error().to_string(), "no tensor c");
  EXPECT_EQ(file->read_entry("a").error().to_string(),
            "data offsets [9, 3] of tensor a end before they start");
  EXPECT_EQ(file->read_bytes(1, 3).error().to_string(),
            "data offsets [1, 3] run past the 2 bytes of data in " + path);
}

}  // namespace
}  // namespace tavi_voice::model

// Voice-state files: what loads and how, and every malformed file refused
// with its message (never a crash, an overrun or a hang).
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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

// A new shape for an F32 entry, with as many bytes as it needs.
void reshape(RawEntry& e, std::vector<std::uint64_t> shape) {
  std::size_t count = 1;
  for (std::uint64_t size : shape) count *= size;
  e.shape = std::move(shape);
  e.data.resize(count * 4);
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

// Layer 0's cache [2, 1, 1, 2, 4] at data offsets [0, 64], and its I64
// offset entry at [start, end], in a data section that ends with the latter.
std::vector<std::byte> cache_then_offset(std::uint64_t start, std::uint64_t end) {
  return raw_file(fmt::format(R"({{"{}":{{"dtype":"F32","shape":[2,1,1,2,4],"data_offsets":[0,64]}},)"
                              R"("{}":{{"dtype":"I64","shape":[1],"data_offsets":[{},{}]}}}})",
                              kCache0, kOffset0, start, end),
                  end);
}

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
       [] { return edited([](auto& es) { reshape(entry(es, kCache0), {2, 1, 4, 2}); }); },
       "transformer.layers.0.self_attn/cache has shape [2, 1, 4, 2], expected [2, batch, time, "
       "heads, dim]"},
      {"cache whose first size is 3",
       [] { return edited([](auto& es) { reshape(entry(es, kCache0), {3, 1, 4, 2, 4}); }); },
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
      {"offset of dtype F64",
       [] {
         return edited([](auto& es) { entry(es, kOffset0).dtype = "F64"; },
                       {.layers = 2, .cached = 4, .filled = 2});
       },
       "tensor transformer.layers.0.self_attn/offset has dtype F64, expected an integer"},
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
       "{path} is not a safetensors file: tensor \"" + kCache0 +
           "\": data offsets [64, 8] lie outside the 64 bytes of data"},
      {"cache end past the file",
       [] {
         return raw_file(fmt::format(R"({{"{}":{{"dtype":"F32","shape":[2,1,1,2,4],"data_offsets":[0,64]}}}})",
                                     kCache0),
                         63);
       },
       "{path} is not a safetensors file: tensor \"" + kCache0 +
           "\": data offsets [0, 64] lie outside the 63 bytes of data"},
      {"T*H*D overflows",
       [] {
         return edited([](auto& es) {
           entry(es, kCache0).shape = {2, 1, std::uint64_t(1) << 62, 2, 4};
         });
       },
       "{path} is not a safetensors file: bad entry \"" + kCache0 +
           "\" in the safetensors header: the shape has too many elements"},
      {"value half cannot be sliced",
       [] { return edited([](auto& es) { entry(es, kCache0).data.resize(40 * 4); }); },
       "{path} is not a safetensors file: tensor \"" + kCache0 +
           "\": 160 bytes of data for shape [2, 1, 4, 2, 4] of dtype F32"},
      {"value half of the filled positions cannot be sliced",
       [] {
         return edited([](auto& es) { entry(es, kCache0).data.resize(47 * 4 + 3); },
                       {.layers = 2, .cached = 4, .filled = 2});
       },
       "{path} is not a safetensors file: tensor \"" + kCache0 +
           "\": 191 bytes of data for shape [2, 1, 4, 2, 4] of dtype F32"},
      // Keys (32 values) and the filled values (16) fit, the rest of the
      // value half does not: the length must be the shape's all the same.
      {"cache shorter than its shape, its filled positions inside",
       [] {
         return edited([](auto& es) { entry(es, kCache0).data.resize(48 * 4); },
                       {.layers = 2, .cached = 4, .filled = 2});
       },
       "{path} is not a safetensors file: tensor \"" + kCache0 +
           "\": 192 bytes of data for shape [2, 1, 4, 2, 4] of dtype F32"},
      {"overlapping entries",
       [] { return cache_then_offset(56, 64); },
       "{path} is not a safetensors file: tensor \"" + kOffset0 +
           "\" (data offsets [56, 64]) overlaps tensor \"" + kCache0 + "\" (data offsets [0, 64])"},
      {"bytes between entries",
       [] { return cache_then_offset(68, 76); },
       "{path} is not a safetensors file: bytes 64 to 68 of the data, between tensor \"" + kCache0 +
           "\" and tensor \"" + kOffset0 + "\", belong to no tensor"},
      {"trailing bytes",
       [] {
         return raw_file(fmt::format(R"({{"{}":{{"dtype":"F32","shape":[2,1,1,2,4],"data_offsets":[0,64]}}}})",
                                     kCache0),
                         65);
       },
       "{path} is not a safetensors file: bytes 64 to 65 of the data, after tensor \"" + kCache0 +
           "\", belong to no tensor"},
      {"an unused entry of an unknown dtype past the data",
       [] {
         return raw_file(R"({"a":{"dtype":"X","shape":[],"data_offsets":[9,3]}})", 2);
       },
       "{path} is not a safetensors file: tensor \"a\": data offsets [9, 3] lie outside the 2 bytes "
       "of data"},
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
            fmt::format("{} is not a safetensors file: tensor \"{}\": data offsets [{}, {}] lie "
                        "outside the {} bytes of data",
                        path, kOffset0, n, n + 16, n + 8));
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
  // and an offset entry that holds no value (F = 0).
  VoiceFileSpec spec{.layers = 1, .cached = 2};
  const RawEntry cache = tavi_voice::test::voice_cache_entry(spec, 0);
  const std::size_t n = cache.data.size();
  for (const char* metadata : {R"("text")", R"({"a":1})", "7"}) {
    SCOPED_TRACE(metadata);
    const std::string header = fmt::format(
        R"({{"__metadata__":{},"{}":{{"dtype":"F32","shape":[2,1,2,2,4],"data_offsets":[0,{},99]}},)"
        R"("transformer.layers.0.self_attn/offset":{{"dtype":"I64","shape":[0],"data_offsets":[{},{}]}}}} )"
        "\n\t",
        metadata, kCache0, n, n, n);
    const std::vector<std::byte>& data = cache.data;
    auto voice = voice_state_from_safetensors({.layers = 1, .kv_heads = 2, .head_dim = 4},
                                              write(tensor::test::safetensors_bytes(header, data)));
    ASSERT_TRUE(voice.has_value()) << voice.error().to_string();
    EXPECT_EQ((*voice)[0].preallocated()->filled_len(), 0u);
  }
}

TEST_F(VoiceStateFileTest, ReaderListsEntriesAndReadsRanges) {
  const std::string header =
      R"({"a":{"dtype":"F16","shape":[],"data_offsets":[0,2]},"b":{"dtype":"X","shape":[2,3],"data_offsets":[2,4,5]}})";
  const std::string path = write(raw_file(header, 4));
  auto file = SafetensorsFile::open(path, kVoiceFileRules);
  ASSERT_TRUE(file.has_value()) << file.error().to_string();
  EXPECT_EQ(file->path(), path);
  EXPECT_EQ(file->data_start(), 8 + header.size());
  EXPECT_EQ(file->entries().size(), 2u);
  const SafetensorsEntry* b = file->find("b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->dtype, "X");
  EXPECT_EQ(b->shape, (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(b->start, 2u);
  EXPECT_EQ(b->end, 4u);
  EXPECT_EQ(file->find("c"), nullptr);
  auto bytes = file->read_entry("b");
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->size(), 2u);
  EXPECT_EQ(file->read_entry("c").error().to_string(), "no tensor c");
  EXPECT_EQ(file->read_bytes(3, 1).error().to_string(), "data offsets [3, 1] end before they start");
  EXPECT_EQ(file->read_bytes(1, 5).error().to_string(),
            "data offsets [1, 5] run past the 4 bytes of data in " + path);

  // The weight files' rules refuse the dtype that voice files leave to
  // their reader.
  auto weights = SafetensorsFile::open(path, kWeightFileRules);
  ASSERT_FALSE(weights.has_value());
  EXPECT_EQ(weights.error().to_string(),
            path + R"( is not a safetensors file: bad entry "b" in the safetensors header: unknown dtype "X")");
}

// A file whose header length claims most of a large sparse file is refused
// from its first 8 bytes: the header is never read or allocated.
TEST_F(VoiceStateFileTest, HugeHeaderLengthsAreRefusedBeforeAnyRead) {
  for (const std::uint64_t claimed : {std::uint64_t(1) << 31, std::uint64_t(64) << 30}) {
    SCOPED_TRACE(claimed);
    const std::string path = write(with_header_length(claimed, "{"), "sparse.safetensors");
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(8 + claimed)), 0);
    auto voice = voice_state_from_safetensors(kGeometry, path);
    ASSERT_FALSE(voice.has_value());
    EXPECT_EQ(voice.error().to_string(),
              fmt::format("{} is not a safetensors file: the safetensors header length {} is over "
                          "the limit of 1048576 bytes",
                          path, claimed));
  }
}

TEST_F(VoiceStateFileTest, TheHeaderLimitIsAMebibyte) {
  VoiceFileSpec spec{.layers = 2, .cached = 3, .kv_heads = 2, .head_dim = 4};
  const std::vector<RawEntry> entries = tavi_voice::test::voice_file_entries(spec);
  const std::vector<std::byte> file = tavi_voice::test::safetensors_file_bytes(entries);
  std::uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | std::to_integer<std::uint64_t>(file[i]);
  const std::string header(reinterpret_cast<const char*>(file.data()) + 8, n);
  const std::vector<std::byte> data(file.begin() + 8 + static_cast<std::ptrdiff_t>(n), file.end());
  for (const std::uint64_t length : {kMaxVoiceFileHeader, kMaxVoiceFileHeader + 1}) {
    SCOPED_TRACE(length);
    const std::string padded = header + std::string(length - header.size(), ' ');
    const std::string path = write(tensor::test::safetensors_bytes(padded, data));
    auto voice = voice_state_from_safetensors(kGeometry, path);
    if (length == kMaxVoiceFileHeader) {
      ASSERT_TRUE(voice.has_value()) << voice.error().to_string();
      EXPECT_EQ(voice->size(), 2u);
    } else {
      ASSERT_FALSE(voice.has_value());
      EXPECT_EQ(voice.error().to_string(),
                path + " is not a safetensors file: the safetensors header length 1048577 is over "
                       "the limit of 1048576 bytes");
    }
  }
}

// A cache too large for the memory the process may take is an error naming
// the file, not an exception: checked in a child process whose address
// space is capped, reading a sparse file of valid form.
TEST_F(VoiceStateFileTest, AnAllocationThatFailsIsAnErrorNamingTheFile) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the cap leaves";
#else
  // T = 2^25 positions of 2 heads of 4 values: 1 GiB per half.
  const std::uint64_t cached = std::uint64_t(1) << 25;
  const std::uint64_t bytes = 2 * cached * 2 * 4 * 4;
  const std::string header = fmt::format(
      R"({{"{}":{{"dtype":"F32","shape":[2,1,{},2,4],"data_offsets":[0,{}]}}}})", kCache0, cached, bytes);
  const std::string path = write(raw_file(header), "large.safetensors");
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(8 + header.size() + bytes)), 0);
  const VoiceGeometry one_layer{.layers = 1, .kv_heads = 2, .head_dim = 4};
  EXPECT_EXIT(
      {
        // Room for what the process holds now, and 256 MiB more.
        rlimit cap{};
        ::getrlimit(RLIMIT_AS, &cap);
        std::ifstream status("/proc/self/status");
        std::string line;
        rlim_t used = 0;
        while (std::getline(status, line))
          if (line.starts_with("VmSize:")) used = std::stoull(line.substr(7)) * 1024;
        cap.rlim_cur = used + (rlim_t(256) << 20);
        ::setrlimit(RLIMIT_AS, &cap);
        auto voice = voice_state_from_safetensors(one_layer, path);
        const std::string expected =
            path + " is too large: " + std::to_string(bytes / 2) + " bytes of it do not fit in memory";
        std::fprintf(stderr, "%s\n", voice ? "loaded" : voice.error().to_string().c_str());
        std::_Exit(!voice && voice.error().to_string() == expected ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "too large");
#endif
}

}  // namespace
}  // namespace tavi_voice::model

/*
 * Tests the safetensors reader, the 16-bit float conversions and the weight index and source built
 * on them. Conversions are pinned bit by bit against a table and by a round trip through the test
 * writer. Header cases go through parse_both, which runs the in-memory parser and the descriptor
 * reader on the same bytes and expects both to agree. Weight tests write files into the fixture's
 * temporary directory, index them with WeightIndex::from_files and read them through WeightSource
 * prefixes. A page-table probe over /proc/self/pagemap checks that a tensor's mapped pages stop
 * being present once it has been read.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>

#include "tensor/safetensors.h"
#include "tensor/weight_source.h"
#include "tests/support/fake_weights.h"

namespace tensor {
namespace {

using test::NamedTensor;
using test::safetensors_bytes;

// Floats are compared by bit pattern, so +0 and -0 differ and NaN payloads can be checked;
// EXPECT_EQ on the floats themselves would call -0 equal to +0 and any NaN unequal to itself.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// Read once at start-up; every page number below is an address divided by this size.
const std::uintptr_t kPage = std::uintptr_t(::sysconf(_SC_PAGESIZE));

// The pages that hold `bytes`, from the first one's page to the last one's.
std::size_t pages_of(std::span<const std::byte> bytes) {
  const auto begin = reinterpret_cast<std::uintptr_t>(bytes.data());
  // Rounds the end up and the start down to pages. With 4096-byte pages, 2 bytes at address 4095
  // give (4095 + 2 + 4095) / 4096 - 0 = 2 pages; an empty span at 4096 gives 1 - 1 = 0.
  return (begin + bytes.size() + kPage - 1) / kPage - begin / kPage;
}

// How many pages of `bytes` the process's page table maps right now, from
// /proc/self/pagemap's "present" bit. mincore would not do: for a file
// mapping it reports the page cache, which keeps the file's pages anyway.
std::size_t mapped_pages(std::span<const std::byte> bytes) {
  // Failures are recorded with ADD_FAILURE rather than an assertion, so the function still returns
  // a count and the caller's checks run.
  const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) ADD_FAILURE() << "cannot open /proc/self/pagemap";
  // pagemap holds one 8-byte entry per virtual page, indexed by page number, so this page number
  // times 8 is the file offset of the first entry.
  const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(bytes.data()) / kPage;
  std::vector<std::uint64_t> entries(pages_of(bytes));
  const auto want = static_cast<::ssize_t>(entries.size() * sizeof(std::uint64_t));
  // Only a read of exactly the wanted length counts; a short read is reported like a failed open,
  // and pread is skipped when the open failed.
  const bool complete = fd >= 0 && ::pread(fd, entries.data(), std::size_t(want), ::off_t(first * 8)) == want;
  if (fd >= 0) ::close(fd);
  if (!complete) ADD_FAILURE() << "cannot read /proc/self/pagemap";
  // Bit 63 of a pagemap entry is the "page present" flag.
  return std::size_t(std::count_if(entries.begin(), entries.end(),
                                   [](std::uint64_t e) { return (e >> 63) != 0; }));
}

// Reads a byte the optimiser may not leave out.
void touch(const std::byte& b) {
  // Reading through a volatile pointer forces the load, so the page is faulted in and shows as
  // present.
  const volatile std::byte* p = &b;
  (void)*p;
}

TEST(Safetensors, HalfPrecisionBitPatterns) {
  // One 16-bit pattern is read both as IEEE half and as bfloat16, and each reading has its own
  // expected f32 bits.
  struct Case {
    std::uint16_t half;
    std::uint32_t f16, bf16;  // expected f32 bits when read as F16, as BF16
  };
  // The bfloat column is the pattern shifted left by 16, since bfloat16 is the top half of an f32.
  // The half column needs a rebias: 0x3c00 has half exponent 15, which becomes f32 exponent 127,
  // giving 0x3f800000. Half subnormals are normalised: 0x0001 is 2^-24, f32 exponent 103, giving
  // 0x33800000.
  const Case cases[] = {
      {0x0000, 0x00000000, 0x00000000},  // +0
      {0x8000, 0x80000000, 0x80000000},  // -0
      {0x3c00, 0x3f800000, 0x3c000000},  // 1 as half
      {0x3f80, 0x3ff00000, 0x3f800000},  // 1 as bfloat
      {0xc000, 0xc0000000, 0xc0000000},  // -2
      {0x3555, 0x3eaaa000, 0x35550000},  // 0.33325195
      {0x7bff, 0x477fe000, 0x7bff0000},  // largest finite half, 65504
      {0x0400, 0x38800000, 0x04000000},  // smallest normal half, 2^-14
      {0x0001, 0x33800000, 0x00010000},  // smallest subnormal half 2^-24; bfloat subnormal
      {0x03ff, 0x387fc000, 0x03ff0000},  // largest subnormal half
      {0x8001, 0xb3800000, 0x80010000},  // negative subnormal
      {0x0200, 0x38000000, 0x02000000},  // 2^-15
      {0x7c00, 0x7f800000, 0x7c000000},  // +inf as half
      {0xfc00, 0xff800000, 0xfc000000},  // -inf as half
      {0x7f80, 0x7ff00000, 0x7f800000},  // NaN as half, +inf as bfloat
      {0xff80, 0xfff00000, 0xff800000},  // NaN as half, -inf as bfloat
      {0x7e00, 0x7fc00000, 0x7e000000},  // quiet NaN as half
      {0x7c01, 0x7f802000, 0x7c010000},  // signalling NaN payload kept
      {0x7fc0, 0x7ff80000, 0x7fc00000},  // quiet NaN as bfloat
  };
  std::vector<std::byte> raw;
  for (const Case& c : cases) {
    EXPECT_EQ(bits(f16_to_f32(c.half)), c.f16) << std::hex << c.half;
    EXPECT_EQ(bits(bf16_to_f32(c.half)), c.bf16) << std::hex << c.half;
    // Low byte first, the little-endian order the bulk conversion reads.
    raw.push_back(std::byte(c.half & 0xff));
    raw.push_back(std::byte(c.half >> 8));
  }
  // The bulk conversion agrees, from an unaligned buffer.
  std::vector<std::byte> shifted(1);
  // One leading byte puts the copy at an odd address, so the bulk conversion cannot rely on 2-byte
  // alignment.
  shifted.insert(shifted.end(), raw.begin(), raw.end());
  std::span<const std::byte> unaligned(shifted.data() + 1, raw.size());
  const std::size_t n = std::size(cases);
  std::vector<float> f16(n), bf16(n);
  ASSERT_TRUE(convert_to_f32(DType::F16, unaligned, f16));
  ASSERT_TRUE(convert_to_f32(DType::BF16, unaligned, bf16));
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ(bits(f16[i]), cases[i].f16);
    EXPECT_EQ(bits(bf16[i]), cases[i].bf16);
  }
  // An output one element longer than the 2n input bytes must be refused; the sizes have to match
  // exactly.
  std::vector<float> wrong(n + 1);
  EXPECT_FALSE(convert_to_f32(DType::F16, unaligned, wrong));
}

// For every non-NaN half pattern, f16_to_f32 followed by the writer's f32_to_f16 must give back
// the same 16 bits, and likewise for bfloat. Every bfloat NaN pattern is also a half NaN pattern,
// so the one skip covers both readings. It also skips some finite bfloat values such as 0x7c01.
TEST(Safetensors, EveryHalfRoundTripsThroughTheWriter) {
  for (std::uint32_t h = 0; h < 0x10000; ++h) {
    const float f = f16_to_f32(std::uint16_t(h));
    if (std::isnan(f)) continue;
    ASSERT_EQ(test::f32_to_f16(f), h) << std::hex << h;
    ASSERT_EQ(test::f32_to_bf16(bf16_to_f32(std::uint16_t(h))), h) << std::hex << h;
  }
}

// The 8-byte little-endian length that opens a safetensors file; le64(100) is 0x64 followed by
// seven zero bytes.
std::vector<std::byte> le64(std::uint64_t v) {
  std::vector<std::byte> out(8);
  for (int i = 0; i < 8; ++i) out[i] = std::byte((v >> (8 * i)) & 0xff);
  return out;
}

// The header read through each back-end: the mapped one (the bytes in
// memory) and positioned reads from a descriptor (the bytes in a file).
struct BothBackEnds {
  // mapped comes from the bytes in memory, positioned from reads on a descriptor of the same bytes
  // written to a file.
  SafetensorsResult<SafetensorsHeader> mapped, positioned;
};

// The descriptor reader is given the size of the in-memory bytes, so both back-ends see the same
// length. Both results are built before the descriptor is closed.
BothBackEnds parse_both(const std::vector<std::byte>& file, const SafetensorsRules& rules = {}) {
  test::TempDir dir;
  const std::string path = dir.file("x.safetensors");
  EXPECT_TRUE(test::write_file(path, file));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  BothBackEnds out{parse_safetensors_header(file, rules),
                   read_safetensors_header(fd, file.size(), rules)};
  ::close(fd);
  return out;
}

TEST(Safetensors, MalformedFilesAreErrors) {
  const std::vector<std::byte> eight(8);
  // Writes the length prefix followed by raw text, so the prefix can disagree with what follows:
  // with_length(100, "{}") claims 100 header bytes but only 2 follow.
  auto with_length = [](std::uint64_t n, std::string rest) {
    auto b = le64(n);
    for (char c : rest) b.push_back(std::byte(c));
    return b;
  };
  // 100000 nested arrays, deep enough that a reader without a nesting limit would recurse far
  // enough to exhaust the stack.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  struct Case {
    const char* what;
    std::vector<std::byte> file;
  };
  // The numbers in these cases follow their labels. ~0 plus the 8-byte prefix would wrap a 64-bit
  // sum. 18446744073709551615 is 2^64 - 1, and 18446744073709551620 is 2^64 + 4, out of uint64
  // range. 2^63 elements times 4 is 2^65. 2^62 I64 elements times 8 bytes is 2^65 bytes. Each must
  // still be refused.
  const Case cases[] = {
      {"empty file", {}},
      {"truncated length", std::vector<std::byte>(5)},
      {"header beyond the file", with_length(100, "{}")},
      {"header length near 2^64", with_length(~std::uint64_t{0}, "{}")},
      {"truncated header", with_length(10, "{\"a\":")},
      {"not JSON", safetensors_bytes("{x}", {})},
      {"a JSON array", safetensors_bytes("[]", {})},
      {"trailing text", safetensors_bytes("{} x", {})},
      {"entry not an object", safetensors_bytes(R"({"a":1})", {})},
      {"no dtype", safetensors_bytes(R"({"a":{"shape":[1],"data_offsets":[0,4]}})", eight)},
      {"no shape", safetensors_bytes(R"({"a":{"dtype":"F32","data_offsets":[0,4]}})", eight)},
      {"no offsets", safetensors_bytes(R"({"a":{"dtype":"F32","shape":[1]}})", eight)},
      {"negative size", safetensors_bytes(R"({"a":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})", eight)},
      {"fractional size", safetensors_bytes(R"({"a":{"dtype":"F32","shape":[2.0],"data_offsets":[0,8]}})", eight)},
      {"one offset", safetensors_bytes(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[4]}})", eight)},
      {"start after end", safetensors_bytes(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[8,4]}})", eight)},
      {"end beyond the data", safetensors_bytes(R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,12]}})", eight)},
      {"end near 2^64", safetensors_bytes(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[4,18446744073709551615]}})", eight)},
      {"offset above 2^64", safetensors_bytes(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,18446744073709551620]}})", eight)},
      {"wrong length", safetensors_bytes(R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", eight)},
      {"wrong length for F16", safetensors_bytes(R"({"a":{"dtype":"F16","shape":[3],"data_offsets":[0,8]}})", eight)},
      {"element count overflow", safetensors_bytes(R"({"a":{"dtype":"F32","shape":[9223372036854775808,4],"data_offsets":[0,0]}})", eight)},
      {"byte count overflow", safetensors_bytes(R"({"a":{"dtype":"I64","shape":[4611686018427387904],"data_offsets":[0,0]}})", eight)},
  };
  for (const Case& c : cases) {
    const auto both = parse_both(c.file);
    EXPECT_FALSE(both.mapped) << c.what;
    EXPECT_FALSE(both.positioned) << c.what;
    // error() is only read when both results failed; on a result that unexpectedly succeeded there
    // is no error to compare.
    if (!both.mapped && !both.positioned) {
      EXPECT_EQ(both.mapped.error().fault, both.positioned.error().fault) << c.what;
    }
  }
  // Deeply nested metadata stops at the reader's nesting limit instead of
  // exhausting the stack.
  EXPECT_FALSE(parse_safetensors(safetensors_bytes("{\"__metadata__\":" + deep + "}", {})));
  // Nesting within the limit is accepted, and __metadata__ never becomes an entry, however it is
  // shaped.
  auto shallow = parse_safetensors(safetensors_bytes(R"({"__metadata__":[[["x"]]]})", {}));
  ASSERT_TRUE(shallow);
  EXPECT_TRUE(shallow->entries.empty());
}

// Rules of the format beyond each entry on its own: the entries tile the data
// section, each length fits its shape and dtype, and the dtype is one the
// format defines. Both back-ends refuse the same files in the same words.
TEST(Safetensors, FilesTheFormatForbidsAreRefusedNamingTheEntries) {
  struct Case {
    const char* what;
    std::string header;
    // The length of the data section after the header; it may differ from what the entries cover,
    // which makes the hole cases possible.
    std::size_t data_size;
    std::string message;
  };
  // An empty entry at [4, 4] strictly inside [0, 8] counts as an overlap, so empty entries may
  // share an offset only at an edge of other ranges. "[4, 8] in 12 bytes" has both a leading and a
  // trailing hole, and the message names the leading one. The length cases: I64 [2, 2] needs 4 × 8
  // = 32 bytes, not 24; U16 [3] needs 6, not 8; BOOL [3] needs 3, one byte each, not 4.
  const Case cases[] = {
      {"same offsets",
       R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})",
       8, R"(tensor "b" (data offsets [0, 8]) overlaps tensor "a" (data offsets [0, 8]))"},
      {"partial overlap",
       R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[2],"data_offsets":[4,12]}})",
       12, R"(tensor "b" (data offsets [4, 12]) overlaps tensor "a" (data offsets [0, 8]))"},
      {"empty entry inside another",
       R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[0],"data_offsets":[4,4]}})",
       8, R"(tensor "b" (data offsets [4, 4]) overlaps tensor "a" (data offsets [0, 8]))"},
      {"hole between",
       R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},"b":{"dtype":"F32","shape":[1],"data_offsets":[8,12]}})",
       12, R"(bytes 4 to 8 of the data, between tensor "a" and tensor "b", belong to no tensor)"},
      {"hole before", R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})", 8,
       R"(bytes 0 to 4 of the data, before tensor "a", belong to no tensor)"},
      {"[4, 8] in 12 bytes", R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})", 12,
       R"(bytes 0 to 4 of the data, before tensor "a", belong to no tensor)"},
      {"a trailing byte", R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", 9,
       R"(bytes 8 to 9 of the data, after tensor "a", belong to no tensor)"},
      {"data and no tensor", R"({"__metadata__":{}})", 3, "the 3 bytes of data belong to no tensor"},
      {"end past the data", R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,12]}})", 8,
       R"(tensor "a": data offsets [0, 12] lie outside the 8 bytes of data)"},
      {"end before start", R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[8,4]}})", 8,
       R"(tensor "a": data offsets [8, 4] lie outside the 8 bytes of data)"},
      {"I64 length", R"({"n":{"dtype":"I64","shape":[2,2],"data_offsets":[0,24]}})", 24,
       R"(tensor "n": 24 bytes of data for shape [2, 2] of dtype I64)"},
      {"U16 length", R"({"n":{"dtype":"U16","shape":[3],"data_offsets":[0,8]}})", 8,
       R"(tensor "n": 8 bytes of data for shape [3] of dtype U16)"},
      {"BOOL length", R"({"n":{"dtype":"BOOL","shape":[3],"data_offsets":[0,4]}})", 4,
       R"(tensor "n": 4 bytes of data for shape [3] of dtype BOOL)"},
      {"element count overflow",
       R"({"n":{"dtype":"F32","shape":[9223372036854775808,4],"data_offsets":[0,8]}})", 8,
       R"(bad entry "n" in the safetensors header: the shape has too many elements)"},
      {"unknown dtype", R"({"q":{"dtype":"F4_NEW","shape":[5],"data_offsets":[0,8]}})", 8,
       R"(bad entry "q" in the safetensors header: unknown dtype "F4_NEW")"},
      {"dtype in lower case", R"({"q":{"dtype":"f32","shape":[2],"data_offsets":[0,8]}})", 8,
       R"(bad entry "q" in the safetensors header: unknown dtype "f32")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto both = parse_both(safetensors_bytes(c.header, std::vector<std::byte>(c.data_size)));
    // Looping over pointers to the two results lets one body check both back-ends.
    for (const auto* parsed : {&both.mapped, &both.positioned}) {
      ASSERT_FALSE(*parsed);
      EXPECT_EQ(parsed->error().fault, SafetensorsFault::BadData);
      // The full message is compared, so any change to its wording breaks these cases.
      EXPECT_EQ(parsed->error().error.to_string(), c.message);
    }
  }
}

// A caller that words unknown dtypes itself keeps such entries, with their
// ranges still held to the rules.
TEST(Safetensors, UnknownDtypesMayBeKeptWithTheirRangesChecked) {
  const SafetensorsRules keep{.refuse_unknown_dtypes = false};
  // "q" has shape [5] but only 3 bytes. With its dtype unknown the element size is unknown, so the
  // length is not held to the shape. Its range still has to tile: [0, 3] and [3, 7] cover exactly
  // the 7 bytes.
  const auto kept = parse_both(
      safetensors_bytes(R"({"q":{"dtype":"f32","shape":[5],"data_offsets":[0,3]},"a":{"dtype":"F32","shape":[1],"data_offsets":[3,7]}})",
                        std::vector<std::byte>(7)),
      keep);
  for (const auto* parsed : {&kept.mapped, &kept.positioned}) {
    ASSERT_TRUE(*parsed) << parsed->error().error.to_string();
    EXPECT_EQ(parsed->value().entries.size(), 2u);
  }
  // An empty shape with an unknown dtype does not exempt "q" from the overlap check: [2, 6]
  // against [0, 4] is refused as in the known-dtype cases.
  const auto overlapping = parse_both(
      safetensors_bytes(R"({"q":{"dtype":"X","shape":[],"data_offsets":[0,4]},"a":{"dtype":"F32","shape":[1],"data_offsets":[2,6]}})",
                        std::vector<std::byte>(6)),
      keep);
  for (const auto* parsed : {&overlapping.mapped, &overlapping.positioned}) {
    ASSERT_FALSE(*parsed);
    EXPECT_EQ(parsed->error().error.to_string(),
              R"(tensor "a" (data offsets [2, 6]) overlaps tensor "q" (data offsets [0, 4]))");
  }
}

// The header length is bounded by the file and by the caller's limit before
// any buffer is sized from it.
TEST(Safetensors, TheHeaderLengthIsBoundedByTheFileAndTheLimit) {
  const std::string object = R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})";
  const std::uint64_t limit = 100;
  // The object padded with blanks to `n` bytes.
  const auto header_of = [&](std::size_t n) { return object + std::string(n - object.size(), ' '); };
  struct Case {
    const char* what;
    std::vector<std::byte> file;
    std::optional<SafetensorsFault> fault;  // none: accepted
    std::string message;
  };
  // A length prefix followed by `rest` zero bytes, with no real header.
  auto with_length = [](std::uint64_t n, std::size_t rest) {
    auto b = le64(n);
    b.resize(8 + rest);
    return b;
  };
  // A length of 1 << 20 is over the limit of 100 and also past the file's end, and the fault
  // expected is Truncated. The same holds when the file bound is the only reason to refuse.
  const Case cases[] = {
      {"exactly at the limit", safetensors_bytes(header_of(limit), std::vector<std::byte>(4)),
       std::nullopt, ""},
      {"one byte over the limit", safetensors_bytes(header_of(limit + 1), std::vector<std::byte>(4)),
       SafetensorsFault::HeaderTooLong, "the safetensors header length 101 is over the limit of 100 bytes"},
      {"past the file's end", with_length(50, 49), SafetensorsFault::Truncated,
       "the safetensors header length 50 exceeds the 49 bytes after it"},
      {"over the limit and past the file's end", with_length(1 << 20, 10), SafetensorsFault::Truncated,
       "the safetensors header length 1048576 exceeds the 10 bytes after it"},
      {"no length", std::vector<std::byte>(7), SafetensorsFault::Truncated,
       "the file is 7 bytes long, too short for a safetensors header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto both = parse_both(c.file, {.max_header_bytes = limit});
    for (const auto* parsed : {&both.mapped, &both.positioned}) {
      if (!c.fault) {
        ASSERT_TRUE(*parsed) << parsed->error().error.to_string();
        // The data starts after the 8-byte prefix and the 100-byte header, at 108.
        EXPECT_EQ(parsed->value().data_start, 8 + limit);
        continue;
      }
      ASSERT_FALSE(*parsed);
      EXPECT_EQ(parsed->error().fault, *c.fault);
      EXPECT_EQ(parsed->error().error.to_string(), c.message);
    }
  }
}

TEST(Safetensors, ParsesEntriesOfEveryDtype) {
  // Entries listed out of offset order; empty entries may share an offset.
  std::vector<std::byte> data(8 + 8 + 2 + 1 + 8);
  // Data is 27 bytes: w F32 [2] at [0, 8], n I64 scalar at [8, 16], the empty z and y at [16, 16],
  // h BF16 at [16, 18], b BOOL at [18, 19] and d F64 at [19, 27]. Together they tile it exactly.
  // The scalar shape [] has one element, so n takes 8 bytes.
  auto file = safetensors_bytes(
      R"({"__metadata__":{"format":"pt"},"w":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
      R"("b":{"dtype":"BOOL","shape":[1],"data_offsets":[18,19]},)"
      R"("n":{"dtype":"I64","shape":[],"data_offsets":[8,16]},)"
      R"("z":{"dtype":"F16","shape":[0,3],"data_offsets":[16,16]},)"
      R"("y":{"dtype":"U64","shape":[0],"data_offsets":[16,16]},)"
      R"("h":{"dtype":"BF16","shape":[1],"data_offsets":[16,18]},)"
      R"("d":{"dtype":"F64","shape":[1,1],"data_offsets":[19,27]}})",
      data);
  auto header = parse_safetensors(file);
  ASSERT_TRUE(header) << header.error().to_string();
  // Seven tensors; the __metadata__ key is not counted.
  EXPECT_EQ(header->entries.size(), 7u);
  for (const auto& e : header->entries) {
    if (e.name == "w") {
      EXPECT_EQ(e.dtype, "F32");
      EXPECT_EQ(e.shape, (Shape{2}));
      EXPECT_EQ(e.data.size(), 8u);
    }
    if (e.name == "n") {
      EXPECT_TRUE(e.shape.empty());
    }
  }
}

class WeightFiles : public ::testing::Test {
 protected:
  // A fresh temporary directory for each test, which file() builds paths in.
  test::TempDir dir;
};

TEST_F(WeightFiles, ReadsFloatDtypesThroughPrefixes) {
  Tensor w = Tensor::from_vec({1.0f, -2.5f, 0.5f, 3.0f, 65504.0f, -0.0f}, {2, 3}).value();
  // The same path is rewritten for each dtype. Every value is exact in F16, 65504 being the
  // largest finite half. For BF16 the test patches that element before comparing, as the comment
  // below says.
  for (DType dtype : {DType::F32, DType::F16, DType::BF16}) {
    const std::string path = dir.file("w.safetensors");
    ASSERT_TRUE(test::write_safetensors(path, {{"enc.layers.0.weight", w}}, dtype));
    auto index = WeightIndex::from_files({path});
    ASSERT_TRUE(index) << index.error().to_string();
    WeightSource vb = WeightSource::from_index(std::move(*index));
    // Each push adds one dot-separated segment to the prefix. get and get_weight take names
    // relative to it, while contains takes the full name, so "weight" alone is not found.
    WeightSource layer = vb.push("enc").push("layers").push("0");
    EXPECT_EQ(layer.prefix(), "enc.layers.0");
    EXPECT_EQ(layer.full_name("weight"), "enc.layers.0.weight");
    EXPECT_TRUE(layer.contains("enc.layers.0.weight"));
    EXPECT_FALSE(layer.contains("weight"));
    auto got = layer.get("weight", {2, 3});
    ASSERT_TRUE(got) << got.error().to_string();
    auto v = got->to_vec();
    if (dtype == DType::BF16) v[4] = 65504.0f;  // 65504 is not a bfloat16 value
    EXPECT_EQ(v, w.to_vec()) << dtype_name(dtype);
    EXPECT_EQ(layer.get("weight", {3, 2}).error().to_string(),
              "tensor 'enc.layers.0.weight' has wrong shape; expected [3, 2], got [2, 3]");
    EXPECT_EQ(layer.get("bias", {3}).error().to_string(), "cannot find tensor enc.layers.0.bias");

    // For products the stored form stays: 16-bit weights are not widened.
    auto weight = layer.get_weight("weight", {2, 3});
    ASSERT_TRUE(weight) << weight.error().to_string();
    EXPECT_EQ(weight->dtype(), dtype);
    EXPECT_EQ(weight->shape(), (Shape{2, 3}));
    // to_tensor on the weight gives the same floats that get returned, whatever the stored dtype.
    EXPECT_EQ(weight->to_tensor()->to_vec(), got->to_vec());
    EXPECT_EQ(layer.get_weight("weight", {3, 2}).error().to_string(),
              "tensor 'enc.layers.0.weight' has wrong shape; expected [3, 2], got [2, 3]");
    EXPECT_EQ(layer.get_weight("bias", {3}).error().to_string(),
              "cannot find tensor enc.layers.0.bias");
  }
}

TEST_F(WeightFiles, UnalignedDataAndLaterFilesWin) {
  // A header of odd length puts the data at an odd file offset.
  std::vector<std::byte> data(8 + 8 + 16);
  const float values[2] = {1.5f, -7.0f};
  std::memcpy(data.data(), values, 8);
  auto first = safetensors_bytes(
      R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"i":{"dtype":"I64","shape":[1],"data_offsets":[8,16]},)"
      R"("d":{"dtype":"F64","shape":[2],"data_offsets":[16,32]}} )",
      data);
  ASSERT_TRUE(test::write_file(dir.file("1.safetensors"), first));
  ASSERT_TRUE(test::write_safetensors(dir.file("2.safetensors"),
                                      {{"b", Tensor::full({1}, 2.0f).value()}}));
  ASSERT_TRUE(test::write_safetensors(dir.file("3.safetensors"),
                                      {{"a", Tensor::full({2}, 9.0f).value()}}));
  // Only the F32 tensor from the first file is indexed.
  auto one = WeightIndex::from_files({dir.file("1.safetensors")}).value();
  EXPECT_EQ(one.names(), std::vector<std::string>{"a"});  // I64 and F64 tensors are left out
  EXPECT_EQ(raw_to_tensor(*one.find("a"))->to_vec(), (std::vector<float>{1.5f, -7.0f}));
  auto all = WeightIndex::from_files(
                 {dir.file("1.safetensors"), dir.file("2.safetensors"), dir.file("3.safetensors")})
                 .value();
  EXPECT_EQ(all.names(), (std::vector<std::string>{"a", "b"}));
  // "a" appears in files 1 and 3, and file 3's values, 9 and 9, replace file 1's.
  EXPECT_EQ(raw_to_tensor(*all.find("a"))->to_vec(), (std::vector<float>{9.0f, 9.0f}));
}

TEST_F(WeightFiles, FileErrorsNameTheFile) {
  const std::string missing = dir.file("missing.safetensors");
  auto r = WeightIndex::from_files({missing});
  ASSERT_FALSE(r);
  // A missing file is reported as NotFound, and the message includes the path.
  EXPECT_EQ(r.error().kind(), tavi_voice::ErrorKind::NotFound);
  EXPECT_EQ(r.error().message(), "cannot open " + missing);

  const std::string bad = dir.file("bad.safetensors");
  // A prefix claiming 1000 header bytes with nothing after it fails as a read, again naming the
  // file.
  ASSERT_TRUE(test::write_file(bad, le64(1000)));
  r = WeightIndex::from_files({bad});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot read " + bad);

  const std::string empty = dir.file("empty.safetensors");
  ASSERT_TRUE(test::write_file(empty, {}));
  // An empty file has no length prefix at all and is refused; only the failure is checked here.
  EXPECT_FALSE(WeightIndex::from_files({empty}));
}

// Each tensor's pages leave resident memory once it is copied; neighbours
// that share a page, and a tensor read twice, still read their own bytes.
TEST_F(WeightFiles, ReleasedPagesReadBackTheSameValues) {
  std::vector<NamedTensor> tensors;
  for (std::size_t i = 0; i < 12; ++i) {
    // Sizes of 4000 + 1332i bytes in F32 are not page multiples, so consecutive tensors share a
    // page. Each value i × 10000 + j + 0.25 differs from every other tensor's.
    std::vector<float> values(1000 + 333 * i);  // odd sizes: pages are shared
    for (std::size_t j = 0; j < values.size(); ++j) values[j] = float(i) * 1e4f + float(j) + 0.25f;
    tensors.push_back({fmt::format("t{}", i), Tensor::from_vec(std::move(values), {1000 + 333 * i}).value()});
  }
  for (DType dtype : {DType::F32, DType::F16}) {
    SCOPED_TRACE(dtype_name(dtype));
    const std::string path = dir.file("many.safetensors");
    ASSERT_TRUE(test::write_safetensors(path, tensors, dtype));
    WeightIndex index = WeightIndex::from_files({path}).value();
    std::vector<std::span<const std::byte>> stored;  // into the mapping, which the source keeps
    for (const auto& [name, t] : tensors) stored.push_back(index.find(name)->data);
    WeightSource source = WeightSource::from_index(std::move(index));

    // The page table sees pages that are read, so that "none" below means released.
    for (std::size_t k = 0; k < stored[0].size(); k += 512) touch(stored[0][k]);
    // Every page of the first tensor has to be present first; otherwise the zero counts below
    // would prove nothing.
    ASSERT_EQ(mapped_pages(stored[0]), pages_of(stored[0]));

    std::vector<std::vector<float>> first;
    for (std::size_t i = 0; i < tensors.size(); ++i) {
      first.push_back(source.get(tensors[i].name, tensors[i].value.shape())->to_vec());
      // The count includes a page that tensor i shares with tensor i + 1, which is not read yet.
      // That neighbour's later read must still give its own values.
      EXPECT_EQ(mapped_pages(stored[i]), 0u) << tensors[i].name;
    }
    // Reading again in reverse order, with `i-- > 0` counting 11 down to 0, goes back to tensors
    // whose pages were already released, through both get and get_weight.
    for (std::size_t i = tensors.size(); i-- > 0;) {
      const std::string& name = tensors[i].name;
      const Tensor& t = tensors[i].value;
      EXPECT_EQ(source.get(name, t.shape())->to_vec(), first[i]) << name;
      EXPECT_EQ(source.get_weight(name, t.shape())->to_tensor()->to_vec(), first[i]) << name;
      EXPECT_EQ(mapped_pages(stored[i]), 0u) << name;
      // Only F32 holds these values exactly; F16 is checked only against its own first read.
      if (dtype == DType::F32) {
        EXPECT_EQ(first[i], t.to_vec()) << name;
      }
    }
  }
}

TEST_F(WeightFiles, FakeWeightsRoundTripThroughAFile) {
  auto fake = std::make_shared<test::FakeWeights>(5);
  WeightSource src(fake);
  Tensor a = src.push("m").get("weight", {3, 4}).value();
  Tensor b = src.push("m").get("bias", {4}).value();
  // Asking again for the same name and shape gives the same values, and asking with another shape
  // fails.
  EXPECT_EQ(src.push("m").get("weight", {3, 4})->to_vec(), a.to_vec());  // same values again
  EXPECT_FALSE(src.push("m").get("weight", {4, 3}));
  // After omit, the name is absent from both contains and get.
  fake->omit("m.scale");
  EXPECT_FALSE(src.contains("m.scale"));
  EXPECT_FALSE(src.push("m").get("scale", {4}));
  // Lists the two tensors handed out, here in the order first asked for; the omitted name is not
  // among them.
  EXPECT_EQ(fake->names(), (std::vector<std::string>{"m.weight", "m.bias"}));

  const std::string path = dir.file("fake.safetensors");
  // Writing the fake's tensors and reading them back gives the values the fake handed out.
  ASSERT_TRUE(test::write_safetensors(path, fake->tensors()));
  WeightSource file = WeightSource::from_index(WeightIndex::from_files({path}).value());
  EXPECT_EQ(file.push("m").get("weight", {3, 4})->to_vec(), a.to_vec());
  EXPECT_EQ(file.push("m").get("bias", {4})->to_vec(), b.to_vec());
  // Another seed gives other values.
  WeightSource other(std::make_shared<test::FakeWeights>(6));
  EXPECT_NE(other.push("m").get("weight", {3, 4})->to_vec(), a.to_vec());
}

}  // namespace
}  // namespace tensor

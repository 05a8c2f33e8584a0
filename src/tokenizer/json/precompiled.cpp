/*
 * Loads a character map, carried as base64 or raw bytes, into a vector of 32-bit trie units plus a
 * blob of replacement strings, and rewrites text with it. from_base64 decodes the text and hands
 * the bytes to from_bytes, which splits them into header, units and blob. transform walks the
 * units one input byte at a time and returns the replacement stored at the first leaf it reaches.
 * normalize cuts the text into grapheme clusters with ICU and calls transform on each whole
 * grapheme or on its single characters. Nothing changes the map after from_bytes returns it.
 */
#include "src/tokenizer/json/precompiled.h"

#include <memory>

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include "common/utf8.h"

namespace tavi_voice::tokenizer::tokfile {

namespace {

// Decodes standard base64 with the "+" and "/" alphabet. Padding is accepted only in the final
// group of four. Example: "QQ==" gives 16<<18 | 16<<12 = 0x410000, so it yields the single byte
// 0x41.
Result<std::string> base64_decode(std::string_view text) {
  const auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // An empty text passes this check and decodes to an empty string, which from_bytes then refuses
  // as too short.
  if (text.size() % 4 != 0) return fail("its length is not a multiple of 4");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // "=" counts as padding only in the last group, at position 3, or at position 2 when
      // position 3 is also "=". Anywhere else value() returns -1 and the text is refused.
      if (c == '=' && last && k >= 2 && (k == 3 || text[i + 3] == '=')) {
        ++pad;
        group <<= 6;
        continue;
      }
      const int v = value(c);
      // A real character after padding, as in "QQ=A", is refused through the pad > 0 test.
      if (v < 0 || pad > 0) return failf("it holds {:?} at offset {}", std::string(1, c), i + k);
      group = (group << 6) | static_cast<std::uint32_t>(v);
    }
    // Every group yields its first byte. One "=" drops the third byte and two drop the second and
    // third.
    out += static_cast<char>((group >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((group >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(group & 0xFF);
  }
  return out;
}

// Reads four bytes little-endian: 01 00 00 00 gives 1. The caller must leave at least four bytes
// from `at`.
std::uint32_t read_u32(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(k)]);
  return v;
}

// The fields of one double-array unit.
bool has_leaf(std::uint32_t unit) { return (unit >> 8) & 1; }
// The low 31 bits, used here as a byte offset into the replacement blob.
std::uint32_t value(std::uint32_t unit) { return unit & ((1u << 31) - 1); }
// Keeps bit 31 together with the low byte, so a unit with bit 31 set never equals an input byte
// and counts as a mismatch in transform.
std::uint32_t label(std::uint32_t unit) { return unit & ((1u << 31) | 0xFF); }
// Bits 10 and up are the offset. When bit 9 is set they are shifted left by 8, because (1<<9)>>6
// is 8.
std::uint32_t offset(std::uint32_t unit) { return (unit >> 10) << ((unit & (1u << 9)) >> 6); }

struct BreakCloser {
  void operator()(UBreakIterator* b) const { ubrk_close(b); }
};
struct UTextCloser {
  void operator()(UText* t) const { utext_close(t); }
};

}  // namespace

Result<PrecompiledMap> PrecompiledMap::from_base64(std::string_view text) {
  auto bytes = base64_decode(text);
  if (!bytes) return failf("the character map is not base64: {}", bytes.error().to_string());
  return from_bytes(*bytes);
}

Result<PrecompiledMap> PrecompiledMap::from_bytes(std::string_view bytes) {
  // The subtraction at the next check cannot wrap, because at least the four header bytes exist.
  if (bytes.size() < 4) return fail("the character map is shorter than its header");
  const std::uint32_t trie_size = read_u32(bytes, 0);
  if (trie_size % 4 != 0 || trie_size > bytes.size() - 4)
    return failf("the character map's trie size {} does not fit its {} bytes", trie_size, bytes.size());
  PrecompiledMap map;
  map.units_.reserve(trie_size / 4);
  for (std::size_t at = 4; at < 4 + trie_size; at += 4) map.units_.push_back(read_u32(bytes, at));
  // transform reads units_[0] without a check, so an empty trie must be refused here.
  if (map.units_.empty()) return fail("the character map's trie is empty");
  // Every byte after the trie belongs to the blob. Replacements are later cut at NUL bytes, not by
  // stored lengths.
  map.replacements_ = std::string(bytes.substr(4 + trie_size));
  if (!utf8::is_valid(map.replacements_)) return fail("the character map's replacements are not valid UTF-8");
  return map;
}

std::optional<std::string_view> PrecompiledMap::transform(std::string_view chunk) const {
  // The root's offset gives the starting index. Each byte is XORed into the current index, and the
  // unit's own offset is XORed in after its label matches.
  std::size_t id = offset(units_[0]);
  for (unsigned char byte : chunk) {
    id ^= byte;
    if (id >= units_.size()) return std::nullopt;
    const std::uint32_t unit = units_[id];
    // A label mismatch means no key continues with this byte.
    if (label(unit) != byte) return std::nullopt;
    id ^= offset(unit);
    if (has_leaf(unit)) {
      if (id >= units_.size()) return std::nullopt;
      // The leaf sits at the index reached after the offset is applied. Its value is where the
      // replacement starts in the blob, and the replacement runs to the next NUL or to the end of
      // the blob.
      const std::size_t begin = value(units_[id]);
      if (begin > replacements_.size()) return std::nullopt;
      std::size_t end = replacements_.find('\0', begin);
      if (end == std::string::npos) end = replacements_.size();
      const std::string_view out = std::string_view(replacements_).substr(begin, end - begin);
      // An offset inside a character would cut it.
      if (!utf8::is_valid(out)) return std::nullopt;
      return out;
    }
  }
  // Also reached for an empty chunk, or when the chunk ends before any leaf.
  return std::nullopt;
}

Result<std::string> PrecompiledMap::normalize(std::string_view text) const {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, UTextCloser> utext(
      utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
  std::unique_ptr<UBreakIterator, BreakCloser> graphemes(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
  // Each ICU call does nothing once status holds a failure, so one check after the three calls
  // covers them all.
  if (U_SUCCESS(status)) ubrk_setUText(graphemes.get(), utext.get(), &status);
  if (U_FAILURE(status)) return failf("cannot split the text into graphemes: {}", u_errorName(status));

  std::string out;
  out.reserve(text.size());
  // Break positions over a UTF-8 UText are byte offsets into `text`, so they can cut the
  // string_view directly.
  std::size_t begin = static_cast<std::size_t>(ubrk_first(graphemes.get()));
  for (int32_t next = ubrk_next(graphemes.get()); next != UBRK_DONE; next = ubrk_next(graphemes.get())) {
    const auto end = static_cast<std::size_t>(next);
    ensure(begin <= end && end <= text.size(), "grapheme break outside the text");
    const std::string_view grapheme = text.substr(begin, end - begin);
    begin = end;
    // A grapheme of 6 bytes or more skips the whole-grapheme lookup and goes straight to
    // per-character lookup.
    if (grapheme.size() < 6) {
      if (auto norm = transform(grapheme)) {
        out += *norm;
        continue;
      }
    }
    // utf8::next moves pos past one character. A character with no key is copied unchanged.
    for (std::size_t pos = 0; pos < grapheme.size();) {
      const std::size_t at = pos;
      utf8::next(grapheme, pos);
      const std::string_view part = grapheme.substr(at, pos - at);
      if (auto norm = transform(part))
        out += *norm;
      else
        out += part;
    }
  }
  return out;
}

}  // namespace tavi_voice::tokenizer::tokfile

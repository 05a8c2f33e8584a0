#include "src/text/chunking.h"

#include <algorithm>
#include <unordered_set>

#include <unicode/uchar.h>

#include "common/log.h"
#include "common/utf8.h"
#include "src/text/white_space.h"

namespace tavi_voice::text {
namespace {

bool is_numeric(char32_t c) {
  if (c >= U'0' && c <= U'9') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

// The characters next to a cut come from the ids next to it, so the check
// decodes a window of ids on each side rather than the whole text before and
// after every cut (which made chunking a long text quadratic). A decoded
// character depends only on the ids around it; at a window's far edge a
// leading blank may be dropped or a multi-byte character cut into at most
// three replacement characters. A window that decodes to at least
// kWindowChars characters therefore ends (or starts) with the characters the
// whole text has there; a shorter one grows, up to the whole side.
constexpr std::size_t kWindowIds = 8;
constexpr std::size_t kWindowChars = 5;

// Decodes the ids of [0, cut) (before) or [cut, size) (after), or a window of
// them next to the cut.
Result<std::u32string> decode_next_to_cut(std::span<const std::uint32_t> ids, std::size_t cut,
                                          bool before, const tokenizer::TokenCodec& codec) {
  const std::size_t side = before ? cut : ids.size() - cut;
  for (std::size_t k = std::min(kWindowIds, side);; k = std::min(2 * k, side)) {
    const auto window = before ? ids.subspan(cut - k, k) : ids.subspan(cut, k);
    std::u32string text = utf8::decode(TRY(codec.decode(window)));
    if (k == side || text.size() >= kWindowChars) return text;
  }
}

// "3." before and "5" after: the period belongs to a number, not a sentence end.
Result<bool> inside_decimal_number(std::span<const std::uint32_t> ids, std::size_t cut,
                                   const tokenizer::TokenCodec& codec) {
  const std::u32string before = TRY(decode_next_to_cut(ids, cut, true, codec));
  const std::size_t n = before.size();
  if (!(n >= 2 && before[n - 1] == U'.' && is_numeric(before[n - 2]))) return false;
  auto after = decode_next_to_cut(ids, cut, false, codec);
  if (!after) return fail(std::move(after).error());
  return !after->empty() && is_numeric(after->front());
}

// The second cut: a first-level chunk over the limit, cut after its clause
// separators. Without a clause separator the chunk stays as it was.
Result<void> cut_long_chunk(TextChunk chunk, std::span<const std::uint32_t> clause_separators,
                            const tokenizer::TokenCodec& codec, std::vector<TextChunk>& pieces) {
  const std::vector<std::uint32_t> ids = TRY(codec.encode(trim_white_space(chunk.text)));
  const std::vector<std::size_t> boundaries = TRY(split_token_ids(ids, clause_separators, nullptr));
  std::vector<TextChunk> clauses = TRY(decode_token_chunks(ids, boundaries, codec));
  if (clauses.size() < 2) {
    pieces.push_back(std::move(chunk));
  } else {
    for (TextChunk& clause : clauses) pieces.push_back(std::move(clause));
  }
  return {};
}

}  // namespace

// A text that is only white space never stands as a chunk: the chunk would
// fail text preparation in the middle of a synthesis, after earlier chunks had
// been spoken. Such a text is replaced by the next piece rather than joined.
std::vector<std::string> join_text_pieces(std::span<const TextChunk> pieces) {
  std::vector<std::string> chunks;
  std::string current;
  std::size_t count = 0;
  for (const TextChunk& piece : pieces) {
    if (trim_white_space(current).empty()) {
      current = piece.text;
      count = piece.tokens;
    } else if (count + piece.tokens <= MAX_CHUNK_TOKENS) {
      current += ' ';
      current += piece.text;
      count += piece.tokens;
    } else {
      chunks.emplace_back(trim_white_space(current));
      current = piece.text;
      count = piece.tokens;
    }
  }
  if (std::string_view last = trim_white_space(current); !last.empty()) chunks.emplace_back(last);
  return chunks;
}

Result<std::vector<std::uint32_t>> encode_separators(std::string_view separator_text,
                                                     const tokenizer::TokenCodec& codec) {
  std::vector<std::uint32_t> ids = TRY(codec.encode(separator_text));
  if (ids.empty()) return ids;
  ids.erase(ids.begin());
  return ids;
}

Result<std::vector<std::size_t>> split_token_ids(std::span<const std::uint32_t> ids,
                                                 std::span<const std::uint32_t> separators,
                                                 const tokenizer::TokenCodec* decimal_codec) {
  const std::unordered_set<std::uint32_t> separator_set(separators.begin(), separators.end());
  std::vector<std::size_t> boundaries{0};
  bool after_separator = false;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (separator_set.contains(ids[i])) {
      after_separator = true;  // a run of separators stays together
      continue;
    }
    if (!after_separator) continue;
    after_separator = false;
    if (decimal_codec != nullptr && TRY(inside_decimal_number(ids, i, *decimal_codec))) continue;
    boundaries.push_back(i);
  }
  boundaries.push_back(ids.size());
  return boundaries;
}

Result<TextChunk> decode_token_window(std::span<const std::uint32_t> ids, std::size_t begin,
                                      std::size_t end, const tokenizer::TokenCodec& codec) {
  ensure(begin <= end && end <= ids.size(), "token window outside its ids");
  std::string text = TRY(codec.decode(ids.subspan(begin, end - begin)));
  return TextChunk{end - begin, std::move(text)};
}

Result<std::vector<TextChunk>> decode_token_chunks(std::span<const std::uint32_t> ids,
                                                   std::span<const std::size_t> boundaries,
                                                   const tokenizer::TokenCodec& codec) {
  std::vector<TextChunk> chunks;
  for (std::size_t k = 1; k < boundaries.size(); ++k) {
    chunks.push_back(TRY(decode_token_window(ids, boundaries[k - 1], boundaries[k], codec)));
  }
  return chunks;
}

Result<std::vector<std::string>> split_text_into_chunks(std::string_view prepared_text,
                                                        const tokenizer::TokenCodec& codec) {
  const std::vector<std::uint32_t> ids = TRY(codec.encode(trim_white_space(prepared_text)));
  const std::vector<std::uint32_t> sentence_separators =
      TRY(encode_separators(SENTENCE_SEPARATOR_TEXT, codec));
  const std::vector<std::size_t> boundaries = TRY(split_token_ids(ids, sentence_separators, &codec));
  std::vector<TextChunk> sentences = TRY(decode_token_chunks(ids, boundaries, codec));

  const std::vector<std::uint32_t> clause_separators =
      TRY(encode_separators(CLAUSE_SEPARATOR_TEXT, codec));
  std::vector<TextChunk> pieces;
  pieces.reserve(sentences.size());
  for (TextChunk& sentence : sentences) {
    if (sentence.tokens <= MAX_CHUNK_TOKENS) {
      pieces.push_back(std::move(sentence));
    } else {
      TRY(cut_long_chunk(std::move(sentence), clause_separators, codec, pieces));
    }
  }

  std::vector<std::string> chunks = join_text_pieces(pieces);
  for (const std::string& chunk : chunks) {
    const std::size_t count = TRY(codec.encode(trim_white_space(chunk))).size();
    if (count > MAX_CHUNK_TOKENS) {
      log::warn(kTextLogTarget, "Chunk has {} tokens (max {}), generation may skip words: '{}...'",
                count, MAX_CHUNK_TOKENS, utf8::first_chars(chunk, MAX_CHUNK_TOKENS));
    }
  }
  return chunks;
}

}  // namespace tavi_voice::text

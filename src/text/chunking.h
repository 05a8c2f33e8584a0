// Text chunking: a prepared text cut into chunk texts of about
// MAX_CHUNK_TOKENS tokens or fewer, each prompted to the model on its own.
//
// The text is cut on token ids after runs of sentence separators (but not
// inside a decimal number such as "3.5"), sentences still over the limit are
// cut after clause separators, and neighbouring pieces are joined again while
// the joined piece stays within the limit. Cuts are made on ids and the pieces
// decoded back, so a cut never falls inside a token. A chunk text is never
// empty and never starts or ends with white space.
//
// Ownership: every result is a plain value. Thread-safety: the functions keep
// no state; the codec is used through its const methods only.
//
//   const tokenizer::TokenCodec& codec = *model.tokenizer;
//   std::vector<std::string> chunks = TRY(split_text_into_chunks(prepared.text, codec));
//   for (const std::string& chunk : chunks) { /* prepare, encode, generate */ }
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "src/tokenizer/token_codec.h"

namespace tavi_voice::text {

// The token limit of a chunk: the threshold of the second cut, the limit of
// the joining and the threshold of the "generation may skip words" warning.
inline constexpr std::size_t MAX_CHUNK_TOKENS = 50;

// Encoded at every call; the first id of each encoding is dropped (with a
// SentencePiece model it is the word-start piece), the rest are separators.
inline constexpr std::string_view SENTENCE_SEPARATOR_TEXT = ".!...?";
inline constexpr std::string_view CLAUSE_SEPARATOR_TEXT = ",;:";

// The log target of the chunking warning.
inline constexpr std::string_view kTextLogTarget = "tavi_voice::text";

struct TextChunk {
  std::size_t tokens = 0;  // number of ids the piece was cut from
  std::string text;        // decode of those ids

  friend bool operator==(const TextChunk&, const TextChunk&) = default;
};

// The ids of `separator_text` without its first id; none for one id or none.
Result<std::vector<std::uint32_t>> encode_separators(std::string_view separator_text,
                                                     const tokenizer::TokenCodec& codec);

// Boundaries 0 = b0 <= b1 <= ... <= bk = ids.size(): a cut before every id
// that follows a run of separators. With `decimal_codec` a cut is vetoed when
// the ids before it decode to a text ending in a numeric character and ".",
// and the ids after it decode to a text starting with a numeric character;
// without it nothing is decoded. Fails only with a decode error.
Result<std::vector<std::size_t>> split_token_ids(std::span<const std::uint32_t> ids,
                                                 std::span<const std::uint32_t> separators,
                                                 const tokenizer::TokenCodec* decimal_codec);

// The piece between boundaries `begin` and `end`.
// REQUIRES: begin <= end <= ids.size() (a Panic otherwise).
Result<TextChunk> decode_token_window(std::span<const std::uint32_t> ids, std::size_t begin,
                                      std::size_t end, const tokenizer::TokenCodec& codec);

// One TextChunk per pair of neighbouring boundaries, in order; the first decode
// error ends the call. REQUIRES: boundaries as split_token_ids makes them.
Result<std::vector<TextChunk>> decode_token_chunks(std::span<const std::uint32_t> ids,
                                                   std::span<const std::size_t> boundaries,
                                                   const tokenizer::TokenCodec& codec);

// The greedy joining of neighbouring pieces: a piece is appended to the
// current text, after one blank, while the token counts (as the pieces were
// cut) sum to at most MAX_CHUNK_TOKENS. Texts are emitted trimmed; a piece or
// a joined text that is empty after trimming never becomes a chunk.
std::vector<std::string> join_text_pieces(std::span<const TextChunk> pieces);

// The chunk texts of `prepared_text` in reading order, each non-empty and
// trimmed; none when the text holds nothing but white space or encodes to
// nothing. Logs a warning (target tavi_voice::text) for every chunk that still
// encodes to more than MAX_CHUNK_TOKENS ids. Fails with the first tokenizer error.
Result<std::vector<std::string>> split_text_into_chunks(std::string_view prepared_text,
                                                        const tokenizer::TokenCodec& codec);

}  // namespace tavi_voice::text

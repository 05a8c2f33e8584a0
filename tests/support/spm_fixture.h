// SentencePiece models trained at test time, for tests that need a real
// tokenizer file. Each model is trained on first use, once per process, from
// a corpus made in code, and written to a folder removed when the process
// ends. The char and unigram models are trained with identity normalization
// and with blanks kept as they are, so that a JSON tokenizer file with no
// normalizer reproduces them (see spm_tokenizer_json.h).
//
// Safe from any thread; the returned paths stay valid until the process ends.
//
//   auto tok = TRY(tokenizer::load_tokenizer("sentencepiece", char_spm_model(4000).string(), 4000));
//   auto ids = TRY(tok->encode("Hello."));
//   EXPECT_EQ(TRY(tok->decode(ids)), "Hello.");
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace tavi_voice::test {

// The shipped tokenizer geometry: the lookup table's n_bins.
inline constexpr std::size_t kShippedPieces = 4000;

// A char model with exactly `pieces` pieces: <unk> (id 0), <s> (1), </s> (2),
// then `pieces` - 3 characters in this order: "▁" (the blank), the printable
// ASCII characters "!" to "~", then CJK ideographs from U+4E00 up. Every
// other character encodes as <unk>; consecutive unknown characters give one
// <unk>. Trains in a few tens of milliseconds for 4000 pieces.
// REQUIRES: 5 <= pieces <= 21093 (the ideographs end at U+9FFF).
const std::filesystem::path& char_spm_model(std::size_t pieces = kShippedPieces);

// The text of piece `id` of every char model: "▁" for id 3, then the
// characters in the order above. REQUIRES: 3 <= id < the model's pieces.
std::string char_spm_piece(std::size_t id);

// A unigram model of kUnigramPieces pieces (<unk>, <s>, </s> first), trained
// from generated English-like sentences with ASCII letters, digits and
// punctuation. Characters outside the corpus ("é", "€", CJK) are unknown.
inline constexpr std::size_t kUnigramPieces = 300;
const std::filesystem::path& unigram_spm_model();

// The same corpus and size trained with SentencePiece's default NFKC-based
// normalization (blanks still kept as written), so that the model carries a
// character map: full-width letters, ligatures and circled digits fold to
// ASCII before the pieces are found.
const std::filesystem::path& nfkc_unigram_spm_model();

}  // namespace tavi_voice::test

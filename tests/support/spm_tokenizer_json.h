// A SentencePiece model written as a tokenizer file of the JSON format, for
// tests and stand-in models that need the JSON back-end: a Unigram model with
// the pieces and scores in id order (the form spm_export_vocab prints), the
// unknown piece's id, byte fallback when the model has byte pieces; a
// Metaspace pre-tokenizer that always prepends "▁" and does not split; the
// matching decoder; and the control and unknown pieces (<unk>, <s>, </s>) as
// special added tokens, which the vocabulary already holds.
//
// Without `with_charsmap` the file has no normalizer, so it encodes as the
// model does only for models trained with identity normalization and blanks
// kept as written (the char and unigram models of spm_fixture.h), and for
// texts that do not start with a blank. With it, the model's character map
// becomes a "Precompiled" normalizer (for nfkc_unigram_spm_model()).
//
// Pure functions; safe from any thread.
//
//   write_spm_tokenizer_json(unigram_spm_model(), dir.file("tokenizer.json"));
//   auto tok = TRY(tokenizer::load_tokenizer("tokenizers", dir.file("tokenizer.json"), kUnigramPieces));
#pragma once

#include <filesystem>
#include <string>

namespace tavi_voice::test {

// The file's text. Throws std::runtime_error when the model cannot be loaded.
std::string spm_tokenizer_json(const std::filesystem::path& spm_model, bool with_charsmap = false);

// Writes that text to `out`. Throws std::runtime_error on failure.
void write_spm_tokenizer_json(const std::filesystem::path& spm_model, const std::filesystem::path& out,
                              bool with_charsmap = false);

// The model's character map (its normalizer's precompiled_charsmap bytes),
// empty when it has none. Throws std::runtime_error when the file cannot be read.
std::string spm_charsmap(const std::filesystem::path& spm_model);

}  // namespace tavi_voice::test

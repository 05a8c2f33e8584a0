// The tokenizer step of model loading: choose the back-end from the
// configuration, resolve the tokenizer's asset path, load it and check its
// vocabulary against the conditioner's table size.
//
// Stateless; safe from any thread (resolving an "hf://" path blocks while it
// downloads). The result is shared: the model keeps one reference and the
// text conditioner another.
//
//   const auto& lut = config.flow_lm.lookup_table;
//   auto tok = TRY(load_tokenizer(lut.tokenizer, lut.tokenizer_path, lut.n_bins));
//   auto cond = conditioner_tokenizer(tok);
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "common/error.h"
#include "src/tokenizer/text_tokenizer.h"

namespace tavi_voice::tokenizer {

enum class TokenizerKind { SentencePiece, Json };

// Json when `kind` is exactly "json" or "tokenizers"; otherwise Json when the
// part of `tokenizer_path` before its first "@" is at least 5 bytes long and
// ends with ".json" (case-sensitive); otherwise SentencePiece.
TokenizerKind tokenizer_kind(std::string_view kind, std::string_view tokenizer_path);

// The whole step: the kind, then resolve_asset_path on the whole path text
// (its errors pass unchanged), an info line naming the configured path text,
// the load and the size check against `n_bins`.
Result<std::shared_ptr<const TextTokenizer>> load_tokenizer(std::string_view kind,
                                                            std::string_view tokenizer_path,
                                                            std::uint64_t n_bins);

// A SentencePiece model at a local path, whose piece count must be `n_bins`
// ("sentencepiece tokenizer has vocab size={} but nbins={} was specified").
Result<TextTokenizer> load_sentencepiece_tokenizer(const std::filesystem::path& path, std::uint64_t n_bins);

// A JSON tokenizer file at a local path, read whole; a file that cannot be
// read or built fails with "cannot load {path}" and the reason as its cause.
// Its vocabulary size must be `n_bins`
// ("tokenizer has vocab size={} but nbins={} was specified").
Result<TextTokenizer> load_json_tokenizer(const std::filesystem::path& path, std::uint64_t n_bins);

}  // namespace tavi_voice::tokenizer

// The stand-in model's tokenizer file: the char SentencePiece model with
// exactly n_bins pieces, written as the document's tokenizer kind asks: the
// model file itself, or its pieces as a JSON tokenizer file.
//
// A plain function; safe from any thread (the char model trains once per
// process, under its own lock).
//
//   TRY(write_standin_tokenizer(config.flow_lm.lookup_table, root / "tokenizer.json"));
#pragma once

#include <filesystem>

#include "common/error.h"
#include "src/config/config.h"

namespace tavi_voice::test {

// Writes the tokenizer that `lut` describes to `file` (its folder created
// when missing, the file replaced). Fails for a vocabulary size the char
// model cannot have (below 5, or past its characters) or a failed write.
Result<void> write_standin_tokenizer(const config::LookupTable& lut,
                                     const std::filesystem::path& file);

}  // namespace tavi_voice::test

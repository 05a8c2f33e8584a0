// Decoders of tokenizer files: Metaspace, ByteFallback, Fuse, Strip, Replace,
// WordPiece, BPE, ByteLevel and Sequence. Any other type is refused by name.
// A decoder turns the token texts of a decode into text pieces, which the
// caller concatenates.
//
// Built once from the file and immutable; safe from any thread.
//
//   auto d = TRY(read_decoder(file["decoder"]));
//   std::vector<std::string> pieces = TRY(d->decode_chain(std::move(tokens)));
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace tavi_voice::tokenizer::tokfile {

class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual Result<std::vector<std::string>> decode_chain(std::vector<std::string> tokens) const = 0;
};

// The decoder a file describes; null for a null value.
Result<std::unique_ptr<const Decoder>> read_decoder(const json::Value& value);

}  // namespace tavi_voice::tokenizer::tokfile

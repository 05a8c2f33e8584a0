// Pre-tokenizers of tokenizer files: Metaspace (old and new forms),
// Whitespace, WhitespaceSplit, Split, Punctuation, Digits, ByteLevel and
// Sequence. Any other type is refused by name.
//
// Built once from the file and immutable; safe from any thread.
//
//   auto p = TRY(read_pre_tokenizer(file["pre_tokenizer"]));  // null: none
//   std::vector<Piece> pieces{{normalized, true}};
//   if (p) TRY(p->pre_tokenize(pieces));
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace tavi_voice::tokenizer::tokfile {

// One piece of the text on its way to the model.
struct Piece {
  std::string text;
  // Whether the piece starts where the whole input starts (Metaspace's
  // "first" scheme prepends only there). Read on the normalized text: a piece
  // counts as first when it starts at the first byte of the first part.
  bool at_origin = false;
};

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  // Replaces each piece by its sub-pieces, in order; empty ones are dropped.
  virtual Result<void> pre_tokenize(std::vector<Piece>& pieces) const = 0;
};

Result<std::unique_ptr<const PreTokenizer>> read_pre_tokenizer(const json::Value& value);

// The byte of each ByteLevel character and back: printable bytes stand for
// themselves, the others for U+0100 and up, in byte order.
char32_t byte_level_char(unsigned char byte);
std::optional<unsigned char> byte_level_byte(char32_t c);

}  // namespace tavi_voice::tokenizer::tokfile

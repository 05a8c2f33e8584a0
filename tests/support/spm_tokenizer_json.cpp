/*
 * Converts a trained SentencePiece model file into the JSON tokenizer format. Pieces, scores and
 * piece kinds come from loading the model with the SentencePiece processor. The raw character map
 * is pulled straight from the file's protocol-buffer bytes by a small wire reader and stored in
 * base64. spm_tokenizer_json builds the document, and write_spm_tokenizer_json only saves its
 * text.
 */
#include "tests/support/spm_tokenizer_json.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <stdexcept>

#include <sentencepiece_processor.h>

#include "common/json.h"

namespace tavi_voice::test {

namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  // Reads the whole file; binary mode keeps the model's bytes unchanged.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Protocol-buffer wire format, just enough to find one length-delimited field.
struct Wire {
  std::string_view data;
  std::size_t pos = 0;

  // Base-128 varint, lowest group first: the bytes 0x96 0x01 give 0x16 | 1<<7 = 150. Once ten
  // bytes all carry the continuation bit, it throws.
  std::uint64_t varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos >= data.size()) throw std::runtime_error("truncated model file");
      const auto b = static_cast<unsigned char>(data[pos++]);
      v |= std::uint64_t{b & 0x7Fu} << shift;
      if (!(b & 0x80)) return v;
    }
    throw std::runtime_error("bad varint in model file");
  }
  std::string_view bytes(std::size_t n) {
    // The test is n > remaining rather than pos + n > size, so a huge length read from the file
    // cannot overflow.
    if (n > data.size() - pos) throw std::runtime_error("truncated model file");
    std::string_view out = data.substr(pos, n);
    pos += n;
    return out;
  }
  // The last value of length-delimited field `number`, if present.
  std::optional<std::string_view> field(std::uint64_t number) {
    std::optional<std::string_view> found;
    // Scans the whole message, so a later copy of the field wins. Nested messages stay inside
    // their length-delimited bytes and are not searched.
    while (pos < data.size()) {
      const std::uint64_t key = varint();
      // The low three bits of the key are the wire type and the rest the field number: key 0x1A is
      // field 3, type 2.
      switch (key & 7) {
        case 0: varint(); break;
        case 1: bytes(8); break;
        case 5: bytes(4); break;
        case 2: {
          std::string_view value = bytes(varint());
          if ((key >> 3) == number) found = value;
          break;
        }
        // Wire types 3, 4, 6 and 7 are not handled; meeting one throws rather than misreading the
        // rest.
        default: throw std::runtime_error("unsupported wire type in model file");
      }
    }
    return found;
  }
};

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = 0;
    // The last group may hold one or two bytes, and the missing bytes count as zero.
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    for (std::size_t k = 0; k < 3; ++k)
      group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    // n input bytes give n + 1 characters and the rest are '=': one byte 'M' becomes "TQ==".
    for (std::size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

}  // namespace

std::string spm_charsmap(const std::filesystem::path& spm_model) {
  const std::string file = read_file(spm_model);
  Wire model{file};
  // A model with no normalizer spec has no map, and the empty string says so.
  const auto normalizer_spec = model.field(3);  // ModelProto.normalizer_spec
  if (!normalizer_spec) return {};
  Wire spec{*normalizer_spec};
  const auto charsmap = spec.field(2);  // NormalizerSpec.precompiled_charsmap
  return charsmap ? std::string(*charsmap) : std::string();
}

std::string spm_tokenizer_json(const std::filesystem::path& spm_model, bool with_charsmap) {
  sentencepiece::SentencePieceProcessor sp;
  if (auto status = sp.Load(spm_model.string()); !status.ok())
    throw std::runtime_error("cannot load " + spm_model.string() + ": " + status.ToString());

  using json::Value;
  Value vocab = Value::array();
  Value added = Value::array();
  bool has_bytes = false;
  std::optional<int> unk_id;
  // Ids run in order, so a piece's position in the vocab array equals its id.
  for (int id = 0; id < sp.GetPieceSize(); ++id) {
    const std::string piece = sp.IdToPiece(id);
    vocab.push_back(Value::array({piece, static_cast<double>(sp.GetScore(id))}));
    if (sp.IsByte(id)) has_bytes = true;
    if (sp.IsUnknown(id)) unk_id = id;
    // Unknown and control pieces are also listed as special added tokens under their own ids, so
    // they match their vocab entries.
    if (sp.IsUnknown(id) || sp.IsControl(id)) {
      added.push_back(Value{{"id", id},
                            {"content", piece},
                            {"single_word", false},
                            {"lstrip", false},
                            {"rstrip", false},
                            {"normalized", false},
                            {"special", true}});
    }
  }

  Value model{{"type", "Unigram"}, {"vocab", std::move(vocab)}, {"byte_fallback", has_bytes}};
  // A model without an unknown piece gets JSON null here.
  model["unk_id"] = unk_id ? Value(*unk_id) : Value();
  // Used as the pre-tokenizer and, when there are no byte pieces, as the decoder: spaces become
  // '▁' and one '▁' is always prepended.
  const Value metaspace{{"type", "Metaspace"}, {"replacement", "\u2581"}, {"prepend_scheme", "always"}, {"split", false}};
  Value decoder = metaspace;
  // With byte pieces the decoder turns '▁' back into spaces, then byte pieces into bytes, joins
  // the pieces and strips the one leading space.
  if (has_bytes) {
    // Byte pieces are joined into characters before the blanks come back.
    decoder = Value{{"type", "Sequence"},
                    {"decoders",
                     Value::array({Value{{"type", "Replace"}, {"pattern", Value{{"String", "\u2581"}}}, {"content", " "}},
                                   Value{{"type", "ByteFallback"}},
                                   Value{{"type", "Fuse"}},
                                   Value{{"type", "Strip"}, {"content", " "}, {"start", 1}, {"stop", 0}}})}};
  }
  Value normalizer;
  if (with_charsmap) {
    const std::string charsmap = spm_charsmap(spm_model);
    // An empty map leaves the normalizer null, as if with_charsmap were false.
    if (!charsmap.empty()) normalizer = Value{{"type", "Precompiled"}, {"precompiled_charsmap", base64(charsmap)}};
  }
  const Value file{{"version", "1.0"},
                   {"truncation", nullptr},
                   {"padding", nullptr},
                   {"added_tokens", std::move(added)},
                   {"normalizer", normalizer},
                   {"pre_tokenizer", metaspace},
                   {"model", std::move(model)},
                   {"post_processor", nullptr},
                   {"decoder", std::move(decoder)}};
  return json::write(file);
}

void write_spm_tokenizer_json(const std::filesystem::path& spm_model, const std::filesystem::path& out,
                              bool with_charsmap) {
  const std::string text = spm_tokenizer_json(spm_model, with_charsmap);
  std::ofstream file(out, std::ios::binary);
  // Closing before the check lets a failed flush show in the stream state.
  file << text;
  file.close();
  if (!file) throw std::runtime_error("cannot write " + out.string());
}

}  // namespace tavi_voice::test

#include "tests/support/spm_tokenizer_json.h"

#include <fstream>
#include <stdexcept>

#include <sentencepiece_processor.h>

#include "common/json.h"

namespace tavi_voice::test {

std::string spm_tokenizer_json(const std::filesystem::path& spm_model) {
  sentencepiece::SentencePieceProcessor sp;
  if (auto status = sp.Load(spm_model.string()); !status.ok())
    throw std::runtime_error("cannot load " + spm_model.string() + ": " + status.ToString());

  using json::Value;
  Value vocab = Value::array();
  Value added = Value::array();
  bool has_bytes = false;
  std::optional<int> unk_id;
  for (int id = 0; id < sp.GetPieceSize(); ++id) {
    const std::string piece = sp.IdToPiece(id);
    vocab.push_back(Value::array({piece, static_cast<double>(sp.GetScore(id))}));
    if (sp.IsByte(id)) has_bytes = true;
    if (sp.IsUnknown(id)) unk_id = id;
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
  model["unk_id"] = unk_id ? Value(*unk_id) : Value();
  const Value metaspace{{"type", "Metaspace"}, {"replacement", "\u2581"}, {"prepend_scheme", "always"}, {"split", false}};
  Value decoder = metaspace;
  if (has_bytes) {
    // Byte pieces are joined into characters before the blanks come back.
    decoder = Value{{"type", "Sequence"},
                    {"decoders",
                     Value::array({Value{{"type", "Replace"}, {"pattern", Value{{"String", "\u2581"}}}, {"content", " "}},
                                   Value{{"type", "ByteFallback"}},
                                   Value{{"type", "Fuse"}},
                                   Value{{"type", "Strip"}, {"content", " "}, {"start", 1}, {"stop", 0}}})}};
  }
  const Value file{{"version", "1.0"},
                   {"truncation", nullptr},
                   {"padding", nullptr},
                   {"added_tokens", std::move(added)},
                   {"normalizer", nullptr},
                   {"pre_tokenizer", metaspace},
                   {"model", std::move(model)},
                   {"post_processor", nullptr},
                   {"decoder", std::move(decoder)}};
  return json::write(file);
}

void write_spm_tokenizer_json(const std::filesystem::path& spm_model, const std::filesystem::path& out) {
  const std::string text = spm_tokenizer_json(spm_model);
  std::ofstream file(out, std::ios::binary);
  file << text;
  file.close();
  if (!file) throw std::runtime_error("cannot write " + out.string());
}

}  // namespace tavi_voice::test

// A stand-in model: every file the hub would serve for one language, with
// fabricated contents, laid out as FakeHub (and the fake_hub program) serves
// them: <root>/<owner>/<repo>/resolve/<revision>/<file>.
//
// The files are those the language's embedded document names once start-up
// has chosen the weights without voice cloning:
//   - the weights: every tensor TTSModel::build reads, fabricated by
//     FakeWeights at FAKE_MODEL_SCALE from the seed, stored F16 or F32 under
//     the names the loader indexes; no Mimi encoder and no speaker projection
//     (these are the weights without voice cloning); flow_lm.out_eos.bias is
//     pinned at STANDIN_EOS_BIAS, so every chunk's end of speech comes at the
//     first step allowed to end it: short, deterministic speech without the
//     frame-limit warning;
//   - the tokenizer: the char SentencePiece model with exactly n_bins pieces
//     (char_spm_model), or the same pieces as a tokenizer.json when the
//     document's tokenizer is of the JSON kind;
//   - one voice-state file per predefined voice, in PREDEFINED_VOICE_REPO at
//     its revision: [2, 1, STANDIN_VOICE_POSITIONS, H, D] of seeded values and
//     an I64 offset per layer, H and D the model's.
// The same language, seed and dtype always write the same bytes.
//
// Plain functions; no state is kept between calls. Safe from any thread
// (char_spm_model trains once per process, under its own lock).
//
//   HubSandbox box;
//   auto files = write_standin_model("english_18m_2026-10", box.hub.root(), 1, /*f16=*/true);
//   auto model = TTSModel::load(std::move(config), std::move(origin), {});  // from box.hub
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tavi_voice::test {

// The stand-in's end-of-speech bias: far above any threshold a configuration
// sets, and far above what the head's fabricated weights can add or take away.
inline constexpr float STANDIN_EOS_BIAS = 100.0f;

// Cached positions (T) of every layer of a stand-in voice; all of them filled.
inline constexpr std::size_t STANDIN_VOICE_POSITIONS = 4;

// One file written.
struct StandinFile {
  // The asset path that names it: the document's, or the voice's.
  std::string asset_path;
  // Where it was written: <root>/<owner>/<repo>/resolve/<revision>/<file>.
  std::filesystem::path path;
};

// The local file below `root` that FakeHub serves for the hub path
// "hf://<owner>/<repo>/<file>[@revision]" (revision "main" when none).
// Fails for another kind of asset path, a malformed hub path, or one whose
// parts would leave `root` (an empty, "." or ".." segment).
Result<std::filesystem::path> standin_hub_file(const std::filesystem::path& root,
                                               std::string_view asset_path);

// Writes the stand-in of the embedded language `language` below `root`
// (created when missing; files already there are replaced): the weights, the
// tokenizer, then the 27 voices, in this order, as the result lists them.
// Fails for an unknown language, a document whose files a stand-in cannot
// stand for (separate flow-LM or Mimi weight files, a path that is not a hub
// path, a vocabulary size the char model cannot have), or a file that cannot
// be written.
Result<std::vector<StandinFile>> write_standin_model(std::string_view language,
                                                     const std::filesystem::path& root,
                                                     std::uint64_t seed, bool f16);

}  // namespace tavi_voice::test

// Voice-state files: a voice as the flow language model holds it, stored as a
// safetensors file, read back into a VoiceState.
//
// For each flow-LM transformer layer i the file holds, under the prefix
// P = "transformer.layers.<i>.self_attn":
//   P/cache        F32, F16 or BF16, [2, 1, T, H, D]: keys then values
//   P/offset       optional I64 or I32: its first value is the filled length F
//   P/current_end  optional, read only for its shape when P/offset is absent:
//                  F is its first size
// With neither, F = T. Only positions 0 .. F-1 of each half are kept; other
// names and layers past the model's count are ignored. Every layer must hold
// the same F: the text prompt of a synthesis takes its attention mask and
// position offset from layer 0, so a file with unequal layers could never
// speak, and it is refused here rather than after the reply has started.
//
// Ownership: the returned VoiceState owns its tensors; the cache shares it
// read-only between syntheses. Thread-safety: no shared state; the file is
// reopened for each read and closed before the call returns.
//
//   VoiceGeometry geometry{.layers = 6, .kv_heads = 16, .head_dim = 64};
//   VoiceState voice = TRY(voice_state_from_safetensors(geometry, "alba.safetensors"));
//   auto working = TRY(voice[0].preallocated()->with_capacity(256));
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "common/error.h"
#include "src/model/synthesis_types.h"
#include "tensor/tensor.h"

namespace tavi_voice::model {

// What a voice-state file is checked against: the flow LM's transformer
// layer count, key/value head count and head size, recorded by model loading.
struct VoiceGeometry {
  std::size_t layers = 0;
  std::size_t kv_heads = 0;
  std::size_t head_dim = 0;

  friend bool operator==(const VoiceGeometry&, const VoiceGeometry&) = default;
};

// Reads and checks the voice-state file at `path` (a local path). Each layer
// becomes a preallocated cache of keys and values [1, F, H, D] with filled
// length F. The first failure ends the read; nothing of it is kept. Failures:
//   - those of SafetensorsFile::open (with kVoiceFileRules), unchanged;
//   - "<path> is not a voice state of this model: it has no <P/cache>";
//   - "unsupported dtype <dtype>, expected a float";
//   - "<P/cache> has shape <shape>, expected [2, batch, time, heads, dim]";
//   - "<P/cache> has shape <shape>, this model needs [2, 1, _, <H>, <D>]";
//   - "tensor <P/offset> has dtype <dtype>, expected an integer";
//   - "<P/offset> is <F>, past the <T> cached positions" (F read as unsigned);
//   - "<path> is not a usable voice state: layer 0 holds <F0> filled
//     positions, layer <i> holds <Fi>";
//   - "<P/cache> has shape <shape>, too many values to address";
//   - "<P/cache> holds <n> values, too few for its shape <shape>";
//   - the range checks and read errors of SafetensorsFile;
//   - "<path> is too large: its voice state does not fit in memory" when an
//     allocation fails.
// The dtype and shape of a layer's cache are checked from the header, before
// its bytes are read, and only its filled positions are read.
Result<VoiceState> voice_state_from_safetensors(const VoiceGeometry& geometry,
                                                const std::string& path);

// A tensor [1, F, H, D] holding the F*H*D values of `values` from index
// `first` on (a copy).
// REQUIRES: first + F*H*D <= values.size(), without overflow (a Panic otherwise).
Result<tensor::Tensor> cache_half_to_tensor(std::span<const float> values, std::size_t filled,
                                            std::size_t kv_heads, std::size_t head_dim,
                                            std::size_t first);

// "transformer.layers.<layer>.self_attn": the prefix of a layer's entries.
std::string voice_layer_prefix(std::size_t layer);

}  // namespace tavi_voice::model

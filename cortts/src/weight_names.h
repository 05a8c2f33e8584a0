// Checkpoint tensor names: the renaming from the names a checkpoint stores to
// the names under which the network's loaders read them.
//
// Pure function; safe from any thread.
//
//   remap_weight_name("mimi.model.decoder.model.0.conv.weight")
//       == "mimi.decoder.model.0.conv.weight"
//   remap_weight_name("mimi.quantizer.vq.layers.0.codebook") == std::nullopt
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cortts {

// The model's name for a checkpoint tensor, or nullopt when no loader reads
// that tensor family. Rewrites are substring replacements applied in order,
// each seeing the result of the one before.
std::optional<std::string> remap_weight_name(std::string_view name);

}  // namespace cortts

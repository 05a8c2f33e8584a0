// The weight files of a model: which files a configuration names, the checks
// on their tensor names, and the index of their tensors under the names the
// network reads.
//
// A configuration names a whole checkpoint (weights_path, with
// weights_path_without_voice_cloning as its fallback when it cannot be
// fetched) or a flow-LM checkpoint (flow_lm.weights_path), and optionally a
// separate Mimi file (mimi.weights_path) from which every mimi.* tensor then
// comes. Indexing maps the files read-only; the index owns the mappings, and
// they go with it.
//
// Pure functions apart from the downloads of choose_weight_files and the file
// reads; no state is kept between calls; safe from any thread.
//
//   WeightFiles files = TRY(choose_weight_files(config));
//   NameRules rules{files.kind, mimi_names ? &*mimi_names : nullptr};
//   tensor::WeightIndex index = TRY(index_weight_files(files.paths(), rules));
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "src/config/config.h"
#include "tensor/weight_source.h"

namespace tavi_voice::model {

// What the main weights file holds.
enum class WeightsKind {
  // A whole checkpoint (flow LM and Mimi): weights_path or its fallback.
  Checkpoint,
  // The flow LM alone, with the names its training stored (flow_lm.weights_path).
  FlowLMCheckpoint,
};

// The resolved weight files of a configuration.
struct WeightFiles {
  std::string main;                 // local path of the main weights file
  WeightsKind kind = WeightsKind::Checkpoint;
  std::optional<std::string> mimi;  // local path of mimi.weights_path, when set
  // False only when weights_path failed to resolve and its fallback was taken.
  bool voice_cloning_weights = true;

  // The files in indexing order: the main file, then the Mimi file.
  std::vector<std::string> paths() const;
};

// Picks and resolves the weight files of `config` (M = mimi.weights_path,
// W = weights_path, V = weights_path_without_voice_cloning, F =
// flow_lm.weights_path): M is resolved first when set; then W, falling back
// to V only when W's resolve fails; else F, which needs M. Info records name
// the paths as the configuration writes them; resolve failures pass on
// unchanged.
Result<WeightFiles> choose_weight_files(const config::Config& config);

// The names of the Mimi file that begin with "mimi."; none fails with
// "{path} has no mimi.* tensors: ...".
Result<std::set<std::string>> mimi_tensor_names(const std::string& mimi_path);

// Refuses a flow-LM checkpoint holding a "flow_lm." or "mimi." tensor: such a
// file is a whole checkpoint.
Result<void> check_flow_lm_checkpoint(const std::string& path);

// How stored names become index names.
struct NameRules {
  WeightsKind kind = WeightsKind::Checkpoint;
  // With a Mimi file: its mimi.* names; a mimi.* tensor survives only when it
  // is one of them. Null without a Mimi file.
  const std::set<std::string>* mimi_names = nullptr;
};

// The index name of a stored tensor name, or none when the tensor is left out.
std::optional<std::string> index_name(std::string_view stored, const NameRules& rules);

// Maps every file in order and indexes its F32, F16 and BF16 tensors under
// their index names (other dtypes and left-out names are skipped; a later
// file wins). Any failure is "cannot load the weights in [\"a\", \"b\"]" with
// the file's failure as its cause, and releases the mappings made so far.
Result<tensor::WeightIndex> index_weight_files(const std::vector<std::string>& paths,
                                               const NameRules& rules);

}  // namespace tavi_voice::model

// Which weight files a configuration names (with the hub fallback and the
// log lines), the rules from stored tensor names to the model's names, and
// the index over mapped files.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "src/model/weight_files.h"
#include "tests/support/capture_logger.h"
#include "tests/support/fake_model.h"
#include "tests/support/fake_weights.h"
#include "tests/support/hub_sandbox.h"

namespace tavi_voice::model {
namespace {

using tensor::test::iota;
using tensor::test::NamedTensor;
using tensor::test::safetensors_bytes;
using tensor::test::write_file;
using tensor::test::write_safetensors;
using test::CaptureLogger;

// Log target of the model code. lines() keeps only records with this exact target, so records from
// any other target never enter the comparisons below.
constexpr std::string_view kModel = "tavi_voice::model";

// Returns the messages of one level, in the order they were recorded. The callers compare whole
// vectors, so both the order and the number of lines matter.
std::vector<std::string> lines(const CaptureLogger& logs, log::Level level) {
  std::vector<std::string> out;
  for (const test::LogRecord& r : logs.records()) {
    if (r.level == level && r.target == kModel) out.push_back(r.message);
  }
  return out;
}

// ---- Choosing the files -------------------------------------------------------

struct Paths {
  // An unset field leaves the matching config path absent. with_paths maps w to weights_path, v to
  // weights_path_without_voice_cloning, f to flow_lm.weights_path and m to mimi.weights_path.
  std::optional<std::string> w{}, v{}, f{}, m{};
};

// Starts from the tiny config and overwrites all four paths. An unset field therefore clears any
// path that tiny_config had set.
config::Config with_paths(const Paths& p) {
  config::Config c = test::tiny_config();
  c.weights_path = p.w;
  c.weights_path_without_voice_cloning = p.v;
  c.flow_lm.weights_path = p.f;
  c.mimi.weights_path = p.m;
  return c;
}

// A hub path whose owner/repo/file form is incomplete fails to resolve
// without any download.
constexpr const char* kUnresolvable = "hf://owner/model.safetensors";
// The error kUnresolvable gives when resolved. The W, M and W-with-V cases reuse it, both as the
// whole error and inside the fallback debug line.
constexpr const char* kUnresolvableError =
    "`hf://owner/model.safetensors` should look like hf://<owner>/<repo>/<file>[@revision]";

// When error is set, the loop checks only the message, not the file fields. The info and debug
// lines are checked either way, so a failing case must list every line logged before the failure.
// The defaults describe a whole checkpoint with voice cloning and no separate Mimi file.
struct ChoiceCase {
  const char* name;
  Paths paths;
  // Expected outcome: an error message, or the files.
  std::optional<std::string> error{};
  std::string main{};
  WeightsKind kind = WeightsKind::Checkpoint;
  std::optional<std::string> mimi{};
  bool voice_cloning = true;
  std::vector<std::string> info{};
  std::vector<std::string> debug{};
};

TEST(WeightFileChoiceTest, TheConfiguredPathsPickTheFiles) {
  // The table pins down the ordering rules. The Mimi path is resolved and logged before the main
  // one ("M with W"). A W that fails falls back to V, with one debug line carrying W's error and
  // no info line for V. When V also fails, V's error is returned. F is used only without W and
  // only with M. A failing M stops before the TTSModel line is logged.
  const std::vector<ChoiceCase> cases = {
      {.name = "W resolves",
       .paths = {.w = "w.st", .v = "v.st"},
       .main = "w.st",
       .info = {"Loading TTSModel weights from w.st"}},
      {.name = "W fails, V resolves",
       .paths = {.w = kUnresolvable, .v = "v.st"},
       .main = "v.st",
       .voice_cloning = false,
       .info = {"Loading TTSModel weights from hf://owner/model.safetensors"},
       .debug = {std::string("falling back to the weights without voice cloning: ") +
                 kUnresolvableError}},
      {.name = "W fails, V unset",
       .paths = {.w = kUnresolvable},
       .error = kUnresolvableError,
       .info = {"Loading TTSModel weights from hf://owner/model.safetensors"}},
      {.name = "W fails, V fails",
       .paths = {.w = kUnresolvable, .v = "hf://x/v.st"},
       .error = "`hf://x/v.st` should look like hf://<owner>/<repo>/<file>[@revision]",
       .info = {"Loading TTSModel weights from hf://owner/model.safetensors"},
       .debug = {std::string("falling back to the weights without voice cloning: ") +
                 kUnresolvableError}},
      {.name = "W and F: F ignored",
       .paths = {.w = "w.st", .f = "f.st"},
       .main = "w.st",
       .info = {"Loading TTSModel weights from w.st"}},
      {.name = "V alone is never a fallback",
       .paths = {.v = "v.st"},
       .error = "No weights_path specified for the TTSModel, the model would be uninitialized"},
      {.name = "M with W",
       .paths = {.w = "w.st", .m = "m.st"},
       .main = "w.st",
       .mimi = "m.st",
       .info = {"Loading Mimi weights from m.st", "Loading TTSModel weights from w.st"}},
      {.name = "F with M",
       .paths = {.f = "f.st", .m = "m.st"},
       .main = "f.st",
       .kind = WeightsKind::FlowLMCheckpoint,
       .mimi = "m.st",
       .info = {"Loading Mimi weights from m.st", "Loading FlowLM weights from f.st"}},
      {.name = "F without M",
       .paths = {.f = "f.st"},
       .error = "flow_lm.weights_path needs mimi.weights_path, for the Mimi weights"},
      {.name = "M alone",
       .paths = {.m = kUnresolvable},
       .error = "If you specify mimi.weights_path you should specify flow_lm.weights_path or "
                "weights_path"},
      {.name = "M fails to resolve",
       .paths = {.w = "w.st", .m = kUnresolvable},
       .error = kUnresolvableError,
       .info = {"Loading Mimi weights from hf://owner/model.safetensors"}},
      {.name = "nothing",
       .paths = {},
       .error = "No weights_path specified for the TTSModel, the model would be uninitialized"},
  };
  // Each case gets a fresh CaptureLogger, so lines from earlier cases never show up in later
  // expectations.
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureLogger logs;
    Result<WeightFiles> files = choose_weight_files(with_paths(c.paths));
    if (c.error) {
      ASSERT_FALSE(files);
      EXPECT_EQ(files.error().to_string(), *c.error);
    } else {
      // Streams the error text, so an unexpected failure shows its reason.
      ASSERT_TRUE(files) << files.error().to_string();
      EXPECT_EQ(files->main, c.main);
      EXPECT_EQ(files->kind, c.kind);
      EXPECT_EQ(files->mimi, c.mimi);
      EXPECT_EQ(files->voice_cloning_weights, c.voice_cloning);
    }
    // Also checked for the error cases. For example, "nothing" and "F without M" must log nothing
    // at all.
    EXPECT_EQ(lines(logs, log::Level::Info), c.info);
    EXPECT_EQ(lines(logs, log::Level::Debug), c.debug);
  }
}

TEST(WeightFileChoiceTest, HubPathsResolveAndFallBackThroughTheHub) {
  // The sandbox serves only the files added here. Downloads land under hub_cache(), which is why
  // the resolved main path starts with it.
  test::HubSandbox box;
  box.hub.add_hub_file("o/r", "main", "v.safetensors", "v bytes");
  box.hub.add_hub_file("o/r", "main", "w.safetensors", "w bytes");
  {
    CaptureLogger logs;
    auto files = choose_weight_files(
        with_paths({.w = "hf://o/r/w.safetensors", .v = "hf://o/r/v.safetensors"}));
    ASSERT_TRUE(files) << files.error().to_string();
    EXPECT_TRUE(files->voice_cloning_weights);
    EXPECT_TRUE(files->main.ends_with("w.safetensors"));
    EXPECT_TRUE(files->main.starts_with(box.hub_cache().string()));
    // Zero hits on V: when W resolves, V is never fetched, so the fallback path is only resolved
    // when it is needed.
    EXPECT_EQ(box.hub.hits(test::FakeHub::hub_path("o/r", "main", "v.safetensors")), 0u);
    EXPECT_TRUE(lines(logs, log::Level::Debug).empty());
  }
  {
    // The hub has no such file: the download fails and V is fetched instead.
    CaptureLogger logs;
    // gone.safetensors was never added to the hub, so the download of W fails and the choice moves
    // to V.
    auto files = choose_weight_files(
        with_paths({.w = "hf://o/r/gone.safetensors", .v = "hf://o/r/v.safetensors"}));
    ASSERT_TRUE(files) << files.error().to_string();
    EXPECT_FALSE(files->voice_cloning_weights);
    EXPECT_TRUE(files->main.ends_with("v.safetensors"));
    const auto debug = lines(logs, log::Level::Debug);
    ASSERT_EQ(debug.size(), 1u);
    // Only the start of the debug line is checked: the fallback prefix followed by W's download
    // error.
    EXPECT_TRUE(debug[0].starts_with("falling back to the weights without voice cloning: "
                                     "cannot download hf://o/r/gone.safetensors"))
        << debug[0];
    // No info record names V.
    EXPECT_EQ(lines(logs, log::Level::Info),
              std::vector<std::string>{"Loading TTSModel weights from hf://o/r/gone.safetensors"});
  }
  {
    // Without a V to fall back on, W's download error is the result.
    auto files = choose_weight_files(with_paths({.w = "hf://o/r/gone.safetensors"}));
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().message(), "cannot download hf://o/r/gone.safetensors");
  }
}

// ---- Name rules -----------------------------------------------------------------

TEST(WeightNameRulesTest, StoredNamesBecomeTheModelsNames) {
  const std::set<std::string> mimi_file = {"mimi.model.decoder.model.0.conv.weight",
                                           "mimi.quantizer.vq.codebook"};
  // A null set means no separate Mimi file. A set pointer means mimi.* tensors come from that
  // file's names alone.
  const NameRules whole{WeightsKind::Checkpoint, nullptr};
  const NameRules whole_with_mimi{WeightsKind::Checkpoint, &mimi_file};
  const NameRules flow_lm{WeightsKind::FlowLMCheckpoint, &mimi_file};
  struct Case {
    const NameRules* rules;
    std::string stored;
    std::optional<std::string> expected;
  };
  const std::string sink = "flow_lm.condition_provider.conditioners.speaker_wavs.sink";
  // nullopt means the tensor is left out of the index. Whole checkpoint: mimi.model. becomes
  // mimi., backbone becomes transformer, the exact name flow_lm.bos_before_voice becomes the sink,
  // and quantizer and w_s_t tensors are dropped. With a Mimi set, a stored mimi.* name must be in
  // the set, and a set member can still be dropped, as the codebook shows. Flow-LM checkpoint:
  // bare names gain flow_lm., in_proj_weight becomes in_proj.weight, flow. becomes flow_net., and
  // learnt_padding and num_ema_updates are dropped.
  const std::vector<Case> cases = {
      // A whole checkpoint: remap_weight_name, then the begin-of-voice rule.
      {&whole, "mimi.model.decoder.model.0.conv.weight", "mimi.decoder.model.0.conv.weight"},
      {&whole, "flow_lm.backbone.layers.0.linear1.weight", "flow_lm.transformer.layers.0.linear1.weight"},
      {&whole, "flow_lm.bos_before_voice", sink},
      {&whole, "flow_lm.bos_before_voice.x", "flow_lm.bos_before_voice.x"},
      {&whole, "mimi.quantizer.vq.codebook", std::nullopt},
      {&whole, "flow_lm.flow.w_s_t.weight", std::nullopt},
      {&whole, "num_ema_updates", "num_ema_updates"},
      // With a Mimi file, mimi.* tensors come from its set alone.
      {&whole_with_mimi, "mimi.model.decoder.model.0.conv.weight", "mimi.decoder.model.0.conv.weight"},
      {&whole_with_mimi, "mimi.decoder.model.0.conv.weight", std::nullopt},
      {&whole_with_mimi, "mimi.quantizer.vq.codebook", std::nullopt},
      {&whole_with_mimi, "flow_lm.emb_std", "flow_lm.emb_std"},
      // A flow-LM checkpoint's own names.
      {&flow_lm, "fuser.padding_value", sink},
      {&flow_lm, "condition_provider.conditioners.speaker_wavs.output_proj.weight",
       "flow_lm.speaker_proj_weight"},
      {&flow_lm, "condition_provider.conditioners.transcript_in_segment.embed.weight",
       "flow_lm.conditioner.embed.weight"},
      {&flow_lm, "backbone.layers.3.self_attn.in_proj_weight",
       "flow_lm.transformer.layers.3.self_attn.in_proj.weight"},
      {&flow_lm, "transformer.layers.0.self_attn.in_proj_weight",
       "flow_lm.transformer.layers.0.self_attn.in_proj.weight"},
      {&flow_lm, "flow.mlp.0.weight", "flow_lm.flow_net.mlp.0.weight"},
      {&flow_lm, "emb_mean", "flow_lm.emb_mean"},
      {&flow_lm, "num_ema_updates", std::nullopt},
      {&flow_lm, "condition_provider.conditioners.speaker_wavs.learnt_padding", std::nullopt},
      {&flow_lm, "condition_provider.conditioners.transcript_in_segment.learnt_padding", std::nullopt},
      {&flow_lm, "flow.w_s_t.0.weight", std::nullopt},
      // Only the exact names are renamed.
      {&flow_lm, "fuser.padding_value.x", "flow_lm.fuser.padding_value.x"},
      {&flow_lm, "x.num_ema_updates", "flow_lm.x.num_ema_updates"},
      // The Mimi file's tensors keep rule a under a flow-LM checkpoint too.
      {&flow_lm, "mimi.model.decoder.model.0.conv.weight", "mimi.decoder.model.0.conv.weight"},
      {&flow_lm, "mimi.other", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    // index_name maps one stored name under one set of rules, with no file involved.
    EXPECT_EQ(index_name(c.stored, *c.rules), c.expected);
  }
}

// ---- Header checks and the index ------------------------------------------------

class WeightIndexTest : public ::testing::Test {
 protected:
  // Writes every tensor with the one given dtype into this test's directory. Failure is an EXPECT,
  // so the test goes on and the returned path is still used.
  std::string write(const std::string& name, const std::vector<NamedTensor>& tensors,
                    tensor::DType dtype = tensor::DType::F32) {
    const std::string path = dir.file(name);
    EXPECT_TRUE(write_safetensors(path, tensors, dtype));
    return path;
  }
  // A fresh directory for each test, so files named alike in different tests never meet.
  test::TempDir dir;
};

TEST_F(WeightIndexTest, AMimiFileNeedsMimiTensors) {
  const std::string m = write("m.st", {{"mimi.a", iota({2})}, {"other", iota({1})}});
  // Only names with the "mimi." prefix are kept: "other" is left out.
  auto names = mimi_tensor_names(m);
  ASSERT_TRUE(names) << names.error().to_string();
  EXPECT_EQ(*names, (std::set<std::string>{"mimi.a"}));

  // A bare "mimi" has no dot after it, so it does not count, and the file is refused with its path
  // in the message.
  const std::string none = write("none.st", {{"mimi", iota({2})}, {"flow_lm.x", iota({1})}});
  auto refused = mimi_tensor_names(none);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            none + " has no mimi.* tensors: only Mimi weights as a TTSModel holds them are "
                   "supported by this binary");
}

TEST_F(WeightIndexTest, AFlowLMCheckpointHoldsNoModelNames) {
  // Bare names such as emb_std pass. A single tensor under flow_lm. or mimi. refuses the whole
  // file.
  EXPECT_TRUE(check_flow_lm_checkpoint(write("ok.st", {{"emb_std", iota({2})}})));
  for (const char* name : {"flow_lm.emb_std", "mimi.decoder.x"}) {
    // bad.st is rewritten each round, holding exactly one offending name.
    const std::string path = write("bad.st", {{"emb_std", iota({2})}, {name, iota({1})}});
    auto checked = check_flow_lm_checkpoint(path);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().to_string(),
              path + " is not a flow LM checkpoint: it has a tensor " + name +
                  ", use it as the config's weights_path");
  }
}

TEST_F(WeightIndexTest, ALaterFileWinsAndOtherDtypesAreDropped) {
  // Every tensor in the first file is BF16. The quantizer tensor is dropped by name, and
  // mimi.model.x is indexed as mimi.x.
  const std::string first = write("first.st", {{"flow_lm.a", iota({2}, 1.0f)},
                                               {"mimi.model.x", iota({3}, 1.0f)},
                                               {"flow_lm.quantizer.vq.x", iota({1})}},
                                  tensor::DType::BF16);
  // A header with an I64 tensor beside an F16 one.
  const std::string second = dir.file("second.st");
  {
    // The header gives the I64 tensor bytes [0,8), left zero, and the two F16 values bytes [8,12).
    std::vector<std::byte> data(8 + 4);
    data[8] = std::byte{0x00};
    data[9] = std::byte{0x3c};  // f16 1.0
    data[10] = std::byte{0x00};
    data[11] = std::byte{0x40};  // f16 2.0
    ASSERT_TRUE(write_file(
        second, safetensors_bytes(R"({"num_ema_updates":{"dtype":"I64","shape":[1],"data_offsets":[0,8]},)"
                                  R"("flow_lm.a":{"dtype":"F16","shape":[2],"data_offsets":[8,12]}})",
                                  data)));
  }
  // Files are indexed in list order. The F16 flow_lm.a of the second file replaces the BF16 one of
  // the first. num_ema_updates is dropped for its I64 dtype, because the whole-checkpoint rules
  // above keep that name.
  auto index = index_weight_files({first, second}, NameRules{});
  ASSERT_TRUE(index) << index.error().to_string();
  EXPECT_EQ(index->names(), (std::vector<std::string>{"flow_lm.a", "mimi.x"}));
  const tensor::RawTensor* a = index->find("flow_lm.a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->dtype, tensor::DType::F16);
  // Converts the raw F16 bytes to floats, giving the values 1.0 and 2.0 that were written.
  auto values = tensor::raw_to_tensor(*a);
  ASSERT_TRUE(values);
  EXPECT_EQ(values->to_vec(), (std::vector<float>{1.0f, 2.0f}));
  EXPECT_EQ(index->find("mimi.x")->dtype, tensor::DType::BF16);
}

TEST_F(WeightIndexTest, AFileThatCannotBeMappedOrParsedNamesEveryPath) {
  const std::string good = write("good.st", {{"a", iota({2})}});
  // The quotes in this name check how paths are rendered in the error's list.
  const std::string missing = dir.file("missing \"q\".st");
  auto index = index_weight_files({good, missing}, NameRules{});
  ASSERT_FALSE(index);
  // The first chain entry lists every path with inner quotes escaped. The second names the failing
  // file as written, unescaped.
  const std::string list = "[\"" + good + "\", \"" + dir.file("missing \\\"q\\\".st") + "\"]";
  ASSERT_GE(index.error().chain().size(), 2u);
  EXPECT_EQ(index.error().chain()[0], "cannot load the weights in " + list);
  EXPECT_EQ(index.error().chain()[1], "cannot open " + missing);

  const std::string garbage = dir.file("garbage.st");
  // A header that parses as JSON but is an array, not an object, fails as "cannot read" rather
  // than "cannot open".
  ASSERT_TRUE(write_file(garbage, safetensors_bytes("[1, 2]", {})));
  auto parsed = index_weight_files({garbage}, NameRules{});
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().chain()[0], "cannot load the weights in [\"" + garbage + "\"]");
  EXPECT_EQ(parsed.error().chain()[1], "cannot read " + garbage);
}

}  // namespace
}  // namespace tavi_voice::model

// The embedded language documents: their values, the lookup by name, the
// validation rules with their precedence, the origin texts and the weights
// choice.
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "common/quoted.h"
#include "src/config/language_configs.h"
#include "tests/config/config_test_util.h"
#include "tests/support/capture_logger.h"

namespace tavi_voice::config {
namespace {

// Every voice-cloning weights path in both expected tables pins this revision. The tokenizer paths
// each carry a revision of their own, written inline in their table.
constexpr const char* kVoiceCloningRevision = "3f1c9a7e5b2d4f6a8c0e1b3d5f7a9c2e4b6d8f01";
// Every without-voice-cloning weights path in both expected tables pins this revision, so one edit
// here moves both documents' expectations together.
constexpr const char* kWithoutVoiceCloningRevision = "8b2e4d6f0a1c3e5b7d9f2a4c6e8b0d1f3a5c7e92";

// Builds an expected hub address as prefix/repository/file@revision under the fixed owner prefix;
// e.g. hub("r", "a/b.json", "x") gives ".../r/a/b.json@x". The document texts must match this form
// exactly, character for character.
std::string hub(const std::string& repository, const std::string& file, const char* revision) {
  return fmt::format("hf://corvel-tts/{}/{}@{}", repository, file, revision);
}

// Renders an optional as its formatted value or the word "none". An absent field and a present one
// therefore differ as strings: nullopt gives "none", 64 gives "64".
template <typename T>
std::string text(const std::optional<T>& value) {
  return value ? fmt::format("{}", *value) : "none";
}

// Writes every SEANetConfig field under the prefix `at`. The encoder's "mimi.seanet" and the
// decoder's "mimi.decoder_seanet" thus share one set of key names that differ only in their
// prefix.
void flatten_seanet(std::map<std::string, std::string>& out, const std::string& at,
                    const SEANetConfig& s) {
  out[at + ".dimension"] = fmt::format("{}", s.dimension);
  out[at + ".channels"] = fmt::format("{}", s.channels);
  out[at + ".n_filters"] = fmt::format("{}", s.n_filters);
  out[at + ".n_residual_layers"] = fmt::format("{}", s.n_residual_layers);
  // The ratios vector goes through fmt/ranges, so {6, 5, 4} reads "[6, 5, 4]", the form the
  // expected tables use.
  out[at + ".ratios"] = fmt::format("{}", s.ratios);
  out[at + ".kernel_size"] = fmt::format("{}", s.kernel_size);
  out[at + ".residual_kernel_size"] = fmt::format("{}", s.residual_kernel_size);
  out[at + ".last_kernel_size"] = fmt::format("{}", s.last_kernel_size);
  out[at + ".dilation_base"] = fmt::format("{}", s.dilation_base);
  // pad_mode is already a string and is copied bare, with no quotes, unlike the quoted form in
  // validation errors.
  out[at + ".pad_mode"] = s.pad_mode;
  out[at + ".compress"] = fmt::format("{}", s.compress);
}

// Same scheme as flatten_seanet for a Mimi transformer, so the encoder and decoder transformers
// flatten to parallel key paths.
void flatten_transformer(std::map<std::string, std::string>& out, const std::string& at,
                         const MimiTransformerConfig& t) {
  out[at + ".d_model"] = fmt::format("{}", t.d_model);
  out[at + ".input_dimension"] = fmt::format("{}", t.input_dimension);
  // A vector renders as "[512]"; an empty one would read "[]".
  out[at + ".output_dimensions"] = fmt::format("{}", t.output_dimensions);
  out[at + ".num_heads"] = fmt::format("{}", t.num_heads);
  out[at + ".num_layers"] = fmt::format("{}", t.num_layers);
  out[at + ".layer_scale"] = fmt::format("{}", t.layer_scale);
  out[at + ".context"] = fmt::format("{}", t.context);
  out[at + ".max_period"] = fmt::format("{}", t.max_period);
  out[at + ".dim_feedforward"] = fmt::format("{}", t.dim_feedforward);
}

// Every value of a Config by its key path.
std::map<std::string, std::string> flatten(const Config& c) {
  std::map<std::string, std::string> out;
  const FlowLMConfig& f = c.flow_lm;
  out["flow_lm.dtype"] = f.dtype;
  out["flow_lm.flow.dim"] = fmt::format("{}", f.flow.dim);
  out["flow_lm.flow.depth"] = fmt::format("{}", f.flow.depth);
  // The flow type goes through flow_type_name, so the table holds its name ("lsd", "drifting") and
  // not an enum number.
  out["flow_lm.flow.type"] = std::string(cortts::flow_type_name(f.flow.type));
  out["flow_lm.transformer.hidden_scale"] = fmt::format("{}", f.transformer.hidden_scale);
  // One decimal is forced here, so 10000 reads "10000.0". Mimi's transformer max_period uses the
  // default format and reads "10000".
  out["flow_lm.transformer.max_period"] = fmt::format("{:.1f}", f.transformer.max_period);
  out["flow_lm.transformer.d_model"] = fmt::format("{}", f.transformer.d_model);
  out["flow_lm.transformer.num_heads"] = fmt::format("{}", f.transformer.num_heads);
  out["flow_lm.transformer.num_layers"] = fmt::format("{}", f.transformer.num_layers);
  out["flow_lm.transformer.attn_dim"] = text(f.transformer.attn_dim);
  out["flow_lm.transformer.num_kv_heads"] = text(f.transformer.num_kv_heads);
  out["flow_lm.transformer.dim_feedforward"] = text(f.transformer.dim_feedforward);
  out["flow_lm.lookup_table.dim"] = fmt::format("{}", f.lookup_table.dim);
  out["flow_lm.lookup_table.n_bins"] = fmt::format("{}", f.lookup_table.n_bins);
  out["flow_lm.lookup_table.tokenizer"] = f.lookup_table.tokenizer;
  out["flow_lm.lookup_table.tokenizer_path"] = f.lookup_table.tokenizer_path;
  out["flow_lm.lookup_table.rank"] = text(f.lookup_table.rank);
  out["flow_lm.weights_path"] = text(f.weights_path);
  out["flow_lm.insert_bos_before_voice"] = fmt::format("{}", f.insert_bos_before_voice);
  out["flow_lm.z_dim"] = text(f.z_dim);

  const MimiConfig& m = c.mimi;
  out["mimi.dtype"] = m.dtype;
  out["mimi.sample_rate"] = fmt::format("{}", m.sample_rate);
  out["mimi.channels"] = fmt::format("{}", m.channels);
  out["mimi.frame_rate"] = fmt::format("{}", m.frame_rate);
  flatten_seanet(out, "mimi.seanet", m.seanet);
  flatten_transformer(out, "mimi.transformer", m.transformer);
  out["mimi.quantizer.dimension"] = fmt::format("{}", m.quantizer.dimension);
  out["mimi.quantizer.output_dimension"] = fmt::format("{}", m.quantizer.output_dimension);
  out["mimi.weights_path"] = text(m.weights_path);
  out["mimi.inner_dim"] = text(m.inner_dim);
  out["mimi.outer_dim"] = text(m.outer_dim);
  // Decoder keys are written only when the optional is present. A config without a decoder
  // therefore has no such keys at all, and comparing whole maps also checks that they are absent.
  if (m.decoder_seanet) flatten_seanet(out, "mimi.decoder_seanet", *m.decoder_seanet);
  if (m.decoder_transformer) {
    flatten_transformer(out, "mimi.decoder_transformer", *m.decoder_transformer);
  }

  out["weights_path"] = text(c.weights_path);
  out["weights_path_without_voice_cloning"] = text(c.weights_path_without_voice_cloning);
  out["pad_with_spaces_for_short_inputs"] = fmt::format("{}", c.pad_with_spaces_for_short_inputs);
  out["remove_semicolons"] = fmt::format("{}", c.remove_semicolons);
  out["append_terminal_punctuation"] = fmt::format("{}", c.append_terminal_punctuation);
  out["capitalize_first_letter"] = fmt::format("{}", c.capitalize_first_letter);
  // Each replacement becomes its own key under "replace_characters.". An empty table adds no keys,
  // so both documents must list their replacements in full.
  for (const auto& [key, value] : c.replace_characters) out["replace_characters." + key] = value;
  out["model_recommended_frames_after_eos"] = text(c.model_recommended_frames_after_eos);
  out["default_temperature"] = fmt::format("{}", c.default_temperature);
  out["default_eos_threshold"] = fmt::format("{}", c.default_eos_threshold);
  return out;
}

// Expected values that both documents share. Each expected_* function copies this table and adds
// the keys that differ between the models, such as the flow and lookup-table sizes.
const std::map<std::string, std::string> kEncoderCodec = {
    {"mimi.dtype", "float32"},
    {"mimi.sample_rate", "24000"},
    {"mimi.channels", "1"},
    {"mimi.frame_rate", "12.5"},
    {"mimi.seanet.dimension", "512"},
    {"mimi.seanet.channels", "1"},
    {"mimi.seanet.n_filters", "64"},
    {"mimi.seanet.n_residual_layers", "1"},
    {"mimi.seanet.ratios", "[6, 5, 4]"},
    {"mimi.seanet.kernel_size", "7"},
    {"mimi.seanet.residual_kernel_size", "3"},
    {"mimi.seanet.last_kernel_size", "3"},
    {"mimi.seanet.dilation_base", "2"},
    {"mimi.seanet.pad_mode", "constant"},
    {"mimi.seanet.compress", "2"},
    {"mimi.transformer.d_model", "512"},
    {"mimi.transformer.input_dimension", "512"},
    {"mimi.transformer.output_dimensions", "[512]"},
    {"mimi.transformer.num_heads", "8"},
    {"mimi.transformer.num_layers", "2"},
    {"mimi.transformer.layer_scale", "0.01"},
    {"mimi.transformer.context", "250"},
    {"mimi.transformer.max_period", "10000"},
    {"mimi.transformer.dim_feedforward", "2048"},
    {"mimi.quantizer.dimension", "32"},
    {"mimi.weights_path", "none"},
    {"mimi.inner_dim", "32"},
    {"pad_with_spaces_for_short_inputs", "false"},
    {"remove_semicolons", "false"},
    {"append_terminal_punctuation", "true"},
    {"capitalize_first_letter", "true"},
    {"replace_characters.\u2019", "'"},
    {"replace_characters.\u2018", "'"},
    {"model_recommended_frames_after_eos", "none"},
    {"flow_lm.dtype", "float32"},
    {"flow_lm.transformer.max_period", "10000.0"},
    {"flow_lm.transformer.dim_feedforward", "none"},
    {"flow_lm.lookup_table.n_bins", "4000"},
    {"flow_lm.weights_path", "none"},
    {"flow_lm.insert_bos_before_voice", "true"},
};

std::map<std::string, std::string> expected_english() {
  // A copy, so the shared table stays intact for the other document's expectations.
  auto table = kEncoderCodec;
  const std::map<std::string, std::string> own = {
      {"flow_lm.flow.dim", "512"},
      {"flow_lm.flow.depth", "6"},
      {"flow_lm.flow.type", "lsd"},
      {"flow_lm.transformer.hidden_scale", "4"},
      {"flow_lm.transformer.d_model", "1024"},
      {"flow_lm.transformer.num_heads", "16"},
      {"flow_lm.transformer.num_layers", "6"},
      {"flow_lm.transformer.attn_dim", "none"},
      {"flow_lm.transformer.num_kv_heads", "none"},
      {"flow_lm.lookup_table.dim", "1024"},
      {"flow_lm.lookup_table.tokenizer", "tokenizers"},
      {"flow_lm.lookup_table.tokenizer_path",
       hub("corvel-tts-without-voice-cloning", "languages/english/tokenizer.json",
           "5d7f9b1c3e5a7c9e1b3d5f7a9c1e3b5d7f9a1c34")},
      {"flow_lm.lookup_table.rank", "none"},
      {"flow_lm.z_dim", "none"},
      {"mimi.quantizer.output_dimension", "512"},
      {"mimi.outer_dim", "512"},
      {"weights_path",
       hub("corvel-tts", "languages/english/model.safetensors", kVoiceCloningRevision)},
      {"weights_path_without_voice_cloning",
       hub("corvel-tts-without-voice-cloning", "languages/english/model.safetensors",
           kWithoutVoiceCloningRevision)},
      {"default_temperature", "0.3"},
      {"default_eos_threshold", "-4"},
  };
  // std::map::insert keeps an existing key. A key in `own` that is also in kEncoderCodec would be
  // silently ignored, so `own` must hold only keys that the shared table lacks.
  table.insert(own.begin(), own.end());
  return table;
}

// The small model adds a whole decoder seanet and decoder transformer at dimension 128, and two
// dash replacements, on top of the shared values.
std::map<std::string, std::string> expected_english_18m() {
  auto table = kEncoderCodec;
  const std::map<std::string, std::string> own = {
      {"flow_lm.flow.dim", "192"},
      {"flow_lm.flow.depth", "4"},
      {"flow_lm.flow.type", "drifting"},
      {"flow_lm.transformer.hidden_scale", "1"},
      {"flow_lm.transformer.d_model", "512"},
      {"flow_lm.transformer.num_heads", "8"},
      {"flow_lm.transformer.num_layers", "8"},
      {"flow_lm.transformer.attn_dim", "none"},
      {"flow_lm.transformer.num_kv_heads", "none"},
      {"flow_lm.lookup_table.dim", "512"},
      {"flow_lm.lookup_table.tokenizer", "sentencepiece"},
      {"flow_lm.lookup_table.tokenizer_path",
       hub("corvel-tts-without-voice-cloning", "languages/english_18m_2026-10/tokenizer.model",
           "c4e6a8b0d2f4a6c8e0b2d4f6a8c0e2b4d6f8a0c5")},
      {"flow_lm.lookup_table.rank", "none"},
      {"flow_lm.z_dim", "64"},
      {"mimi.quantizer.output_dimension", "128"},
      {"mimi.outer_dim", "128"},
      {"mimi.decoder_seanet.dimension", "128"},
      {"mimi.decoder_seanet.channels", "1"},
      {"mimi.decoder_seanet.n_filters", "32"},
      {"mimi.decoder_seanet.n_residual_layers", "1"},
      {"mimi.decoder_seanet.ratios", "[6, 5, 4]"},
      {"mimi.decoder_seanet.kernel_size", "3"},
      {"mimi.decoder_seanet.residual_kernel_size", "3"},
      {"mimi.decoder_seanet.last_kernel_size", "3"},
      {"mimi.decoder_seanet.dilation_base", "2"},
      {"mimi.decoder_seanet.pad_mode", "constant"},
      {"mimi.decoder_seanet.compress", "2"},
      {"mimi.decoder_transformer.d_model", "128"},
      {"mimi.decoder_transformer.input_dimension", "128"},
      {"mimi.decoder_transformer.output_dimensions", "[128]"},
      {"mimi.decoder_transformer.num_heads", "4"},
      {"mimi.decoder_transformer.num_layers", "12"},
      {"mimi.decoder_transformer.layer_scale", "0.01"},
      {"mimi.decoder_transformer.context", "50"},
      {"mimi.decoder_transformer.max_period", "10000"},
      {"mimi.decoder_transformer.dim_feedforward", "384"},
      {"replace_characters.\u2013", ","},
      {"replace_characters.\u2014", ","},
      {"weights_path", hub("corvel-tts", "languages/english_18m_2026-10/model.safetensors",
                           kVoiceCloningRevision)},
      {"weights_path_without_voice_cloning",
       hub("corvel-tts-without-voice-cloning", "languages/english_18m_2026-10/model.safetensors",
           kWithoutVoiceCloningRevision)},
      {"default_temperature", "0.5"},
      {"default_eos_threshold", "-1"},
  };
  // Same merge as in expected_english: shared keys win, so `own` must not repeat any of them.
  table.insert(own.begin(), own.end());
  return table;
}

using testing::load;

// The table's order is part of the contract. The full flattened configs are compared, so any
// changed, extra or missing value shows up as a map difference naming its key path.
TEST(LanguageConfigsTest, BothDocumentsReadAndValidate) {
  ASSERT_EQ(LANGUAGE_CONFIGS.size(), 2u);
  EXPECT_EQ(LANGUAGE_CONFIGS[0].name, "english");
  EXPECT_EQ(LANGUAGE_CONFIGS[1].name, "english_18m_2026-10");
  EXPECT_EQ(flatten(load("english")), expected_english());
  EXPECT_EQ(flatten(load("english_18m_2026-10")), expected_english_18m());
}

TEST(LanguageConfigsTest, EmbeddedTextsAreTheSourceFiles) {
  // The texts compiled into LANGUAGE_CONFIGS are checked against the yaml files in the source tree
  // rooted at CORVEL_SOURCE_DIR.
  const auto dir = std::filesystem::path(CORVEL_SOURCE_DIR) / "corvel_tts" / "config";
  for (const LanguageConfig& row : LANGUAGE_CONFIGS) {
    // Binary mode keeps newline bytes as they are, so the comparison is byte for byte.
    std::ifstream file(dir / (std::string(row.name) + ".yaml"), std::ios::binary);
    ASSERT_TRUE(file) << row.name;
    std::stringstream bytes;
    bytes << file.rdbuf();
    EXPECT_EQ(bytes.str(), row.text) << row.name;
  }
  // The comments are checked in the raw text because the parsed Config keeps none of them.
  const std::string_view english = LANGUAGE_CONFIGS[0].text;
  EXPECT_TRUE(english.starts_with("# Default English model: identical weights to "
                                  "english_2026-10.yaml.\n"));
  for (const char* line :
       {"\n# Human evals preferred this model at 0.3 (equal WER/similarity/speech rate).\n"
        "default_temperature:",
        "\n  #weights_path: final.safetensors\n", "\n  #weights_path: codec.safetensors\n",
        "\n# Replace characters that are absent from the training data.\nreplace_characters:"}) {
    EXPECT_NE(english.find(line), std::string_view::npos) << line;
  }
  const std::string_view small = LANGUAGE_CONFIGS[1].text;
  EXPECT_TRUE(small.starts_with(
      "# English model with 18.2M parameters: a 15.6M flow LM and a 2.6M decoder.\n"));
  EXPECT_NE(small.find("\n# Replace characters that are absent from the training data.\n"
                       "replace_characters:"),
            std::string_view::npos);
  // Explicit nulls in the small model's document, absent keys in the other.
  for (const char* key : {"    attn_dim: null\n", "    num_kv_heads: null\n", "    rank: null\n"}) {
    EXPECT_NE(small.find(key), std::string_view::npos) << key;
    EXPECT_EQ(english.find(key), std::string_view::npos) << key;
  }
}

// Lookup does not fold case or trim spaces, and an empty name fails as well. The error is one
// message holding the name as given and the list of available names.
TEST(LanguageConfigsTest, LookupIsExact) {
  for (const char* name : {"English", "english ", " english", ""}) {
    // A fresh capture for each name, so every iteration checks only its own records.
    test::CaptureLogger logger;
    auto selected = Config::for_language(name);
    ASSERT_FALSE(selected) << name;
    EXPECT_EQ(selected.error().chain(),
              std::vector<std::string>{fmt::format(
                  "Config file not found: corvel_tts/config/{}.yaml. Did you make a typo? "
                  "Available languages: [\"english\", \"english_18m_2026-10\"]",
                  name)});
    // A failed lookup logs nothing.
    EXPECT_TRUE(logger.records().empty()) << name;
  }

  test::CaptureLogger logger;
  auto selected = Config::for_language("english");
  ASSERT_TRUE(selected);
  const auto records = logger.records();
  // A successful lookup logs exactly one Info record under the config target before returning.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Info);
  EXPECT_EQ(records[0].target, "tavi_voice::config");
  EXPECT_EQ(records[0].message, "Loading model from config at english.yaml...");
  EXPECT_EQ(selected->origin, (ModelOrigin{ModelOrigin::Language{"english"}}));
  EXPECT_EQ(selected->origin.config_source(), "corvel_tts/config/english.yaml");
}

TEST(LanguageConfigsTest, FailuresCarryTheOrigin) {
  // The small document's text is edited so that only the codec channel count changes, from 1 to 2.
  std::string text(LANGUAGE_CONFIGS[1].text);
  const std::string mono = "\n  channels: 1\n  frame_rate";
  // Stops the test here if the snippet is gone, before find would hand npos to replace.
  ASSERT_NE(text.find(mono), std::string::npos);
  text.replace(text.find(mono), mono.size(), "\n  channels: 2\n  frame_rate");
  // A validation failure is prefixed with the origin's debug text, as in Language("...").
  auto selected = read_language_config("english_18m_2026-10", text);
  ASSERT_FALSE(selected);
  EXPECT_EQ(selected.error().to_string(),
            "invalid config Language(\"english_18m_2026-10\"): only mono Mimi models are "
            "supported");

  // A document holding only a comment fails to parse. The first link of the chain names the
  // origin, and a later link carries the missing-field message.
  selected = read_language_config("english", "# nothing but a comment\n");
  ASSERT_FALSE(selected);
  ASSERT_GE(selected.error().chain().size(), 2u);
  EXPECT_EQ(selected.error().chain()[0], "invalid config Language(\"english\")");
  EXPECT_NE(selected.error().to_string().find("missing field `flow_lm`"), std::string::npos);
}

// One named edit to a valid config and the exact to_string of the error it must cause.
struct Rule {
  const char* what;
  std::function<void(Config&)> change;
  const char* error;  // "" when the document stays valid
};

// Each rule edits a fresh copy of a valid config. Rules that break two checks at once fix the
// order in which the checks run, since only the first failure is reported.
TEST(ValidateTest, SingleChangesToValidDocuments) {
  const Config english = load("english");
  const Config small = load("english_18m_2026-10");
  // Copies the encoder seanet and changes only its dimension. The resulting decoder passes the
  // ratio, channel and pad_mode checks unless a rule changes those too.
  const auto decoder_of_dimension = [](Config& c, std::uint64_t dimension) {
    SEANetConfig decoder = c.mimi.seanet;
    decoder.dimension = dimension;
    c.mimi.decoder_seanet = decoder;
  };

  const std::vector<Rule> english_rules = {
      {"unchanged", [](Config&) {}, ""},
      {"outer_dim 256", [](Config& c) { c.mimi.outer_dim = 256; },
       "mimi.outer_dim different from the decoder's seanet dimension is not supported"},
      {"outer_dim absent", [](Config& c) { c.mimi.outer_dim.reset(); }, ""},
      {"outer_dim wrong before pad_mode",
       [](Config& c) {
         // The outer_dim check runs before the pad_mode check: both are wrong here, and only
         // outer_dim is reported.
         c.mimi.outer_dim = 1;
         c.mimi.seanet.pad_mode = "reflect";
       },
       "mimi.outer_dim different from the decoder's seanet dimension is not supported"},
      {"pad_mode reflect", [](Config& c) { c.mimi.seanet.pad_mode = "reflect"; },
       "mimi.seanet.pad_mode \"reflect\" is not supported"},
      {"pad_mode Constant", [](Config& c) { c.mimi.seanet.pad_mode = "Constant"; },
       "mimi.seanet.pad_mode \"Constant\" is not supported"},
      {"pad_mode quoted", [](Config& c) { c.mimi.seanet.pad_mode = "a\"b\n"; },
       "mimi.seanet.pad_mode \"a\\\"b\\n\" is not supported"},
      {"seanet stereo", [](Config& c) { c.mimi.seanet.channels = 2; },
       "only mono Mimi models are supported"},
      {"output_dimensions [512, 512]",
       [](Config& c) { c.mimi.transformer.output_dimensions = {512, 512}; },
       "mimi.transformer must map its seanet dimension to itself"},
      {"output_dimensions []", [](Config& c) { c.mimi.transformer.output_dimensions = {}; },
       "mimi.transformer must map its seanet dimension to itself"},
      {"input_dimension 256", [](Config& c) { c.mimi.transformer.input_dimension = 256; },
       "mimi.transformer must map its seanet dimension to itself"},
      {"decoder seanet 128 without decoder transformer",
       [&](Config& c) {
         // A decoder seanet of 128 with no decoder transformer fails on the decoder transformer.
         // This holds with outer_dim absent and, in the next rule, with outer_dim matching at 128.
         c.mimi.outer_dim.reset();
         decoder_of_dimension(c, 128);
       },
       "mimi.decoder_transformer must map its seanet dimension to itself"},
      {"decoder seanet 128, outer_dim 128, without decoder transformer",
       [&](Config& c) {
         c.mimi.outer_dim = 128;
         decoder_of_dimension(c, 128);
       },
       "mimi.decoder_transformer must map its seanet dimension to itself"},
      {"decoder seanet of the same dimension", [&](Config& c) { decoder_of_dimension(c, 512); },
       ""},
      {"both pad_modes wrong",
       [&](Config& c) {
         // The encoder's pad_mode is checked before the decoder's; only "reflect" is reported.
         decoder_of_dimension(c, 512);
         c.mimi.seanet.pad_mode = "reflect";
         c.mimi.decoder_seanet->pad_mode = "replicate";
       },
       "mimi.seanet.pad_mode \"reflect\" is not supported"},
      {"decoder pad_mode wrong",
       [&](Config& c) {
         decoder_of_dimension(c, 512);
         c.mimi.decoder_seanet->pad_mode = "replicate";
       },
       "mimi.decoder_seanet.pad_mode \"replicate\" is not supported"},
      {"decoder stereo",
       [&](Config& c) {
         // The channel check on the decoder comes before its ratio check: the ratios {1} are wrong
         // as well, yet the mono error wins.
         decoder_of_dimension(c, 512);
         c.mimi.decoder_seanet->channels = 2;
         c.mimi.decoder_seanet->ratios = {1};
       },
       "only mono Mimi models are supported"},
      {"decoder ratios shorter",
       [&](Config& c) {
         // The decoder's ratios must equal the encoder's element by element. A shorter list and a
         // reordered one both fail.
         decoder_of_dimension(c, 512);
         c.mimi.decoder_seanet->ratios = {6, 5};
       },
       "mimi.decoder_seanet.ratios must be those of mimi.seanet"},
      {"decoder ratios reordered",
       [&](Config& c) {
         decoder_of_dimension(c, 512);
         c.mimi.decoder_seanet->ratios = {4, 5, 6};
       },
       "mimi.decoder_seanet.ratios must be those of mimi.seanet"},
      {"decoder ratios before the transformer rules",
       [&](Config& c) {
         // The ratio check runs before the transformer checks: input_dimension 1 is also wrong,
         // yet the ratio error wins.
         decoder_of_dimension(c, 512);
         c.mimi.decoder_seanet->ratios = {6, 5, 4, 1};
         c.mimi.transformer.input_dimension = 1;
       },
       "mimi.decoder_seanet.ratios must be those of mimi.seanet"},
      {"codec stereo", [](Config& c) { c.mimi.channels = 2; },
       "only mono Mimi models are supported"},
      {"codec stereo after the transformer rules",
       [](Config& c) {
         // The transformer checks run before the codec channel check, the reverse of the order the
         // decoder rules show.
         c.mimi.channels = 2;
         c.mimi.transformer.output_dimensions = {};
       },
       "mimi.transformer must map its seanet dimension to itself"},
      {"translate key of two characters", [](Config& c) { c.replace_characters["ab"] = "x"; },
       "string keys in translate table must be of length 1, got \"ab\""},
      {"empty translate key", [](Config& c) { c.replace_characters[""] = "x"; },
       "string keys in translate table must be of length 1, got \"\""},
      {"first bad key in byte order",
       [](Config& c) {
         // "zz" is inserted first, yet "ab" is reported. Keys are checked in the table's sorted
         // byte order, not in insertion order.
         c.replace_characters["zz"] = "x";
         c.replace_characters["ab"] = "x";
       },
       "string keys in translate table must be of length 1, got \"ab\""},
      {"translate key of two non-ASCII characters",
       [](Config& c) { c.replace_characters["\u2019\u2019"] = "x"; },
       "string keys in translate table must be of length 1, got \"\u2019\u2019\""},
      {"one four-byte character and an empty value",
       [](Config& c) { c.replace_characters["\U0001F600"] = ""; }, ""},
      {"no translate table", [](Config& c) { c.replace_characters.clear(); }, ""},
  };
  // Each rule runs on its own copy of english, so no rule's edit leaks into the next.
  for (const Rule& rule : english_rules) {
    SCOPED_TRACE(rule.what);
    Config config = english;
    rule.change(config);
    auto valid = Config::validate(config);
    // An empty error string marks a rule under which the config must stay valid.
    if (*rule.error == '\0') {
      // The streamed message is evaluated only when the expectation fails, so error() is never
      // read from a success.
      EXPECT_TRUE(valid) << valid.error().to_string();
    } else {
      // ASSERT keeps error() from being read from a result that holds a value.
      ASSERT_FALSE(valid);
      EXPECT_EQ(valid.error().to_string(), rule.error);
    }
  }

  // These rules need the small document's decoder seanet and decoder transformer, both at
  // dimension 128.
  const std::vector<Rule> small_rules = {
      {"unchanged", [](Config&) {}, ""},
      {"outer_dim of the encoder", [](Config& c) { c.mimi.outer_dim = 512; },
       "mimi.outer_dim different from the decoder's seanet dimension is not supported"},
      {"decoder transformer from 512",
       [](Config& c) { c.mimi.decoder_transformer->input_dimension = 512; },
       "mimi.decoder_transformer must map its seanet dimension to itself"},
      {"without decoder transformer", [](Config& c) { c.mimi.decoder_transformer.reset(); },
       "mimi.decoder_transformer must map its seanet dimension to itself"},
      {"without decoder seanet",
       [](Config& c) {
         // With the decoder seanet and outer_dim removed, the remaining decoder transformer still
         // fails its own mapping rule.
         c.mimi.decoder_seanet.reset();
         c.mimi.outer_dim.reset();
       },
       "mimi.decoder_transformer must map its seanet dimension to itself"},
      {"decoder pad_mode", [](Config& c) { c.mimi.decoder_seanet->pad_mode = "Constant"; },
       "mimi.decoder_seanet.pad_mode \"Constant\" is not supported"},
  };
  for (const Rule& rule : small_rules) {
    SCOPED_TRACE(rule.what);
    Config config = small;
    rule.change(config);
    auto valid = Config::validate(config);
    if (*rule.error == '\0') {
      EXPECT_TRUE(valid) << valid.error().to_string();
    } else {
      ASSERT_FALSE(valid);
      EXPECT_EQ(valid.error().to_string(), rule.error);
    }
  }
}

// None of these keys is one well-formed character, so the length-1 key rule rejects each of them.
TEST(ValidateTest, MalformedUtf8IsNeverOneCharacter) {
  Config config = load("english");
  for (const char* key : {"\xff", "\xc3", "\xe2\x80", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
    // A fresh copy per key, so each rejection comes from that one key alone.
    Config changed = config;
    changed.replace_characters[key] = "x";
    EXPECT_FALSE(Config::validate(changed)) << quote(key);
  }
}

// config_source is the embedded path for a language and the given path for a custom file.
// debug_text quotes the value and escapes it, so each backslash in the path is doubled.
TEST(ModelOriginTest, Texts) {
  const ModelOrigin english{ModelOrigin::Language{"english"}};
  EXPECT_EQ(english.config_source(), "corvel_tts/config/english.yaml");
  EXPECT_EQ(english.debug_text(), "Language(\"english\")");
  const ModelOrigin custom{ModelOrigin::Custom{"C:\\models\\a.yaml"}};
  EXPECT_EQ(custom.config_source(), "C:\\models\\a.yaml");
  EXPECT_EQ(custom.debug_text(), "Custom(\"C:\\\\models\\\\a.yaml\")");
}

// When both paths are present, the weights path is replaced by the without-voice-cloning path.
TEST(WeightsChoiceTest, WithoutVoiceCloningWins) {
  for (const char* language : {"english", "english_18m_2026-10"}) {
    Config config = load(language);
    ASSERT_TRUE(config.weights_path_without_voice_cloning);
    use_weights_without_voice_cloning(config);
    EXPECT_EQ(config.weights_path, config.weights_path_without_voice_cloning);
    EXPECT_NE(config.weights_path->find("/corvel-tts-without-voice-cloning/"), std::string::npos);
  }
  // With no without-voice-cloning path set, the existing weights path stays as it is.
  Config only_full;
  only_full.weights_path = "full.safetensors";
  use_weights_without_voice_cloning(only_full);
  EXPECT_EQ(only_full.weights_path, "full.safetensors");

  // A without-voice-cloning path alone is adopted even though weights_path was empty before.
  Config only_light;
  only_light.weights_path_without_voice_cloning = "light.safetensors";
  use_weights_without_voice_cloning(only_light);
  EXPECT_EQ(only_light.weights_path, "light.safetensors");
}

}  // namespace
}  // namespace tavi_voice::config

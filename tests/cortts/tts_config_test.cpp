// The model configuration read from JSON value trees: records in object and
// array form, enumerations, number kinds, side sections and the messages.
#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cortts/src/config/tts_config.h"

namespace cortts {
namespace {

using Json = nlohmann::json;

// Checks TTSConfig::from_json and the section readers by editing copies of the tree that minimal()
// builds and comparing either the record that comes back or the exact error text produced by
// error_of. The table-driven tests start each entry from a fresh tree, so each expected message
// reflects a single fault. Together the expectations fix the reading rules. Keys of an object are
// visited in byte order, and the first bad value stops reading. Missing fields are reported only
// after every present key was read, and they are named in the record's field order. Array elements
// are matched to fields by position.
const char* const kFlowLM = R"({
  "d_model": 64, "num_heads": 4, "num_layers": 2, "dim_feedforward": 256,
  "max_period": 10000.0, "n_bins": 100, "lut_dim": 64, "flow_dim": 32,
  "flow_depth": 2, "ldim": 16})";

// Holds at least every key MimiConfig needs, since minimal() reads without error;
// downsample_channel_wise, inner_dim and gelu are left out, so they must come back at their
// defaults.
const char* const kMimi = R"({
  "channels": 1, "sample_rate": 24000, "frame_rate": 12.5, "dimension": 32,
  "quantizer_dimension": 16, "quantizer_output_dimension": 32, "n_filters": 8,
  "n_residual_layers": 1, "ratios": [4, 2], "kernel_size": 7, "last_kernel_size": 3,
  "residual_kernel_size": 3, "dilation_base": 2, "compress": 2,
  "transformer_d_model": 32, "transformer_num_heads": 2, "transformer_num_layers": 1,
  "transformer_layer_scale": 0.01, "transformer_context": 10,
  "transformer_max_period": 10000.0, "transformer_dim_feedforward": 64})";

// The smallest valid tree: the four required keys.
Json minimal() {
  // Each call builds a new tree, so tests can edit their copy freely without affecting one
  // another.
  Json tree = Json::object();
  tree["flow_lm"] = Json::parse(kFlowLM);
  tree["mimi"] = Json::parse(kMimi);
  // lsd_decode_steps and eos_threshold complete the four required top-level keys; every other
  // top-level field falls back to its default.
  tree["lsd_decode_steps"] = 1;
  tree["eos_threshold"] = -4.0;
  return tree;
}

// Renders a Result as comparable text: a success becomes "(no error)", so an EXPECT_EQ against an
// expected message still fails, with readable output, when reading succeeds unexpectedly.
template <typename T>
std::string error_of(const Result<T>& result) {
  return result ? std::string("(no error)") : result.error().to_string();
}

// Every optional or defaulted field is checked, so adding a default to the reader without updating
// this list shows up here.
TEST(TTSConfigTest, MinimalObjectTakesTheDefaults) {
  auto config = TTSConfig::from_json(minimal());
  ASSERT_TRUE(config) << error_of(config);
  EXPECT_EQ(config->flow_lm.d_model, 64u);
  // Exact float comparison is sound here because 10000.0 is representable in a float.
  EXPECT_EQ(config->flow_lm.max_period, 10000.0f);
  EXPECT_EQ(config->flow_lm.gelu, std::nullopt);
  EXPECT_EQ(config->flow_lm.time_rms_norm, RmsNormKind::rms_var);
  EXPECT_EQ(config->flow_lm.flow_type, FlowType::lsd);
  EXPECT_EQ(config->flow_lm.attn_dim, std::nullopt);
  EXPECT_EQ(config->flow_lm.num_kv_heads, std::nullopt);
  EXPECT_EQ(config->flow_lm.z_dim, std::nullopt);
  EXPECT_EQ(config->flow_lm.lut_rank, std::nullopt);
  EXPECT_EQ(config->mimi.frame_rate, 12.5);
  EXPECT_EQ(config->mimi.ratios, (std::vector<std::size_t>{4, 2}));
  EXPECT_EQ(config->mimi.transformer_layer_scale, 0.01);
  EXPECT_FALSE(config->mimi.downsample_channel_wise);
  EXPECT_EQ(config->mimi.inner_dim, std::nullopt);
  EXPECT_EQ(config->mimi.gelu, std::nullopt);
  EXPECT_EQ(config->lsd_decode_steps, 1u);
  EXPECT_EQ(config->eos_threshold, -4.0f);
  EXPECT_EQ(config->model_id, std::nullopt);
  EXPECT_EQ(config->audio_prompt_min_duration, 10.0f);
  EXPECT_EQ(config->audio_prompt_max_duration, 10.0f);
  EXPECT_FALSE(config->cfg_null_audio_empty);
  EXPECT_FALSE(config->cfg_null_text_empty);
  EXPECT_TRUE(config->prefix_sinks.empty());
  EXPECT_EQ(config->speaker_mimi, std::nullopt);
  EXPECT_TRUE(config->conditioners.empty());
  EXPECT_EQ(config->fuser, std::nullopt);
  EXPECT_TRUE(config->voices.empty());
  EXPECT_TRUE(config->languages.empty());
  EXPECT_EQ(config->embeddings_ext, std::nullopt);
}

TEST(TTSConfigTest, TreesBuiltInCodeHoldSignedIntegers) {
  Json tree = minimal();
  // nlohmann stores a C++ int as number_integer, while parsed non-negative literals become
  // number_unsigned; this checks that the usize reader accepts the signed kind when the value is
  // non-negative.
  tree["flow_lm"]["d_model"] = static_cast<int>(96);  // number_integer, not number_unsigned
  // The initializer list also yields signed integers, covering the element reader of a usize list.
  tree["mimi"]["ratios"] = Json::array({8, 5});
  auto config = TTSConfig::from_json(tree);
  ASSERT_TRUE(config) << error_of(config);
  EXPECT_EQ(config->flow_lm.d_model, 96u);
  EXPECT_EQ(config->mimi.ratios, (std::vector<std::size_t>{8, 5}));
}

TEST(TTSConfigTest, ArrayForm) {
  const Json flow = Json::parse(kFlowLM);
  const Json mimi = Json::parse(kMimi);
  // The four required values in field order are still too few: the message shows the array form of
  // TTSConfig has 16 positions, and that reading stops at the first missing one that is not
  // optional.
  Json four = Json::array({flow, mimi, 1, -4.0});
  EXPECT_EQ(error_of(TTSConfig::from_json(four)),
            "invalid length 4, expected struct TTSConfig with 16 elements");

  // Success with five elements and failure with four show that positions up to model_id, the
  // fifth, must be present even though model_id itself accepts null, while the remaining eleven
  // may be left off.
  Json five = four;
  five.push_back(nullptr);  // model_id must be reached, though it may be null
  auto config = TTSConfig::from_json(five);
  ASSERT_TRUE(config) << error_of(config);
  // Equality with the object-form read confirms the first five positions are flow_lm, mimi,
  // lsd_decode_steps, eos_threshold and model_id.
  EXPECT_EQ(*config, *TTSConfig::from_json(minimal()));

  Json full = five;
  // Eleven more values bring the array to all 16 positions; the checks below pin positions 6, 7,
  // 8, 15 and 16 to the two durations, cfg_null_audio_empty, languages and embeddings_ext.
  for (Json extra : {Json(2.5), Json(3.5), Json(true), Json(false), Json::object(), Json(nullptr),
                     Json::array(), Json(nullptr), Json::array(), Json::array({"en"}),
                     Json::array({"x"})}) {
    full.push_back(extra);
  }
  ASSERT_EQ(full.size(), 16u);
  config = TTSConfig::from_json(full);
  ASSERT_TRUE(config) << error_of(config);
  EXPECT_EQ(config->audio_prompt_min_duration, 2.5f);
  EXPECT_EQ(config->audio_prompt_max_duration, 3.5f);
  EXPECT_TRUE(config->cfg_null_audio_empty);
  EXPECT_EQ(config->languages, std::vector<std::string>{"en"});
  EXPECT_EQ(config->embeddings_ext, std::vector<std::string>{"x"});

  // A 17th element is rejected rather than ignored, with a message of its own that does not
  // mention the struct.
  full.push_back(nullptr);
  EXPECT_EQ(error_of(TTSConfig::from_json(full)),
            "invalid length 17, expected fewer elements in array");

  // Sections in array form, short and long.
  Json flow_array = Json::array();
  // Builds the flow_lm array in kFlowLM's key order, which must match the record's field order for
  // the comparison below to hold.
  for (const char* key : {"d_model", "num_heads", "num_layers", "dim_feedforward", "max_period",
                          "n_bins", "lut_dim", "flow_dim", "flow_depth", "ldim"}) {
    flow_array.push_back(flow[key]);
  }
  Json tree = minimal();
  tree["flow_lm"] = flow_array;
  config = TTSConfig::from_json(tree);
  ASSERT_TRUE(config) << error_of(config);
  // Array form and object form must give equal records, so the ten keys are the leading ten
  // positions of FlowLMConfig.
  EXPECT_EQ(config->flow_lm, *FlowLMConfig::from_json(flow));

  // Dropping ldim leaves nine elements and fails, while ten succeeded, so the tenth position is
  // required and the other seven of the 17 may be omitted.
  flow_array.erase(flow_array.size() - 1);
  EXPECT_EQ(error_of(FlowLMConfig::from_json(flow_array)),
            "invalid length 9, expected struct FlowLMConfig with 17 elements");
  // A too-short MimiConfig array reports its full 24-position length in the same message format.
  EXPECT_EQ(error_of(MimiConfig::from_json(Json::array({1, 24000}))),
            "invalid length 2, expected struct MimiConfig with 24 elements");
}

// One edit to a copy of minimal() and the outcome it must produce.
struct Change {
  const char* pointer;  // JSON pointer into minimal()
  Json value;           // the new value; a discarded value removes the key
  const char* error;    // the expected message, or "" for success
};

// A discarded value never appears as an ordinary table entry, so apply can use is_discarded to
// tell a removal from an assignment.
Json removed() { return Json(Json::value_t::discarded); }

// A json_pointer addresses a value, not its slot, so a removal erases the last reference token
// from the parent. Assignment through operator[] with a pointer creates any missing path, which is
// how keys like /Flow_lm and /flow_lm/hidden_scale are added.
void apply(Json& tree, const Change& change) {
  const Json::json_pointer pointer(change.pointer);
  if (change.value.is_discarded()) {
    tree[pointer.parent_pointer()].erase(pointer.back());
  } else {
    tree[pointer] = change.value;
  }
}

TEST(TTSConfigTest, SingleChangesGiveTheirMessage) {
  // Among these cases, 512.0 is rejected just like 512.5, so an integral float never passes as a
  // usize. Floats print with a trailing .0 and 1e20 prints in full decimal. Strings print with
  // quotes and escapes, while null, sequence and map are named without a value. An explicit null
  // is accepted only where the field is optional, such as attn_dim, embeddings_ext, speaker_mimi
  // and gelu; required fields like max_period reject it.
  const std::vector<Change> changes = {
      // Missing fields.
      {"/flow_lm", removed(), "missing field `flow_lm`"},
      {"/eos_threshold", removed(), "missing field `eos_threshold`"},
      {"/mimi/ratios", removed(), "missing field `ratios`"},
      // Undeclared keys are ignored, whatever their value.
      {"/flow_lm/hidden_scale", Json::object(), ""},
      {"/Flow_lm", nullptr, ""},
      // Unsigned fields.
      {"/flow_lm/d_model", -1, "invalid value: integer `-1`, expected usize"},
      {"/flow_lm/d_model", 512.5, "invalid type: floating point `512.5`, expected usize"},
      {"/flow_lm/d_model", 512.0, "invalid type: floating point `512.0`, expected usize"},
      {"/flow_lm/d_model", 1e20,
       "invalid type: floating point `100000000000000000000.0`, expected usize"},
      {"/flow_lm/d_model", "512", "invalid type: string \"512\", expected usize"},
      {"/flow_lm/d_model", "a\"b\n", "invalid type: string \"a\\\"b\\n\", expected usize"},
      {"/flow_lm/d_model", true, "invalid type: boolean `true`, expected usize"},
      {"/flow_lm/d_model", Json::array(), "invalid type: sequence, expected usize"},
      {"/flow_lm/d_model", Json::object(), "invalid type: map, expected usize"},
      {"/flow_lm/d_model", nullptr, "invalid type: null, expected usize"},
      {"/lsd_decode_steps", -3, "invalid value: integer `-3`, expected usize"},
      {"/flow_lm/attn_dim", nullptr, ""},
      {"/flow_lm/attn_dim", -2, "invalid value: integer `-2`, expected usize"},
      // Floating-point fields.
      {"/flow_lm/max_period", nullptr, "invalid type: null, expected f32"},
      {"/flow_lm/max_period", "1", "invalid type: string \"1\", expected f32"},
      {"/mimi/frame_rate", nullptr, "invalid type: null, expected f64"},
      {"/mimi/transformer_layer_scale", false, "invalid type: boolean `false`, expected f64"},
      {"/mimi/transformer_max_period", nullptr, "invalid type: null, expected f32"},
      {"/audio_prompt_min_duration", nullptr, "invalid type: null, expected f32"},
      // Booleans.
      {"/cfg_null_text_empty", 1, "invalid type: integer `1`, expected a boolean"},
      {"/mimi/downsample_channel_wise", "true", "invalid type: string \"true\", expected a boolean"},
      // Lists.
      {"/mimi/ratios", 6, "invalid type: integer `6`, expected a sequence"},
      {"/mimi/ratios", Json::array({6, -5, 4}), "invalid value: integer `-5`, expected usize"},
      {"/languages", Json::array({"en", 1}), "invalid type: integer `1`, expected a string"},
      {"/languages", nullptr, "invalid type: null, expected a sequence"},
      {"/embeddings_ext", nullptr, ""},
      {"/embeddings_ext", "x", "invalid type: string \"x\", expected a sequence"},
      // Sections of the wrong kind.
      {"/flow_lm", nullptr, "invalid type: null, expected struct FlowLMConfig"},
      {"/mimi", "mimi", "invalid type: string \"mimi\", expected struct MimiConfig"},
      {"/prefix_sinks", nullptr, "invalid type: null, expected a map"},
      {"/speaker_mimi", nullptr, ""},
      {"/conditioners", nullptr, "invalid type: null, expected a sequence"},
      {"/voices", Json::object(), "invalid type: map, expected a sequence"},
      // Enumerations.
      {"/flow_lm/gelu", nullptr, ""},
      {"/flow_lm/gelu", Json::parse(R"({"erf": null, "tanh": null})"),
       "invalid value: map, expected map with a single key"},
      {"/flow_lm/gelu", Json::object(), "invalid value: map, expected map with a single key"},
      {"/flow_lm/gelu", Json::parse(R"({"erf": 1})"), "invalid type: integer `1`, expected unit"},
      {"/flow_lm/gelu", Json::parse(R"({"Erf": 1})"),
       "unknown variant `Erf`, expected `tanh` or `erf`"},
      {"/flow_lm/gelu", 0, "invalid type: integer `0`, expected string or map"},
      {"/mimi/gelu", Json::array({"erf"}), "invalid type: sequence, expected string or map"},
      {"/flow_lm/time_rms_norm", nullptr, "invalid type: null, expected string or map"},
      {"/flow_lm/time_rms_norm", "RMS", "unknown variant `RMS`, expected `rms` or `rms_var`"},
      {"/flow_lm/flow_type", nullptr, "invalid type: null, expected string or map"},
      {"/flow_lm/flow_type", "Drifting",
       "unknown variant `Drifting`, expected one of `lsd`, `flow_matching`, `drifting`, "
       "`pointwise`"},
  };
  for (const Change& change : changes) {
    // Tags each iteration with its pointer and value, so a failure names the offending entry.
    SCOPED_TRACE(std::string(change.pointer) + " = " + change.value.dump());
    // A fresh tree per entry keeps the changes from accumulating, so each expected message depends
    // on that one edit.
    Json tree = minimal();
    apply(tree, change);
    auto config = TTSConfig::from_json(tree);
    if (*change.error == '\0') {
      EXPECT_TRUE(config) << error_of(config);
    } else {
      EXPECT_EQ(error_of(config), change.error);
    }
  }
}

// Both fields are removed, but only kernel_size is named even though compress sorts first by
// bytes, so missing fields are searched in the record's field order.
TEST(TTSConfigTest, DeclarationOrderPicksTheMissingField) {
  Json tree = minimal();
  tree["mimi"].erase("compress");
  tree["mimi"].erase("kernel_size");
  EXPECT_EQ(error_of(TTSConfig::from_json(tree)), "missing field `kernel_size`");
  // Missing fields are looked for only after every key was read.
  tree["mimi"]["transformer_context"] = -1;
  // The bad value wins although both missing fields come before transformer_context in field order
  // and in byte order.
  EXPECT_EQ(error_of(TTSConfig::from_json(tree)), "invalid value: integer `-1`, expected usize");
}

TEST(TTSConfigTest, ByteOrderOfKeysPicksTheBadValue) {
  // num_heads comes before max_period in declaration order, after it in byte order.
  Json tree = minimal();
  tree["flow_lm"]["num_heads"] = "x";
  tree["flow_lm"]["max_period"] = "y";
  // The message names max_period's value because "max_period" sorts before "num_heads", showing
  // keys are visited in byte order rather than field order.
  EXPECT_EQ(error_of(TTSConfig::from_json(tree)), "invalid type: string \"y\", expected f32");

  // At the top level eos_threshold sorts before flow_lm.
  tree = minimal();
  // The fault nested in flow_lm loses to the top-level eos_threshold, so a section is only read
  // when its own key comes up in the walk.
  tree["flow_lm"]["d_model"] = -1;
  tree["eos_threshold"] = "z";
  EXPECT_EQ(error_of(TTSConfig::from_json(tree)), "invalid type: string \"z\", expected f32");
}

// A variant may be written as a bare string or as a map with exactly one key whose value is null;
// both must give the same kind for flow_lm and mimi alike.
TEST(TTSConfigTest, EnumerationForms) {
  struct Case {
    Json value;
    GeluKind expected;
  };
  for (const Case& c : {Case{"tanh", GeluKind::tanh}, Case{"erf", GeluKind::erf},
                        Case{Json::parse(R"({"erf": null})"), GeluKind::erf},
                        Case{Json::parse(R"({"tanh": null})"), GeluKind::tanh}}) {
    Json tree = minimal();
    tree["flow_lm"]["gelu"] = c.value;
    tree["mimi"]["gelu"] = c.value;
    auto config = TTSConfig::from_json(tree);
    ASSERT_TRUE(config) << error_of(config);
    EXPECT_EQ(config->flow_lm.gelu, c.expected);
    EXPECT_EQ(config->mimi.gelu, c.expected);
  }
  // FLOW_TYPE_NAMES[i] must read back as the FlowType with underlying value i, so the name table
  // and the enumeration have to stay in the same order.
  for (std::size_t i = 0; i < FLOW_TYPE_NAMES.size(); ++i) {
    Json tree = minimal();
    tree["flow_lm"]["flow_type"] = Json::object({{std::string(FLOW_TYPE_NAMES[i]), nullptr}});
    // Mixing the bare-string form for time_rms_norm with the map form for flow_type shows the two
    // forms may be combined in one section.
    tree["flow_lm"]["time_rms_norm"] = "rms";
    auto config = TTSConfig::from_json(tree);
    ASSERT_TRUE(config) << error_of(config);
    EXPECT_EQ(config->flow_lm.flow_type, static_cast<FlowType>(i));
    EXPECT_EQ(config->flow_lm.time_rms_norm, RmsNormKind::rms);
  }
}

TEST(TTSConfigTest, F32FieldsRoundAndSaturate) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    Json value;
    float expected;
  };
  // Doubles are rounded to the nearest float instead of being rejected when out of range.
  // 0x1.fffffefp127 lies below the midpoint between FLT_MAX and 2^128 and gives FLT_MAX.
  // 0x1.ffffffp127 sits exactly on that midpoint, and ties-to-even rounds it up to infinity
  // because FLT_MAX has an odd significand. 1e39 exceeds FLT_MAX and also gives infinity, 1e-50 is
  // below the smallest subnormal and gives 0, and the largest uint64 rounds to 2^64.
  for (const Case& c : {Case{10000, 10000.0f}, Case{0.1, 0.1f}, Case{1e300, inf},
                        Case{-1e300, -inf}, Case{1e39, inf}, Case{double(FLT_MAX), FLT_MAX},
                        Case{0x1.fffffefp127, FLT_MAX}, Case{0x1.ffffffp127, inf},
                        Case{-0x1.fffffefp127, -FLT_MAX}, Case{1e-50, 0.0f},
                        Case{18446744073709551615ull, 18446744073709551616.0f}}) {
    SCOPED_TRACE(c.value.dump());
    Json tree = minimal();
    tree["flow_lm"]["max_period"] = c.value;
    auto config = TTSConfig::from_json(tree);
    ASSERT_TRUE(config) << error_of(config);
    EXPECT_EQ(config->flow_lm.max_period, c.expected);
  }
}

// ---- Side sections --------------------------------------------------------------

struct SideCase {
  const char* key;    // top-level key
  const char* value;  // its JSON text
  const char* error;  // "" for success
};

// Each case replaces one top-level key and expects exactly one message.
TEST(SideSectionsTest, MessagesOfTheSideReaders) {
  // The conditioner messages show the tag comes first in both forms: in map form "type" is read
  // before any other key, and in array form the first element is the tag. The array form is then
  // [tag, name, payload], and the tag is not counted in the reported length, so ["lut"] reports
  // length 0 of 2. The payload sits under a key named after the tag, and inner arrays report their
  // own length limits.
  const std::vector<SideCase> cases = {
      // Conditioner entries.
      {"conditioners", R"([{"type": "lut", "n_bins": 4, "dim": 8, "tokenizer": "noop"}])",
       "missing field `name`"},
      {"conditioners", R"([{"name": "x", "lut": {}}])", "missing field `type`"},
      {"conditioners", R"([[]])", "missing field `type`"},
      {"conditioners", R"([{"type": "Lut", "name": "x"}])",
       "unknown variant `Lut`, expected `lut` or `continuous`"},
      {"conditioners", R"([{"type": 1}])", "invalid type: integer `1`, expected variant identifier"},
      // The tag is read before any field, whatever the key order.
      {"conditioners", R"([{"name": 5, "type": 1}])",
       "invalid type: integer `1`, expected variant identifier"},
      {"conditioners", R"([{"name": 5, "type": "lut"}])",
       "invalid type: integer `5`, expected a string"},
      {"conditioners", R"([[{"lut": null}, "x", [1, 2, "noop"]]])",
       "invalid type: map, expected variant identifier"},
      {"conditioners", R"(["lut"])",
       "invalid type: string \"lut\", expected internally tagged enum ConditionerConfig"},
      {"conditioners", R"([null])",
       "invalid type: null, expected internally tagged enum ConditionerConfig"},
      {"conditioners", R"([["lut"]])",
       "invalid length 0, expected struct variant ConditionerConfig::Lut with 2 elements"},
      {"conditioners", R"([["lut", "a"]])",
       "invalid length 1, expected struct variant ConditionerConfig::Lut with 2 elements"},
      {"conditioners", R"([["continuous", "a"]])",
       "invalid length 1, expected struct variant ConditionerConfig::Continuous with 2 elements"},
      {"conditioners", R"([["lut", "a", [1, 2, "noop"], 0]])",
       "invalid length 3, expected 2 elements in sequence"},
      {"conditioners", R"([{"type": "lut"}])", "missing field `name`"},
      {"conditioners", R"([{"type": "lut", "name": "s"}])", "missing field `lut`"},
      {"conditioners", R"([{"type": "continuous", "name": "s", "lut": [1, 2, "noop"]}])",
       "missing field `continuous`"},
      {"conditioners", R"([{"type": "lut", "name": "s", "lut": null}])",
       "invalid type: null, expected struct LutConditionerConfig"},
      {"conditioners", R"([{"type": "lut", "name": "s", "lut": [4, 8]}])",
       "invalid length 2, expected struct LutConditionerConfig with 4 elements"},
      {"conditioners", R"([{"type": "lut", "name": "s", "lut": {"dim": 8}}])",
       "missing field `n_bins`"},
      {"conditioners", R"([{"type": "lut", "name": "s", "lut": [4, 8, "noop", null, 0]}])",
       "invalid length 5, expected 4 elements in sequence"},
      {"conditioners", R"([{"type": "lut", "name": "s", "lut": [4, 8, "noop", "a"]}])",
       "invalid type: string \"a\", expected a sequence"},
      {"conditioners", R"([{"type": "lut", "name": "s", "lut": [4, 8, "noop", ["a", 1]]}])",
       "invalid type: integer `1`, expected a string"},
      {"conditioners", R"([{"type": "lut", "name": "s", "lut": [-4, 8, "noop"]}])",
       "invalid value: integer `-4`, expected usize"},
      {"conditioners", R"([["continuous", "s", [1]]])",
       "invalid length 1, expected struct ContinuousConditionerConfig with 3 elements"},
      {"conditioners", R"([["continuous", "s", {"dim": 2}]])", "missing field `scale_factor`"},
      {"conditioners", R"([["continuous", "s", {"scale_factor": 2}]])", "missing field `dim`"},
      {"conditioners", R"([["continuous", "s", [1, 2, 3, 4]]])",
       "invalid length 4, expected 3 elements in sequence"},
      {"conditioners", R"([["continuous", "s", ["1", 2]]])",
       "invalid type: string \"1\", expected f32"},
      // The first bad entry stops the list.
      {"conditioners", R"([["continuous", "s", [1, 2]], 7, ["lut"]])",
       "invalid type: integer `7`, expected internally tagged enum ConditionerConfig"},
      // Fuser.
      {"fuser", R"([["a"], ["b"]])", "invalid length 2, expected fewer elements in array"},
      {"fuser", R"({"sum": "a"})", "invalid type: string \"a\", expected a sequence"},
      {"fuser", R"("a")", "invalid type: string \"a\", expected struct FuserConfig"},
      // Prefix sinks.
      {"prefix_sinks", R"({"a": [1]})", "invalid type: integer `1`, expected a boolean"},
      {"prefix_sinks", R"({"a": [true, false]})",
       "invalid length 2, expected fewer elements in array"},
      {"prefix_sinks", R"({"a": null})", "invalid type: null, expected struct PrefixSinkConfig"},
      {"prefix_sinks", R"([])", "invalid type: sequence, expected a map"},
      // Voices.
      {"voices", R"([["soft", "pre"]])", "invalid type: string \"pre\", expected a map"},
      {"voices", R"([["soft"]])", "invalid length 2, expected struct VoiceConfig with 3 elements"},
      {"voices", R"([["soft", {}]])",
       "invalid length 2, expected struct VoiceConfig with 3 elements"},
      {"voices", R"([[]])", "invalid length 0, expected struct VoiceConfig with 3 elements"},
      {"voices", R"([["soft", {}, "pre", 1]])",
       "invalid length 4, expected fewer elements in array"},
      {"voices", R"([{"name": "soft", "conditions": {"speed": 1.0}, "prefix": "p"}])",
       "invalid type: floating point `1.0`, expected a string"},
      {"voices", R"([{"prefix": "p"}])", "missing field `name`"},
      {"voices", R"([{"name": "n"}])", "missing field `prefix`"},
      // Model identity.
      {"model_id", R"({"sig": "abc", "epoch": -3})", "invalid value: integer `-3`, expected usize"},
      {"model_id", R"({"epoch": 3})", "missing field `sig`"},
      {"model_id", R"(["abc"])", "invalid length 1, expected struct ModelId with 2 elements"},
      {"model_id", R"("abc")", "invalid type: string \"abc\", expected struct ModelId"},
      // Speaker codec.
      {"speaker_mimi", R"(["mimi"])",
       "invalid length 1, expected struct SpeakerMimiConfig with 2 elements"},
      {"speaker_mimi", R"({"prefix": "mimi", "mimi": {}})", "missing field `channels`"},
  };
  for (const SideCase& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value);
    Json tree = minimal();
    // The parsed text replaces whatever minimal() held under that key, or adds the key when
    // minimal() lacks it.
    tree[c.key] = Json::parse(c.value);
    EXPECT_EQ(error_of(TTSConfig::from_json(tree)), c.error);
  }
}

// Reads `value` under `key` of the minimal tree; fails the test on error.
TTSConfig with(const char* key, const char* value) {
  Json tree = minimal();
  tree[key] = Json::parse(value);
  auto config = TTSConfig::from_json(tree);
  EXPECT_TRUE(config) << key << " = " << value << ": " << error_of(config);
  // On failure a default record is returned, so the caller's checks still run and fail visibly
  // instead of dereferencing an empty Result.
  return config ? *config : TTSConfig{};
}

TEST(SideSectionsTest, ConditionerEntries) {
  // The payload gives only scale_factor and dim, so the third value, max_period by field_from_name
  // below, must default to 10000.
  const ConditionerConfig speed{ConditionerConfig::Continuous{"speed", {2.0f, 64, 10000.0f}}};
  EXPECT_EQ(with("conditioners", R"([{"type": "continuous", "name": "speed",
                                      "continuous": {"scale_factor": 2, "dim": 64}}])")
                .conditioners,
            std::vector{speed});
  EXPECT_EQ(with("conditioners", R"([["continuous", "speed", [2, 64]]])").conditioners,
            std::vector{speed});

  // A possible_values that is absent or explicitly null reads as nullopt, as the two reads below
  // expect.
  const ConditionerConfig style{ConditionerConfig::Lut{"style", {4, 8, "noop", std::nullopt}}};
  EXPECT_EQ(with("conditioners", R"([{"type": "lut", "name": "style", "lut": [4, 8, "noop"]}])")
                .conditioners,
            std::vector{style});
  EXPECT_EQ(with("conditioners", R"([{"type": "lut", "name": "style", "lut": {"n_bins": 4,
                                      "dim": 8, "tokenizer": "noop", "possible_values": null}}])")
                .conditioners,
            std::vector{style});

  // The other variant's key is ignored; the list keeps its order and its duplicates.
  auto both = with("conditioners", R"([
      {"type": "continuous", "name": "speed", "continuous": [2, 64], "lut": "ignored"},
      ["lut", "style", {"n_bins": 4, "dim": 8, "tokenizer": "noop", "possible_values": ["a"]}],
      ["continuous", "speed", [3, 1, 5]]])");
  ASSERT_EQ(both.conditioners.size(), 3u);
  EXPECT_EQ(both.conditioners[0], speed);
  EXPECT_EQ(both.conditioners[1].name(), "style");
  EXPECT_EQ(std::get<ConditionerConfig::Lut>(both.conditioners[1].variant).lut.possible_values,
            std::vector<std::string>{"a"});
  // Three array elements set max_period explicitly, here to 5, instead of taking its default.
  EXPECT_EQ(both.conditioners[2],
            (ConditionerConfig{ConditionerConfig::Continuous{"speed", {3.0f, 1, 5.0f}}}));

  EXPECT_TRUE(with("conditioners", "[]").conditioners.empty());
  // field_from_name returns a field's position in the record, matches names case-sensitively and
  // gives nullopt for unknown names.
  EXPECT_EQ(LutConditionerConfig::field_from_name("tokenizer"), 2u);
  EXPECT_EQ(LutConditionerConfig::field_from_name("Tokenizer"), std::nullopt);
  EXPECT_EQ(ContinuousConditionerConfig::field_from_name("max_period"), 2u);
}

TEST(SideSectionsTest, FuserVoicesSinksModelIdSpeakerCodec) {
  EXPECT_EQ(with("fuser", "null").fuser, std::nullopt);
  // An empty map and an empty array both give the default FuserConfig, so its sum list is optional
  // in either form.
  EXPECT_EQ(with("fuser", "{}").fuser, FuserConfig{});
  EXPECT_EQ(with("fuser", "[]").fuser, FuserConfig{});
  EXPECT_EQ(with("fuser", R"({"sum": ["a", "b"]})").fuser, (FuserConfig{{"a", "b"}}));

  // The sinks come back sorted by key, not in input order. The array form [true] sets
  // dropped_token, the field defaults to false when omitted, and an unknown key such as "other" is
  // skipped.
  auto sinks = with("prefix_sinks", R"({"b": [true], "a": {}, "c": {"other": 1}})").prefix_sinks;
  ASSERT_EQ(sinks.size(), 3u);
  auto it = sinks.begin();
  EXPECT_EQ(it->first, "a");
  EXPECT_FALSE(it->second.dropped_token);
  EXPECT_EQ((++it)->first, "b");
  EXPECT_TRUE(it->second.dropped_token);
  EXPECT_EQ((++it)->first, "c");
  EXPECT_FALSE(it->second.dropped_token);
  // An empty array is a valid sink that takes every default.
  EXPECT_EQ(with("prefix_sinks", R"({"speaker_wavs": []})").prefix_sinks.size(), 1u);

  // VoiceConfig holds name, conditions and prefix in that order, and condition values must be
  // strings.
  const VoiceConfig soft{"soft", {{"speed", "1.0"}}, "pre"};
  EXPECT_EQ(with("voices", R"([["soft", {"speed": "1.0"}, "pre"]])").voices, std::vector{soft});
  EXPECT_EQ(with("voices", R"([{"prefix": "pre", "name": "soft", "conditions": {"speed": "1.0"}}])")
                .voices,
            std::vector{soft});
  // conditions may be omitted in map form and then comes back empty.
  EXPECT_EQ(with("voices", R"([{"prefix": "pre", "name": "soft"}])").voices[0].conditions.size(),
            0u);

  const ModelId id{"abc", 3};
  EXPECT_EQ(with("model_id", R"({"sig": "abc", "epoch": 3})").model_id, id);
  EXPECT_EQ(with("model_id", R"(["abc", 3])").model_id, id);
  EXPECT_EQ(with("model_id", "null").model_id, std::nullopt);

  // The speaker codec's array form is [prefix, mimi]. dimension is set to 512, unlike the 32 in
  // the main mimi section, to show the nested section is read from this key on its own.
  Json speaker = Json::array({"mimi", Json::parse(kMimi)});
  speaker[1]["dimension"] = 512;
  auto config = with("speaker_mimi", speaker.dump().c_str());
  ASSERT_TRUE(config.speaker_mimi);
  EXPECT_EQ(config.speaker_mimi->prefix, "mimi");
  EXPECT_EQ(config.speaker_mimi->mimi.dimension, 512u);
  EXPECT_EQ(with("speaker_mimi", "null").speaker_mimi, std::nullopt);
}

}  // namespace
}  // namespace cortts

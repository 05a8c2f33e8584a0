/*
 * Tests how configuration text becomes a Config, and the yaml::Reader underneath it. kDocument is
 * a complete document; with() makes a single edit in it, and read_text reads one value of any type
 * and then calls finish(). The checks go from scalar kinds through record keys, sections and whole
 * documents to syntax errors with positions and to the reader's limits on alias replays and
 * nesting. Messages are compared as exact text, so any change of wording in the reader or the
 * records shows up here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <variant>

#include "src/config/config.h"
#include "src/config/yaml_reader.h"

namespace tavi_voice::config {
namespace {

// A complete document in the shape of the small english model.
constexpr std::string_view kDocument = R"(# Test model.
flow_lm:
  dtype: float32
  flow:
    dim: 192
    depth: 4
    type: drifting
  transformer:
    hidden_scale: 1
    max_period: 10000
    d_model: 512
    num_heads: 8
    num_layers: 8
    attn_dim: null
    num_kv_heads: null
  lookup_table:
    dim: 512
    n_bins: 4000
    tokenizer: sentencepiece
    tokenizer_path: hf://owner/repo/tokenizer.model@0123
    rank: null
  insert_bos_before_voice: true
  z_dim: 64
mimi:
  dtype: float32
  sample_rate: 24000
  channels: 1
  frame_rate: 12.5
  seanet:
    dimension: 512
    channels: 1
    n_filters: 64
    n_residual_layers: 1
    ratios: [6, 5, 4]
    kernel_size: 7
    residual_kernel_size: 3
    last_kernel_size: 3
    dilation_base: 2
    pad_mode: constant
    compress: 2
  transformer:
    d_model: 512
    input_dimension: 512
    output_dimensions: [512]
    num_heads: 8
    num_layers: 2
    layer_scale: 0.01
    context: 250
    dim_feedforward: 2048
  quantizer:
    dimension: 32
    output_dimension: 128
  inner_dim: 32
  outer_dim: 128
  decoder_seanet:
    dimension: 128
    channels: 1
    n_filters: 32
    n_residual_layers: 1
    ratios: [6, 5, 4]
    kernel_size: 3
    residual_kernel_size: 3
    last_kernel_size: 3
    dilation_base: 2
    pad_mode: constant
    compress: 2
  decoder_transformer:
    d_model: 128
    input_dimension: 128
    output_dimensions: [128]
    num_heads: 4
    num_layers: 12
    layer_scale: 0.01
    context: 50
    dim_feedforward: 384
weights_path: hf://owner/corvel-tts/model.safetensors@aaaa
weights_path_without_voice_cloning: hf://owner/corvel-tts-without-voice-cloning/model.safetensors@bbbb
default_temperature: 0.5
default_eos_threshold: -1.0
# Replace characters that are absent from the training data.
replace_characters:
  "’": "'"
  "‘": "'"
  "–": ","
  "—": ","
)";

// kDocument with the one occurrence of `from` replaced by `to`.
std::string with(std::string_view from, std::string_view to) {
  // The text is copied so that every call edits a fresh kDocument.
  std::string text(kDocument);
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // The second search starts just past the first hit, so an edit site that occurs twice, even
  // overlapping, fails the test instead of editing the wrong place.
  EXPECT_EQ(text.find(from, at + 1), std::string::npos) << from << " occurs twice";
  text.replace(at, from.size(), to);
  return text;
}

// Success is rendered as "ok", so a table can put expected successes and expected failures in one
// text column.
std::string message_of(const Result<Config>& r) { return r ? "ok" : r.error().to_string(); }

template <typename T>
Result<T> read_text(std::string_view text, yaml::Limits limits = {}) {
  yaml::Reader reader(text, limits);
  // TRY returns the error at once, so finish() runs only after the value itself was read, and
  // anything it then finds fails the read too.
  T value = TRY(yaml::read_value<T>(reader));
  TRY(reader.finish());
  return value;
}

TEST(ConfigFromYaml, ReadsEveryKeyOfACompleteDocument) {
  auto r = Config::from_yaml(kDocument);
  ASSERT_TRUE(r) << r.error().to_string();
  const Config& c = *r;
  EXPECT_EQ(c.flow_lm.dtype, "float32");
  EXPECT_EQ(c.flow_lm.flow, (FlowConfig{192, 4, FlowType::drifting}));
  EXPECT_EQ(c.flow_lm.transformer.hidden_scale, 1u);
  EXPECT_EQ(c.flow_lm.transformer.max_period, 10000.0);
  EXPECT_EQ(c.flow_lm.transformer.num_layers, 8u);
  EXPECT_FALSE(c.flow_lm.transformer.attn_dim);
  EXPECT_FALSE(c.flow_lm.transformer.num_kv_heads);
  EXPECT_FALSE(c.flow_lm.transformer.dim_feedforward);
  EXPECT_EQ(c.flow_lm.lookup_table.tokenizer_path, "hf://owner/repo/tokenizer.model@0123");
  EXPECT_FALSE(c.flow_lm.lookup_table.rank);
  EXPECT_FALSE(c.flow_lm.weights_path);
  EXPECT_TRUE(c.flow_lm.insert_bos_before_voice);
  EXPECT_EQ(c.flow_lm.z_dim, 64u);
  EXPECT_EQ(c.mimi.sample_rate, 24000u);
  EXPECT_EQ(c.mimi.frame_rate, 12.5);
  EXPECT_EQ(c.mimi.seanet.ratios, (std::vector<std::uint64_t>{6, 5, 4}));
  EXPECT_EQ(c.mimi.transformer.layer_scale, 0.01);
  EXPECT_EQ(c.mimi.transformer.max_period, 10000.0);  // the default
  EXPECT_EQ(c.mimi.quantizer, (QuantizerConfig{32, 128}));
  EXPECT_EQ(c.mimi.outer_dim, 128u);
  ASSERT_TRUE(c.mimi.decoder_seanet);
  EXPECT_EQ(c.mimi.decoder_seanet->dimension, 128u);
  ASSERT_TRUE(c.mimi.decoder_transformer);
  EXPECT_EQ(c.mimi.decoder_transformer->output_dimensions, (std::vector<std::uint64_t>{128}));
  // decoder_transformer has no max_period in kDocument, so it takes the same default as the plain
  // transformer.
  EXPECT_EQ(c.mimi.decoder_transformer->max_period, 10000.0);
  EXPECT_FALSE(c.mimi.weights_path);
  EXPECT_EQ(c.weights_path, "hf://owner/corvel-tts/model.safetensors@aaaa");
  // None of these flags appear in kDocument; the expected values are their defaults.
  EXPECT_FALSE(c.pad_with_spaces_for_short_inputs);
  EXPECT_FALSE(c.remove_semicolons);
  EXPECT_TRUE(c.append_terminal_punctuation);
  EXPECT_TRUE(c.capitalize_first_letter);
  EXPECT_FALSE(c.model_recommended_frames_after_eos);
  EXPECT_EQ(c.default_temperature, 0.5f);
  EXPECT_EQ(c.default_eos_threshold, -1.0f);
  // Ascending byte order: U+2013, U+2014, U+2018, U+2019.
  const std::map<std::string, std::string> replace{
      {"\u2013", ","}, {"\u2014", ","}, {"\u2018", "'"}, {"\u2019", "'"}};
  // replace_characters is a std::map, so it holds its keys in ascending byte order whatever their
  // order in the document.
  EXPECT_EQ(c.replace_characters, replace);
}

TEST(ConfigFromYaml, AbsentKeysTakeTheirDefaults) {
  // Removes the flow type, both defaults, attn_dim and z_dim, so each can be checked against the
  // default it takes.
  std::string text = with("    type: drifting\n", "");
  for (std::string_view line : {"default_temperature: 0.5\n", "default_eos_threshold: -1.0\n",
                                "    attn_dim: null\n", "  z_dim: 64\n"}) {
    text.erase(text.find(line), line.size());
  }
  // replace_characters is the last section, so erasing from its key to the end of the text drops
  // the whole section.
  text.erase(text.find("replace_characters:"));
  auto r = Config::from_yaml(text);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->flow_lm.flow.type, FlowType::lsd);
  EXPECT_FALSE(r->flow_lm.z_dim);
  EXPECT_EQ(r->default_temperature, 0.3f);
  EXPECT_EQ(r->default_eos_threshold, -4.0f);
  EXPECT_TRUE(r->replace_characters.empty());
}

// --- scalars -----------------------------------------------------------------

// The outcome of reading a scalar text: a value or the failure's message.
template <typename T>
using Outcome = std::variant<T, std::string>;

template <typename T>
Outcome<T> outcome(std::string_view text) {
  auto r = read_text<T>(text);
  // The variant is built by index because for T = std::string both alternatives have the same
  // type, and building it by type would be ambiguous.
  if (!r) return Outcome<T>(std::in_place_index<1>, r.error().to_string());
  return Outcome<T>(std::in_place_index<0>, *r);
}

TEST(ScalarKinds, UnsignedIntegers) {
  struct Case {
    std::string_view text;
    Outcome<std::uint64_t> want;
  };
  // Hex, octal and binary prefixes and a leading + are accepted: 0x200 is 2×256 = 512, 0o17 is 15
  // and 0b101 is 5. Uppercase 0X, a leading zero, ++ and quoted text are read as strings and
  // refused. One past the largest uint64 is reported as a u128. A negative hex number is reported
  // in decimal, -0x10 as -16, and 1e3 is reported as the float 1000.0.
  const Case cases[] = {
      {"0x200", 512u},
      {"0o17", 15u},
      {"0b101", 5u},
      {"+5", 5u},
      {"0", 0u},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616",
       "invalid type: integer `18446744073709551616` as u128, expected usize"},
      {"-1", "invalid type: integer `-1`, expected usize"},
      {"-0x10", "invalid type: integer `-16`, expected usize"},
      {"1.5", "invalid type: floating point `1.5`, expected usize"},
      {"1e3", "invalid type: floating point `1000.0`, expected usize"},
      {"'512'", "invalid type: string \"512\", expected usize"},
      {"++5", "invalid type: string \"++5\", expected usize"},
      {"0123", "invalid type: string \"0123\", expected usize"},
      {"0X10", "invalid type: string \"0X10\", expected usize"},
      {"abc", "invalid type: string \"abc\", expected usize"},
      {"true", "invalid type: boolean `true`, expected usize"},
      {"~", "invalid type: unit value, expected usize"},
      {"", "invalid type: unit value, expected usize"},
      {"[1]", "invalid type: sequence, expected usize"},
      {"{a: 1}", "invalid type: map, expected usize"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome<std::uint64_t>(c.text), c.want) << c.text;
}

TEST(ScalarKinds, Floats) {
  struct Case {
    std::string_view text;
    Outcome<float> want;
  };
  constexpr float inf = std::numeric_limits<float>::infinity();
  // Decimal integers are accepted as floats, but a hex integer is not. A value past the float
  // range rounds to infinity, while 1e400, past even the double range, is not a number at all and
  // reads as a string. The word inf without a leading dot is text.
  const Case cases[] = {
      {"1.5", 1.5f},
      {"1", 1.0f},
      {"+.5", 0.5f},
      {"-2.", -2.0f},
      {"1E-3", 0.001f},
      {"-.inf", -inf},
      {".Inf", inf},
      {"1e39", inf},  // beyond the float range: the nearest is infinity
      {"-1e39", -inf},
      {"3.4028235e38", std::numeric_limits<float>::max()},
      {"1e-400", 0.0f},
      {"1e400", "invalid type: string \"1e400\", expected f32"},
      {"0x10", "invalid type: integer `16`, expected f32"},
      {"'1.5'", "invalid type: string \"1.5\", expected f32"},
      {".", "invalid type: string \".\", expected f32"},
      {"1e", "invalid type: string \"1e\", expected f32"},
      {"inf", "invalid type: string \"inf\", expected f32"},
      {"", "invalid type: unit value, expected f32"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome<float>(c.text), c.want) << c.text;

  // NaN is compared with isnan because NaN never equals itself, so it cannot sit in the table.
  auto nan = read_text<float>(".NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
  EXPECT_EQ(outcome<double>("10000"), (Outcome<double>{10000.0}));
  EXPECT_EQ(outcome<double>("1e300"), (Outcome<double>{1e300}));
}

TEST(ScalarKinds, FlagsTextsAndOptionals) {
  // Only true and false are booleans, in any of the spellings tested; yes and a quoted true are
  // strings.
  EXPECT_EQ(outcome<bool>("True"), (Outcome<bool>{true}));
  EXPECT_EQ(outcome<bool>("FALSE"), (Outcome<bool>{false}));
  EXPECT_EQ(outcome<bool>("yes"), (Outcome<bool>{"invalid type: string \"yes\", expected a boolean"}));
  EXPECT_EQ(outcome<bool>("'true'"),
            (Outcome<bool>{"invalid type: string \"true\", expected a boolean"}));
  EXPECT_EQ(outcome<bool>(""), (Outcome<bool>{"invalid type: unit value, expected a boolean"}));

  using Text = Outcome<std::string>;
  // Read as text, ~ and empty text stay literal ("~" and ""), not null. Double-quoted escapes are
  // decoded: \t becomes a tab.
  EXPECT_EQ(outcome<std::string>("~"), (Text{std::in_place_index<0>, "~"}));
  EXPECT_EQ(outcome<std::string>(""), (Text{std::in_place_index<0>, ""}));
  EXPECT_EQ(outcome<std::string>("5"), (Text{std::in_place_index<0>, "5"}));
  EXPECT_EQ(outcome<std::string>("\"a\\tb\""), (Text{std::in_place_index<0>, "a\tb"}));
  EXPECT_EQ(outcome<std::string>("[1]"),
            (Text{std::in_place_index<1>, "invalid type: sequence, expected a string"}));

  using Opt = Outcome<std::optional<std::uint64_t>>;
  // Every null spelling gives an empty optional. The quoted '~' below is a string, so it is
  // refused as a usize rather than read as null.
  for (std::string_view null : {"~", "", "null", "Null", "NULL"}) {
    EXPECT_EQ(outcome<std::optional<std::uint64_t>>(null), Opt{std::nullopt}) << null;
  }
  EXPECT_EQ(outcome<std::optional<std::uint64_t>>("7"), Opt{std::optional<std::uint64_t>{7}});
  EXPECT_EQ(outcome<std::optional<std::uint64_t>>("'~'"),
            Opt{"invalid type: string \"~\", expected usize"});
}

TEST(ScalarKinds, ListsAndTextMaps) {
  using List = Outcome<std::vector<std::uint64_t>>;
  EXPECT_EQ(outcome<std::vector<std::uint64_t>>("[6, 5, 4]"), (List{std::vector<std::uint64_t>{6, 5, 4}}));
  // Empty text reads as an empty list. The error for a bad element names that element, -5, not the
  // whole list.
  EXPECT_EQ(outcome<std::vector<std::uint64_t>>(""), (List{std::vector<std::uint64_t>{}}));
  EXPECT_EQ(outcome<std::vector<std::uint64_t>>("6"),
            (List{"invalid type: integer `6`, expected a sequence"}));
  EXPECT_EQ(outcome<std::vector<std::uint64_t>>("[6, -5, 4]"),
            (List{"invalid type: integer `-5`, expected usize"}));

  using Map = std::map<std::string, std::string>;
  using MapOutcome = Outcome<Map>;
  EXPECT_EQ(outcome<Map>(""), MapOutcome{Map{}});
  // Duplicate keys in a text map are allowed and the later value wins, so b ends up as "2". A ~
  // value is kept as the text "~".
  EXPECT_EQ(outcome<Map>("{b: ~, a: 1, b: 2}"), (MapOutcome{Map{{"a", "1"}, {"b", "2"}}}));
  EXPECT_EQ(outcome<Map>("{a: ~}"), (MapOutcome{Map{{"a", "~"}}}));
  EXPECT_EQ(outcome<Map>("~"), MapOutcome{"invalid type: unit value, expected a map"});
  EXPECT_EQ(outcome<Map>("{a: [1]}"), MapOutcome{"invalid type: sequence, expected a string"});
}

TEST(ConfigFromYaml, ScalarsInPlace) {
  struct Case {
    std::string_view from, to, want;
  };
  // The same scalar rules apply in place inside a full document. An integer is accepted for the
  // f32 temperature, a key with nothing after it is a unit value, and a number is accepted for
  // pad_mode. In the replace_characters case, the ~ map is refused before the unknown key x after
  // it is reached.
  const Case cases[] = {
      {"dim: 192", "dim: 0x200", "ok"},
      {"  z_dim: 64", "  z_dim: ~", "ok"},
      {"default_temperature: 0.5", "default_temperature: 1", "ok"},
      {"default_temperature: 0.5", "default_temperature:", "invalid type: unit value, expected f32"},
      {"default_temperature: 0.5", "remove_semicolons:", "invalid type: unit value, expected a boolean"},
      {"default_temperature: 0.5", "remove_semicolons: True", "ok"},
      {"  \"\u2019\": \"'\"", "  \"\u2019\": ~", "ok"},
      {"replace_characters:", "replace_characters: ~\nx:",
       "invalid type: unit value, expected a map"},
      {"    dim: 192", "    dim: '192'", "invalid type: string \"192\", expected usize"},
      {"    ratios: [6, 5, 4]\n    kernel_size: 7", "    ratios: 6\n    kernel_size: 7",
       "invalid type: integer `6`, expected a sequence"},
      {"    pad_mode: constant\n    compress: 2\n  transformer", "    pad_mode: 5\n    compress: 2\n  transformer", "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(message_of(Config::from_yaml(with(c.from, c.to))), c.want) << c.to;

  // The ~ written as a replacement value is kept as the text "~", not as a missing entry.
  auto r = Config::from_yaml(with("  \"\u2019\": \"'\"", "  \"\u2019\": ~"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->replace_characters.at("\u2019"), "~");
  r = Config::from_yaml(with("default_temperature: 0.5", "default_temperature: 1"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->default_temperature, 1.0f);
}

// --- keys --------------------------------------------------------------------

template <typename R>
std::string record_message(std::string_view text) {
  auto r = read_text<R>(text);
  return r ? "ok" : r.error().to_string();
}

TEST(RecordKeys, UnknownDuplicateAndMissingKeys) {
  EXPECT_EQ(record_message<FlowConfig>("dim: 1\ndepth: 2\n"), "ok");
  // A missing field is reported only once all entries have been read, while an unknown field is
  // reported as soon as it is met.
  EXPECT_EQ(record_message<FlowConfig>("depth: 4\ntype: lsd\n"), "missing field `dim`");
  // The undeclared key is met while the entries are read, before the end.
  EXPECT_EQ(record_message<FlowConfig>("depth: 4\ntype: lsd\nx: 1\n"),
            "unknown field `x`, expected one of `dim`, `depth`, `type`");
  EXPECT_EQ(record_message<FlowConfig>("Dim: 1\n"),
            "unknown field `Dim`, expected one of `dim`, `depth`, `type`");
  // The second value is not read: "x" would be refused.
  EXPECT_EQ(record_message<FlowConfig>("dim: 1\ndim: x\n"), "duplicate field `dim`");
  EXPECT_EQ(record_message<FlowConfig>("{a: 1}: 2\n"),
            "invalid type: map, expected field identifier");
  // An alias used as a key reads as the anchored key, so *k repeats dim and counts as a duplicate.
  EXPECT_EQ(record_message<FlowConfig>("&k dim: 5\n*k : 6\n"), "duplicate field `dim`");
  // With only two fields the message lists them as "`a` or `b`" instead of "one of".
  EXPECT_EQ(record_message<QuantizerConfig>("output_dim: 1\n"),
            "unknown field `output_dim`, expected `dimension` or `output_dimension`");
}

TEST(RecordKeys, MissingKeysInDeclarationOrder) {
  // Only the first missing field in declaration order is reported. Here it is context; max_period
  // and dim_feedforward come after it and are not required, as kDocument shows.
  EXPECT_EQ(record_message<MimiTransformerConfig>("d_model: 1\ninput_dimension: 1\n"
                                                  "output_dimensions: [1]\nnum_heads: 1\n"
                                                  "num_layers: 1\nlayer_scale: 1\n"),
            "missing field `context`");
  EXPECT_EQ(record_message<MimiConfig>("sample_rate: 1\n"), "missing field `dtype`");
  EXPECT_EQ(record_message<SEANetConfig>(""), "missing field `dimension`");
  EXPECT_EQ(record_message<FlowLMTransformerConfig>(""), "missing field `hidden_scale`");
  EXPECT_EQ(record_message<LookupTable>(""), "missing field `dim`");
  EXPECT_EQ(record_message<MimiTransformerConfig>("{x: 1}"),
            "unknown field `x`, expected one of `d_model`, `input_dimension`, "
            "`output_dimensions`, `num_heads`, `num_layers`, `layer_scale`, `context`, "
            "`max_period`, `dim_feedforward`");
  // field_from_key gives the declaration index: dim 0, depth 1, type 2. For Config,
  // default_eos_threshold is the twelfth key listed in the Documents test, so its index is 11.
  EXPECT_EQ(FlowConfig::field_from_key("type").value(), 2u);
  EXPECT_EQ(Config::field_from_key("default_eos_threshold").value(), 11u);
  // Only the first 44 characters are compared, which keeps the expectation short while still
  // checking the form of the message.
  EXPECT_EQ(Config::field_from_key("Flow_lm").error().to_string().substr(0, 44),
            "unknown field `Flow_lm`, expected one of `fl");
}

// --- sections ----------------------------------------------------------------

TEST(FlowTypeReading, ScalarsAndTags) {
  struct Case {
    std::string_view type;
    std::string_view want;  // a variant name or the failure
  };
  const std::string list = "one of `lsd`, `flow_matching`, `drifting`, `pointwise`";
  // A variant may be plain or quoted, a tag with no value or with a null value, or a !!str string.
  // Names are case-sensitive, and a tag with any value other than null is refused. Mappings and
  // sequences are refused with the tag-form message.
  const Case cases[] = {
      {"drifting", "drifting"},
      {"'drifting'", "drifting"},
      {"!drifting", "drifting"},
      {"!drifting ~", "drifting"},
      {"!!str pointwise", "pointwise"},
      {"flow_matching", "flow_matching"},
      {"Drifting", "unknown variant `Drifting`, expected "},
      {"", "unknown variant ``, expected "},
      {"!Lsd", "unknown variant `Lsd`, expected "},
      {"!", "unknown variant `!`, expected "},
      {"!drifting x", "invalid value: string \"x\", expected null"},
      {"!drifting 'x'", "invalid value: string \"x\", expected null"},
      {"!drifting {}", "invalid type: map, expected unit"},
      {"{drifting: ~}", "invalid type: map, expected a YAML tag starting with '!'"},
      {"[drifting]", "invalid type: sequence, expected a YAML tag starting with '!'"},
  };
  for (const Case& c : cases) {
    auto r = read_text<FlowConfig>(fmt::format("dim: 1\ndepth: 2\ntype: {}\n", c.type));
    const std::string got = r ? std::string(flow_type_name(r->type)) : r.error().to_string();
    std::string want(c.want);
    // Expectations that end in "expected " get the full variant list appended, which keeps the
    // table short.
    if (want.ends_with("expected ")) want += list;
    EXPECT_EQ(got, want) << c.type;
  }
  // With the type key left out, the flow type defaults to lsd.
  EXPECT_EQ(read_text<FlowConfig>("dim: 1\ndepth: 2\n")->type, FlowType::lsd);
  // The variant index follows the order of the variant list above: lsd 0, flow_matching 1,
  // drifting 2, pointwise 3.
  EXPECT_EQ(static_cast<int>(flow_type_variant_from_name("pointwise").value()), 3);
}

TEST(ConfigFromYaml, SectionForms) {
  const std::string flow = "  flow:\n    dim: 192\n    depth: 4\n    type: drifting\n";
  struct Case {
    std::string_view from;
    std::string to, want;
  };
  // A required section with nothing after its colon is read as an empty mapping and reports its
  // first missing field, while ~ and null are refused as unit values. A tag on the mapping is
  // ignored.
  const Case cases[] = {
      {flow, "  flow:\n", "missing field `dim`"},
      {flow, "  flow: ~\n", "invalid type: unit value, expected struct FlowConfig"},
      {flow, "  flow: null\n", "invalid type: unit value, expected struct FlowConfig"},
      {flow, "  flow: abc\n", "invalid type: string \"abc\", expected struct FlowConfig"},
      {flow, "  flow: !x {dim: 192, depth: 4, type: drifting}\n", "ok"},
      {flow, "  flow: [1]\n", "invalid type: sequence, expected struct FlowConfig"},
      {"  dtype: float32\n  flow", "  dtype: float32\n  dtype: x\n  flow", "duplicate field `dtype`"},
      {"  decoder_seanet:\n    dimension: 128", "  decoder_seanet: ~\n  x_seanet:\n    dimension: 128",
       "unknown field `x_seanet`, expected one of `dtype`, `sample_rate`, `channels`, "
       "`frame_rate`, `seanet`, `transformer`, `quantizer`, `weights_path`, `inner_dim`, "
       "`outer_dim`, `decoder_seanet`, `decoder_transformer`"},
  };
  for (const Case& c : cases) EXPECT_EQ(message_of(Config::from_yaml(with(c.from, c.to))), c.want) << c.to;

  // flow_lm with nothing after its colon, ~ or null.
  const std::string_view flow_lm_head = "flow_lm:\n  dtype: float32\n";
  std::string text(kDocument);
  // Cuts flow_lm and its whole body, up to mimi:, so each empty form of flow_lm can be put in
  // front of the rest.
  text.erase(text.find(flow_lm_head), text.find("mimi:") - text.find(flow_lm_head));
  EXPECT_EQ(message_of(Config::from_yaml("flow_lm:\n" + text)), "missing field `dtype`");
  EXPECT_EQ(message_of(Config::from_yaml("flow_lm: ~\n" + text)),
            "invalid type: unit value, expected struct FlowLMConfig");
  EXPECT_EQ(message_of(Config::from_yaml("flow_lm: null\n" + text)),
            "invalid type: unit value, expected struct FlowLMConfig");
}

TEST(ConfigFromYaml, OptionalSectionsAndAliases) {
  // An empty, ~ or null decoder_seanet is not given; the whole section goes.
  const std::string_view decoder = "  decoder_seanet:\n    dimension: 128\n";
  std::string text(kDocument);
  const auto begin = text.find(decoder);
  const auto end = text.find("  decoder_transformer:");
  // Unlike a required section, an optional decoder_seanet that is empty, ~ or null counts as
  // absent and reads without error.
  for (std::string_view value : {"", " ~", " null"}) {
    std::string t = text;
    t.replace(begin, end - begin, fmt::format("  decoder_seanet:{}\n", value));
    auto r = Config::from_yaml(t);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_FALSE(r->mimi.decoder_seanet);
  }
  std::string t = text;
  t.replace(begin, end - begin, "  decoder_seanet:\n");
  // A required section of ~ is refused, before the undeclared key after it.
  t.replace(t.find("  seanet:\n"), 10, "  seanet: ~\n  x:\n");
  EXPECT_EQ(message_of(Config::from_yaml(t)),
            "invalid type: unit value, expected struct SEANetConfig");

  // A section written as an alias reads as the anchored mapping.
  t = with("  transformer:\n    d_model: 512", "  transformer: &codec\n    d_model: 512");
  const auto dt = t.find("  decoder_transformer:");
  // The whole decoder_transformer body is replaced by an alias, so the decoder section must equal
  // the plain one, down to its context of 250.
  t.replace(dt, t.find("weights_path:") - dt, "  decoder_transformer: *codec\n");
  auto r = Config::from_yaml(t);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_TRUE(r->mimi.decoder_transformer);
  EXPECT_EQ(*r->mimi.decoder_transformer, r->mimi.transformer);
  EXPECT_EQ(r->mimi.decoder_transformer->context, 250u);

  // Scalars and keys as aliases.
  r = Config::from_yaml(with("    ratios: [6, 5, 4]\n    kernel_size: 7",
                             "    ratios: [&six 6, 5, 4]\n    kernel_size: *six"));
  ASSERT_TRUE(r) << r.error().to_string();
  // kernel_size reads the anchored 6 from inside the ratios list.
  EXPECT_EQ(r->mimi.seanet.kernel_size, 6u);
}

// --- documents -------------------------------------------------------------

TEST(ConfigFromYaml, Documents) {
  // Empty text, text with only a comment, and a bare document start all read as an empty mapping,
  // so the first required key is reported missing.
  EXPECT_EQ(message_of(Config::from_yaml("")), "missing field `flow_lm`");
  EXPECT_EQ(message_of(Config::from_yaml("# only a comment\n\n")), "missing field `flow_lm`");
  EXPECT_EQ(message_of(Config::from_yaml("---\n")), "missing field `flow_lm`");
  EXPECT_EQ(message_of(Config::from_yaml(std::string(kDocument) + "---\nflow_lm: 1\n")),
            "deserializing from YAML containing more than one document is not supported");
  // A document end followed by a new document start counts as a second document, even though that
  // document is empty.
  EXPECT_EQ(message_of(Config::from_yaml(std::string(kDocument) + "...\n---\n")),
            "deserializing from YAML containing more than one document is not supported");
  // An explicit start and end around the single document are accepted.
  EXPECT_EQ(message_of(Config::from_yaml("---\n" + std::string(kDocument) + "...\n")), "ok");
  // The second document is looked at only once the first was read.
  EXPECT_EQ(message_of(Config::from_yaml("flow_lm: ~\n---\nx: 1\n")),
            "invalid type: unit value, expected struct FlowLMConfig");
  // Text after the end of the first document that is no document is a syntax error.
  EXPECT_TRUE(message_of(Config::from_yaml(std::string(kDocument) + "...\n]\n"))
                  .starts_with("did not find expected <document start> at line "));
  // A failure of a record earlier in the text comes before a syntax error.
  EXPECT_EQ(message_of(Config::from_yaml("bogus: 1\nflow_lm: [1, 2\n")),
            "unknown field `bogus`, expected one of `flow_lm`, `mimi`, `weights_path`, "
            "`weights_path_without_voice_cloning`, `pad_with_spaces_for_short_inputs`, "
            "`remove_semicolons`, `append_terminal_punctuation`, `capitalize_first_letter`, "
            "`replace_characters`, `model_recommended_frames_after_eos`, `default_temperature`, "
            "`default_eos_threshold`");
}

TEST(ConfigFromYaml, SyntaxErrorsCarryTheirPosition) {
  const std::string text = with("    depth: 4\n", "    depth: 4: 5\n");
  yaml::Reader reader(text);
  // The syntax error is already known right after the reader is constructed, but from_yaml reports
  // it only when reading reaches it, as the unclosed case below shows.
  ASSERT_TRUE(reader.syntax_error());
  const yaml::SyntaxError& e = *reader.syntax_error();
  EXPECT_EQ(e.message, "mapping values are not allowed in this context");
  EXPECT_EQ(e.mark, (yaml::Mark{5, 12}));
  EXPECT_EQ(message_of(Config::from_yaml(text)), e.message + " at line 6 column 13");

  // The sequence is refused as a usize before the parser finds it unclosed.
  const std::string unclosed = with("    depth: 4\n", "    depth: [4\n");
  EXPECT_TRUE(yaml::Reader(unclosed).syntax_error());
  EXPECT_EQ(message_of(Config::from_yaml(unclosed)), "invalid type: sequence, expected usize");

  // Invalid UTF-8 is found by offset and placed on its line.
  const std::string bad = "flow_lm:\n  dtype: a\xff\n";
  yaml::Reader bad_reader(bad);
  ASSERT_TRUE(bad_reader.syntax_error());
  EXPECT_EQ(bad_reader.syntax_error()->mark, (yaml::Mark{1, 10}));
  EXPECT_TRUE(message_of(Config::from_yaml(bad)).ends_with(" at line 2 column 11"));
}

// --- limits ----------------------------------------------------------------

yaml::Limits replays(std::size_t n) {
  // Builds default Limits with only the replay budget changed; nesting below does the same for the
  // depth.
  yaml::Limits limits;
  limits.replays = n;
  return limits;
}

yaml::Limits nesting(std::size_t n) {
  yaml::Limits limits;
  limits.nesting = n;
  return limits;
}

TEST(ReaderLimits, RepetitionNestingAndAnchors) {
  using List = std::vector<std::uint64_t>;
  const std::string_view aliases = "[&a 1, *a, *a, *a]";
  // The list uses its anchor three times, so a budget of 3 passes and a budget of 2 fails.
  EXPECT_EQ(read_text<List>(aliases, replays(3)).value(), (List{1, 1, 1, 1}));
  EXPECT_EQ(read_text<List>(aliases, replays(2)).error().to_string(),
            "repetition limit exceeded");
  // Replays inside replays count too.
  using Map = std::map<std::string, std::string>;
  EXPECT_EQ(read_text<Map>("{a: &x 1, b: *x, c: *x}", replays(1)).error().to_string(),
            "repetition limit exceeded");

  // The message gives a one-based position: the * of *nope is the fifth character.
  EXPECT_EQ(read_text<List>("[1, *nope]").error().to_string(), "unknown anchor at line 1 column 5");
  // The alias sits inside the very node its anchor names, at column 8, and is refused instead of
  // recursing.
  EXPECT_EQ(read_text<List>("&a [1, *a]").error().to_string(),
            "alias to an anchor that is not finished at line 1 column 8");
  // A later definition of an anchor replaces the earlier one.
  EXPECT_EQ(read_text<List>("[&a 1, *a, &a 2, *a]").value(), (List{1, 1, 2, 2}));

  // The deepest path is Config, mimi, seanet, ratios: four levels.
  {
    yaml::Reader reader(kDocument, nesting(4));
    EXPECT_TRUE(Config::from_yaml(reader));
  }
  {
    yaml::Reader reader(kDocument, nesting(3));
    EXPECT_EQ(Config::from_yaml(reader).error().to_string(), "recursion limit exceeded");
  }
}

// Enters every collection, as a reader of arbitrarily nested values would.
Result<void> walk(yaml::Reader& r, const yaml::Event& e) {
  // Scalars and aliases return at once; only sequences and mappings are entered.
  if (e.kind != yaml::EventKind::SequenceStart && e.kind != yaml::EventKind::MappingStart) return {};
  // enter() is called before any child is read, so it fails as soon as the limit is passed; each
  // enter() is matched by the leave() after the loop.
  TRY(r.enter());
  const auto end = e.kind == yaml::EventKind::SequenceStart ? yaml::EventKind::SequenceEnd
                                                            : yaml::EventKind::MappingEnd;
  // end_of checks for the closing event of this collection. In a mapping, keys and values each
  // come as one item, so both are walked.
  while (!TRY(r.end_of(end))) {
    const yaml::Event* item = TRY(r.next_node());
    TRY(walk(r, *item));
  }
  r.leave();
  return {};
}

std::string walk_text(std::string_view text, yaml::Limits limits = {}) {
  yaml::Reader reader(text, limits);
  auto root = reader.next_node();
  if (!root) return root.error().to_string();
  // The walk checks no types, so only syntax errors and limit failures can end it.
  if (auto walked = walk(reader, **root); !walked) return walked.error().to_string();
  auto finished = reader.finish();
  return finished ? "ok" : finished.error().to_string();
}

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Parsing stops at the first collection beyond the nesting limit, so a deep
// document costs no more than its first levels; what a reader reports is
// unchanged: the first failure in document order.
TEST(ReaderLimits, ParsingStopsBeyondTheNestingLimit) {
  struct Case {
    const char* what;
    std::string text;
    yaml::Limits limits;
    std::string message;
  };
  // The default nesting limit is 128, so 129 levels fail. 100000 unclosed brackets report the
  // depth, not a syntax error, because parsing stops. The block case nests 200 mappings by
  // indentation. With a limit of 2, [[1], [[2]]] reaches depth 3 and fails. The @ at column 6 is
  // met before any deep level, so it is what gets reported.
  const Case cases[] = {
      {"128 levels", repeat("[", 128) + repeat("]", 128), {}, "ok"},
      {"129 levels", repeat("[", 129) + repeat("]", 129), {}, "recursion limit exceeded"},
      {"100000 unclosed [", repeat("[", 100000), {}, "recursion limit exceeded"},
      {"100000 unclosed {a:", repeat("{a: ", 100000), {}, "recursion limit exceeded"},
      {"block mappings", repeat("a:\n", 1) + [] {
         std::string s;
         for (int i = 1; i < 200; ++i) s += std::string(i, ' ') + "a:\n";
         return s;
       }(), {}, "recursion limit exceeded"},
      {"a small limit", "[[1], [[2]]]", nesting(2), "recursion limit exceeded"},
      {"within a small limit", "[[1], [2]]", nesting(2), "ok"},
      {"a syntax error before the depth", "[[1, @x], " + repeat("[", 1000), {},
       "found character that cannot start any token at line 1 column 6"},
  };
  for (const Case& c : cases) EXPECT_EQ(walk_text(c.text, c.limits), c.message) << c.what;

  // Nothing past the stopping point was parsed: the missing closing brackets
  // are never reported.
  const std::string deep = repeat("[", 100000);
  yaml::Reader reader(deep);
  // The reader stopped at the nesting limit, so it never reached the end of the text where the
  // brackets go unclosed.
  EXPECT_FALSE(reader.syntax_error());
  // Readers that refuse a node earlier in the document report that, as before.
  EXPECT_EQ(message_of(Config::from_yaml(deep)), "invalid type: sequence, expected struct Config");
  using List = std::vector<std::uint64_t>;
  // Each read stops at its first bad element: "x" or the first nested sequence, both before the
  // deep levels.
  EXPECT_EQ(read_text<List>("[x, " + deep).error().to_string(),
            "invalid type: string \"x\", expected usize");
  EXPECT_EQ(read_text<List>("[1, " + deep).error().to_string(),
            "invalid type: sequence, expected usize");
}

}  // namespace
}  // namespace tavi_voice::config

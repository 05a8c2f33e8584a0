// Field tables and readers of the side sections: conditioners, fuser, voices,
// prefix sinks, the speaker codec and the model identity.
#include <utility>

#include "cortts/src/config/record_reader.h"
#include "cortts/src/config/tts_config.h"

namespace cortts {

using namespace record_reader;
using enum Presence;

namespace {

// ---- Conditioner settings, read from values set aside while finding the tag.

constexpr Field<LutConditionerConfig> kLutFields[] = {
    field<&LutConditionerConfig::n_bins, read_usize>("n_bins", required),
    field<&LutConditionerConfig::dim, read_usize>("dim", required),
    field<&LutConditionerConfig::tokenizer, read_string>("tokenizer", required),
    field<&LutConditionerConfig::possible_values, read_optional<read_list<read_string>>>(
        "possible_values", defaulted),
};
// Set-aside origin: these records are read from the values read_conditioner collects, so an
// over-long array reports "{n} elements in sequence".
constexpr RecordSpec<LutConditionerConfig> kLut{"struct LutConditionerConfig", kLutFields,
                                                ArrayOrigin::set_aside};

// max_period is defaulted: when it is missing from an object, or past an array's end, it keeps the
// default-constructed record's value. scale_factor and dim must be given.
constexpr Field<ContinuousConditionerConfig> kContinuousFields[] = {
    field<&ContinuousConditionerConfig::scale_factor, read_f32>("scale_factor", required),
    field<&ContinuousConditionerConfig::dim, read_usize>("dim", required),
    field<&ContinuousConditionerConfig::max_period, read_f32>("max_period", defaulted),
};
constexpr RecordSpec<ContinuousConditionerConfig> kContinuous{
    "struct ContinuousConditionerConfig", kContinuousFields, ArrayOrigin::set_aside};

// Variant records put the name first, then the variant's settings under a key equal to the tag,
// read by that config's from_buffered.
constexpr Field<ConditionerConfig::Lut> kLutVariantFields[] = {
    field<&ConditionerConfig::Lut::name, read_string>("name", required),
    field<&ConditionerConfig::Lut::lut, LutConditionerConfig::from_buffered>("lut", required),
};
constexpr RecordSpec<ConditionerConfig::Lut> kLutVariant{
    "struct variant ConditionerConfig::Lut", kLutVariantFields, ArrayOrigin::set_aside};

constexpr Field<ConditionerConfig::Continuous> kContinuousVariantFields[] = {
    field<&ConditionerConfig::Continuous::name, read_string>("name", required),
    field<&ConditionerConfig::Continuous::continuous, ContinuousConditionerConfig::from_buffered>(
        "continuous", required),
};
constexpr RecordSpec<ConditionerConfig::Continuous> kContinuousVariant{
    "struct variant ConditionerConfig::Continuous", kContinuousVariantFields,
    ArrayOrigin::set_aside};

// The order matches the checks in tag_from_name (index 0 is Lut, 1 is Continuous), and
// unknown_variant lists these names in this order.
constexpr std::string_view kConditionerTags[] = {"lut", "continuous"};

// ---- Records read straight from the value tree.

constexpr Field<FuserConfig> kFuserFields[] = {
    field<&FuserConfig::sum, read_list<read_string>>("sum", defaulted),
};
// Tree origin: an over-long array reports "fewer elements in array". sum is defaulted, so {} reads
// as a fuser with the default sum.
constexpr RecordSpec<FuserConfig> kFuser{"struct FuserConfig", kFuserFields, ArrayOrigin::tree};

// Both fields are required; the nested codec settings are read by MimiConfig::from_json.
constexpr Field<SpeakerMimiConfig> kSpeakerMimiFields[] = {
    field<&SpeakerMimiConfig::prefix, read_string>("prefix", required),
    field<&SpeakerMimiConfig::mimi, MimiConfig::from_json>("mimi", required),
};
constexpr RecordSpec<SpeakerMimiConfig> kSpeakerMimi{"struct SpeakerMimiConfig",
                                                     kSpeakerMimiFields, ArrayOrigin::tree};

// conditions is defaulted, but in array form the positions are name, conditions, prefix. A voice
// given as an array must therefore include conditions to reach the required prefix at index 2, or
// it fails with invalid_length.
constexpr Field<VoiceConfig> kVoiceFields[] = {
    field<&VoiceConfig::name, read_string>("name", required),
    field<&VoiceConfig::conditions, VoiceConfig::read_conditions>("conditions", defaulted),
    field<&VoiceConfig::prefix, read_string>("prefix", required),
};
constexpr RecordSpec<VoiceConfig> kVoice{"struct VoiceConfig", kVoiceFields, ArrayOrigin::tree};

// Every field here is defaulted, so both {} and [] read successfully.
constexpr Field<PrefixSinkConfig> kPrefixSinkFields[] = {
    field<&PrefixSinkConfig::dropped_token, read_bool>("dropped_token", defaulted),
};
constexpr RecordSpec<PrefixSinkConfig> kPrefixSink{"struct PrefixSinkConfig", kPrefixSinkFields,
                                                   ArrayOrigin::tree};

constexpr Field<ModelId> kModelIdFields[] = {
    field<&ModelId::sig, read_string>("sig", required),
    field<&ModelId::epoch, read_usize>("epoch", required),
};
constexpr RecordSpec<ModelId> kModelId{"struct ModelId", kModelIdFields, ArrayOrigin::tree};

// Linear search for an exact, case-sensitive key match; returns the declaration position, or none
// for an undeclared key.
template <typename R>
std::optional<std::size_t> field_index(const RecordSpec<R>& spec, std::string_view key) {
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    if (spec.fields[i].key == key) return i;
  }
  return std::nullopt;
}

// Null means the section is absent and gives an empty optional; any other value must read as a
// full record.
template <typename R>
Result<std::optional<R>> read_nullable(const RecordSpec<R>& spec, const Json& value) {
  if (value.is_null()) return std::optional<R>{};
  auto record = read_record(spec, value);
  if (!record) return std::unexpected(std::move(record).error());
  return std::optional<R>{std::move(*record)};
}

// Single-argument adaptor so that read_list can take the voice reader as its template argument.
Result<VoiceConfig> read_voice(const Json& value) { return read_record(kVoice, value); }

// Single-argument adaptor so that read_map can read each sink by its key.
Result<PrefixSinkConfig> read_prefix_sink(const Json& value) {
  return read_record(kPrefixSink, value);
}

// One conditioner entry, in two passes: find the tag and set every other value
// aside, then read the tagged variant's fields from what was set aside.
Result<ConditionerConfig> read_conditioner(const Json& entry) {
  std::optional<ConditionerConfig::Tag> tag;
  // rest keeps every value except the tag, in the entry's own form (object or array). read_record
  // can then take the variant's fields from it by key or by position.
  Json rest;
  if (entry.is_object()) {
    rest = Json::object();
    for (const auto& [key, value] : entry.items()) {
      if (key == "type") {
        // A non-string or unknown "type" stops the read at once, before later keys are visited.
        auto read = ConditionerConfig::tag_from_name(value);
        if (!read) return std::unexpected(std::move(read).error());
        tag = *read;
      } else {
        // {"type": "lut", "name": "n", "lut": {...}} leaves rest as {"lut": {...}, "name": "n"}.
        rest[key] = value;
      }
    }
    // A missing tag is reported only after every key has been visited.
    if (!tag) return std::unexpected(missing_field("type"));
  } else if (entry.is_array()) {
    // In array form element 0 is the tag: ["continuous", "speed", {...}] gives rest ["speed",
    // {...}].
    if (entry.empty()) return std::unexpected(missing_field("type"));
    auto read = ConditionerConfig::tag_from_name(entry[0]);
    if (!read) return std::unexpected(std::move(read).error());
    tag = *read;
    rest = Json::array();
    for (std::size_t i = 1; i < entry.size(); ++i) rest.push_back(entry[i]);
  } else {
    return std::unexpected(invalid_type(entry, "internally tagged enum ConditionerConfig"));
  }

  // There are only two tags, so anything not Lut is read as Continuous.
  if (*tag == ConditionerConfig::Tag::Lut) {
    auto lut = read_record(kLutVariant, rest);
    if (!lut) return std::unexpected(std::move(lut).error());
    return ConditionerConfig{std::move(*lut)};
  }
  auto continuous = read_record(kContinuousVariant, rest);
  if (!continuous) return std::unexpected(std::move(continuous).error());
  return ConditionerConfig{std::move(*continuous)};
}

}  // namespace

// Reads the settings from a value set aside by read_conditioner, with the set-aside length
// message.
Result<LutConditionerConfig> LutConditionerConfig::from_buffered(const Json& value) {
  return read_record(kLut, value);
}

std::optional<std::size_t> LutConditionerConfig::field_from_name(std::string_view key) {
  return field_index(kLut, key);
}

// Views the bytes as characters without copying; the lookup is then the same as field_from_name.
std::optional<std::size_t> LutConditionerConfig::field_from_bytes(
    std::span<const std::uint8_t> key) {
  return field_index(kLut,
                     std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

Result<ContinuousConditionerConfig> ContinuousConditionerConfig::from_buffered(const Json& value) {
  return read_record(kContinuous, value);
}

std::optional<std::size_t> ContinuousConditionerConfig::field_from_name(std::string_view key) {
  return field_index(kContinuous, key);
}

// Both variants have a name member. The reference points into this config's stored variant, so it
// lives only as long as the config.
const std::string& ConditionerConfig::name() const {
  return std::visit([](const auto& v) -> const std::string& { return v.name; }, variant);
}

// A non-string tag is an invalid type expecting "variant identifier"; string tags are compared
// byte for byte against kConditionerTags.
Result<ConditionerConfig::Tag> ConditionerConfig::tag_from_name(const Json& tag) {
  if (!tag.is_string()) return std::unexpected(invalid_type(tag, "variant identifier"));
  const std::string& name = tag.get_ref<const std::string&>();
  if (name == kConditionerTags[0]) return Tag::Lut;
  if (name == kConditionerTags[1]) return Tag::Continuous;
  return std::unexpected(unknown_variant(name, kConditionerTags));
}

// The value must be an array; the first failing entry's error is returned.
Result<std::vector<ConditionerConfig>> ConditionerConfig::from_json(const Json& value) {
  return read_list<read_conditioner>(value);
}

Result<std::optional<FuserConfig>> FuserConfig::from_json(const Json& value) {
  return read_nullable(kFuser, value);
}

Result<std::optional<SpeakerMimiConfig>> SpeakerMimiConfig::from_json(const Json& value) {
  return read_nullable(kSpeakerMimi, value);
}

Result<std::vector<VoiceConfig>> VoiceConfig::from_json(const Json& value) {
  return read_list<read_voice>(value);
}

// Every condition value must be a string; the keys become the map's keys.
Result<std::map<std::string, std::string>> VoiceConfig::read_conditions(const Json& value) {
  return read_map<read_string>(value);
}

Result<std::map<std::string, PrefixSinkConfig>> PrefixSinkConfig::from_json(const Json& value) {
  return read_map<read_prefix_sink>(value);
}

// Null or absent-by-null means no model identity; otherwise both sig and epoch are required.
Result<std::optional<ModelId>> ModelId::from_json(const Json& value) {
  return read_nullable(kModelId, value);
}

}  // namespace cortts

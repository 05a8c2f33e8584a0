// The sampling kind of the flow network, shared by the configuration document
// (the service's YAML reader) and the model configuration (the JSON reader).
//
// The order of the variants is part of the model: model loading treats the
// kinds after flow_matching as the ones with a single decode step, and the
// flow network indexes its table of time conditions by the value.
//
// Header-only, constant data; safe from any thread.
//
//   auto kind = cortts::flow_type_from_name("drifting");   // FlowType::drifting
//   cortts::flow_type_name(*kind) == "drifting";
//   cortts::FLOW_TYPE_NAMES.size() == 4;
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace cortts {

enum class FlowType : std::uint8_t { lsd = 0, flow_matching = 1, drifting = 2, pointwise = 3 };

// The variants' names, indexed by value.
inline constexpr std::array<std::string_view, 4> FLOW_TYPE_NAMES = {"lsd", "flow_matching",
                                                                    "drifting", "pointwise"};

constexpr std::string_view flow_type_name(FlowType type) {
  return FLOW_TYPE_NAMES[static_cast<std::size_t>(type)];
}

// The variant whose name equals `name` byte for byte (case included), or none.
constexpr std::optional<FlowType> flow_type_from_name(std::string_view name) {
  for (std::size_t i = 0; i < FLOW_TYPE_NAMES.size(); ++i) {
    if (FLOW_TYPE_NAMES[i] == name) return static_cast<FlowType>(i);
  }
  return std::nullopt;
}

}  // namespace cortts

// The messages of the flow network and the conditioners, one table.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cortts/src/conditioners/continuous_conditioner.h"
#include "cortts/src/conditioners/lut_conditioner.h"
#include "cortts/src/conditioners/sinusoidal.h"
#include "cortts/src/mlp/flow_net.h"
#include "tests/support/fake_weights.h"

namespace cortts {
namespace {

using tensor::Tensor;
using tensor::WeightSource;
using tensor::test::FakeWeights;

template <typename T>
std::string error_of(const tensor::Result<T>& r) {
  // Success becomes the fixed text (no error), so a case that unexpectedly passes still fails the
  // string comparison with a readable value.
  return r ? std::string("(no error)") : r.error().to_string();
}

// A flow net of the given type, asked with `given` time tensors.
std::string flow_net_message(FlowType type, std::size_t given) {
  // This is a minimal config. Only flow_type changes between cases, and the number of zero time
  // tensors passed decides the message.
  FlowLMConfig config;
  config.d_model = 6;
  config.flow_dim = 8;
  config.flow_depth = 1;
  config.ldim = 4;
  config.flow_type = type;
  const FlowNet net =
      FlowNet::load(WeightSource(std::make_shared<FakeWeights>(1)), config).value();
  const std::vector<Tensor> times(given, Tensor::zeros({1, 1}).value());
  return error_of(net.forward(Tensor::zeros({1, 6}).value(), times, Tensor::zeros({1, 4}).value()));
}

std::string lut_message(std::size_t n_bins, std::vector<std::uint32_t> ids) {
  // Both tensors are withheld so the conditioner loads without padding or an output projection,
  // and the lookup itself is what fails. The table shows the embedding has n_bins + 1 entries:
  // 4001 for 4000 and 3 for 2.
  auto weights = std::make_shared<FakeWeights>(1);
  weights->omit("learnt_padding");
  weights->omit("output_proj.weight");
  const auto lut =
      LutConditioner::load(WeightSource(weights), n_bins, nullptr, 4, std::nullopt, 4).value();
  return error_of(lut.forward(ids));
}

std::string continuous_message(std::size_t dim, std::size_t d_model) {
  // Without output_proj, a conditioner of dim 16 has no way to reach d_model 1024, so load itself
  // returns the error.
  auto weights = std::make_shared<FakeWeights>(1);
  weights->omit("learnt_padding");
  weights->omit("output_proj.weight");
  return error_of(ContinuousConditioner::load(WeightSource(weights), {1.0f, dim, 10000.0f}, d_model));
}

std::string continuous_forward_message(std::size_t dim) {
  // Only learnt_padding is withheld, so output_proj is present and load is expected to succeed. An
  // odd or too small dim is then reported when forward is called.
  auto weights = std::make_shared<FakeWeights>(1);
  weights->omit("learnt_padding");
  const auto c = ContinuousConditioner::load(WeightSource(weights), {1.0f, dim, 10000.0f}, 8).value();
  return error_of(c.forward(1.0f));
}

// One row of the table: a label for failure output, a deferred call that produces the error text,
// and the exact text expected.
struct MessageCase {
  const char* what;
  std::function<std::string()> run;
  const char* message;
};

TEST(Messages, Table) {
  // The time-condition counts are 2 for lsd, 1 for flow_matching and 0 for drifting and pointwise.
  // The largest uint32 id checks the bound without wrapping, and dims 0, 2, 3 and 5 cover both too
  // small and odd.
  const std::vector<MessageCase> cases = {
      {"lsd given one time", [] { return flow_net_message(FlowType::lsd, 1); },
       "the flow net takes 2 time conditions, got 1"},
      {"lsd given none", [] { return flow_net_message(FlowType::lsd, 0); },
       "the flow net takes 2 time conditions, got 0"},
      {"flow_matching given two", [] { return flow_net_message(FlowType::flow_matching, 2); },
       "the flow net takes 1 time conditions, got 2"},
      {"drifting given one", [] { return flow_net_message(FlowType::drifting, 1); },
       "the flow net takes 0 time conditions, got 1"},
      {"pointwise given one", [] { return flow_net_message(FlowType::pointwise, 1); },
       "the flow net takes 0 time conditions, got 1"},
      {"token id past the table", [] { return lut_message(4000, {5, 4001, 7}); },
       "token id 4001 is past this checkpoint's 4001-entry embedding table: the tokenizer.json "
       "does not belong to this checkpoint"},
      {"largest token id", [] { return lut_message(2, {4294967295u}); },
       "token id 4294967295 is past this checkpoint's 3-entry embedding table: the "
       "tokenizer.json does not belong to this checkpoint"},
      {"continuous without output_proj", [] { return continuous_message(16, 1024); },
       "conditioner of dim 16 has no output_proj to 1024"},
      {"sinusoidal dim 0", [] { return error_of(sinusoidal_embedding(1.0f, 0, 10000.0f)); },
       "a sinusoidal embedding needs an even dim of at least 4, got 0"},
      {"sinusoidal dim 2", [] { return error_of(sinusoidal_embedding(1.0f, 2, 10000.0f)); },
       "a sinusoidal embedding needs an even dim of at least 4, got 2"},
      {"sinusoidal dim 3", [] { return error_of(sinusoidal_embedding(1.0f, 3, 10000.0f)); },
       "a sinusoidal embedding needs an even dim of at least 4, got 3"},
      {"sinusoidal dim 5", [] { return error_of(sinusoidal_embedding(1.0f, 5, 10000.0f)); },
       "a sinusoidal embedding needs an even dim of at least 4, got 5"},
      {"continuous forward of dim 3", [] { return continuous_forward_message(3); },
       "a sinusoidal embedding needs an even dim of at least 4, got 3"},
  };
  // Each case runs on its own, and the label names the failing row.
  for (const MessageCase& c : cases) EXPECT_EQ(c.run(), c.message) << c.what;
}

}  // namespace
}  // namespace cortts

// The network's view of the tokenizer: forwarded results, and errors flattened
// into one message without causes.
#include <gtest/gtest.h>

#include "src/tokenizer/conditioner_adapter.h"
#include "src/tokenizer/load_tokenizer.h"
#include "tests/support/spm_fixture.h"

namespace tavi_voice::tokenizer {
namespace {

// Throws rather than using ASSERT because it returns a value. gtest reports an exception that
// escapes a test as a failure of that test.
std::shared_ptr<const TextTokenizer> char_tokenizer() {
  auto tok = load_sentencepiece_tokenizer(test::char_spm_model(), test::kShippedPieces);
  if (!tok) throw std::runtime_error(tok.error().to_string());
  return std::make_shared<const TextTokenizer>(std::move(*tok));
}

TEST(ConditionerAdapter, ForwardsBothOperations) {
  auto tok = char_tokenizer();
  auto cond = conditioner_tokenizer(tok);
  auto ids = cond->encode("Hello.");
  ASSERT_TRUE(ids) << ids.error().to_string();
  EXPECT_EQ(*ids, *tok->encode("Hello."));
  auto text = cond->decode(*ids);
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(*text, "Hello.");
}

// The weak_ptr outlives tok after the move only through cond. So the adapter holds a shared
// reference to the tokenizer, and releasing cond is what frees it.
TEST(ConditionerAdapter, KeepsTheTokenizerAlive) {
  auto tok = char_tokenizer();
  std::weak_ptr<const TextTokenizer> weak = tok;
  auto cond = conditioner_tokenizer(std::move(tok));
  EXPECT_FALSE(weak.expired());
  cond.reset();
  EXPECT_TRUE(weak.expired());
}

// to_tensor_error joins the context messages, outermost first, with ": " in front of the root
// message. The result always has a chain of one entry.
TEST(ConditionerAdapter, ErrorsArriveAsOneMessageWithoutCauses) {
  struct Case {
    Error error;
    std::string text;
  };
  const Case cases[] = {
      {Error("message"), "message"},
      {Error("cause").context("message"), "message: cause"},
      {Error("root").context("middle").context("top"), "top: middle: root"},
  };
  for (const Case& c : cases) {
    const tensor::TensorError e = to_tensor_error(c.error);
    EXPECT_EQ(e.message(), c.text);
    EXPECT_EQ(e.chain().size(), 1u);
  }
}

// The tokenizer has 4000 pieces, so its ids run from 0 to 3999 and 4000 is the first id out of
// range. The decode error crosses the adapter as one message.
TEST(ConditionerAdapter, DecodeFailureCrossesAsItsMessage) {
  auto cond = conditioner_tokenizer(char_tokenizer());
  auto text = cond->decode(std::vector<std::uint32_t>{4000});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().chain(),
            std::vector<std::string>{"token id 4000 is not a piece of this 4000-piece tokenizer"});
}

}  // namespace
}  // namespace tavi_voice::tokenizer

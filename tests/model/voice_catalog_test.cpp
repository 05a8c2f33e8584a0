// The predefined voice catalogue: its form, its orders and its message.
#include <algorithm>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "src/model/voice_catalog.h"

namespace tavi_voice::model {
namespace {

// Any added, removed or renamed voice must update these exact counts. The length table sums to
// 1+9+5+7+1+1+2+1 = 27, matching the name count.
TEST(VoiceCatalogTest, TwentySevenDistinctNamesOfTheRequiredForm) {
  const std::vector<std::string> names = predefined_voice_names();
  ASSERT_EQ(names.size(), 27u);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 27u);

  // Maps each name length to how many names have it.
  std::map<std::size_t, int> by_length;
  int two_words = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    ++by_length[name.size()];
    EXPECT_TRUE(std::all_of(name.begin(), name.end(),
                            [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; }));
    const auto underscores = std::count(name.begin(), name.end(), '_');
    EXPECT_LE(underscores, 1);
    if (underscores == 1) {
      ++two_words;
      EXPECT_FALSE(name.starts_with('_') || name.ends_with('_'));
    }
  }
  // Four names have one inner underscore. The rest are single words of lower-case ASCII letters.
  EXPECT_EQ(two_words, 4);
  EXPECT_EQ(by_length, (std::map<std::size_t, int>{
                           {3, 1}, {4, 9}, {6, 5}, {7, 7}, {8, 1}, {9, 1}, {11, 2}, {14, 1}}));
  EXPECT_TRUE(is_predefined_voice(DEFAULT_VOICE_NAME));
}

TEST(VoiceCatalogTest, MembershipIsByteForByte) {
  for (std::string_view name : PREDEFINED_VOICES) EXPECT_TRUE(is_predefined_voice(name)) << name;
  // The ASCII offset upper-cases only a lower-case letter. That holds here because the default
  // voice is a catalogue name, which the form check above limits to lower-case letters and
  // underscores.
  std::string capital(DEFAULT_VOICE_NAME);
  capital[0] = char(capital[0] - 'a' + 'A');
  // A capitalised name, names padded with a space at either end, and the empty string are all
  // rejected. Membership is exact byte equality, with no trimming or case folding.
  for (const std::string& text :
       {capital, std::string(DEFAULT_VOICE_NAME) + " ", std::string(" ").append(DEFAULT_VOICE_NAME),
        std::string()}) {
    EXPECT_FALSE(is_predefined_voice(text)) << '"' << text << '"';
  }
}

// The expected list is in plain byte order. '_' is 0x5F, below every lower-case letter (0x61 to
// 0x7A), so names with an underscore sort before longer names that share their prefix.
TEST(VoiceCatalogTest, SortedOrderIsByteOrderWithUnderscoreBeforeLetters) {
  // "dora" is a prefix of "dorian" and goes first; "sam_calm" and "samuel"
  // first differ at '_' against 'u'.
  EXPECT_EQ(sorted_predefined_voice_names(),
            (std::vector<std::string>{
                "ada",      "amelie",  "beatriz",        "bram",    "celeste",     "cleo",
                "desmond",  "dora",    "dorian",         "eleanor", "ezra",        "felipe",
                "finn",     "grace_story", "gwendolyn",  "harriet", "hugo",        "iris",
                "juno",     "leandro", "matilda",        "narrator_elise", "nora", "oliver_deep",
                "sam_calm", "samuel",  "selene"}));
}

// The expected list is rebuilt in PREDEFINED_VOICES order, not sorted order. Each name is quoted
// and names are joined by a comma and a space.
TEST(VoiceCatalogTest, CatalogMessageListsTheNamesInCatalogueOrder) {
  const std::string message = format_voice_catalog();
  std::string list;
  for (std::string_view name : PREDEFINED_VOICES)
    list += (list.empty() ? "\"" : ", \"") + std::string(name) + "\"";
  EXPECT_EQ(message,
            "We could not download the weights for the model with voice cloning, but you're trying "
            "to use voice cloning. Without voice cloning, you can use our catalog of voices [" +
                list +
                "]. If you want access to the model with voice cloning, go to "
                "https://huggingface.co/corvel-tts/corvel-tts and accept the terms, then make sure "
                "you're logged in locally with `hf auth login`.");
}

// The asset path puts the language and the voice name into a hub path for the weights without
// cloning, pinned to a fixed revision after '@'.
TEST(VoiceCatalogTest, PredefinedVoicesLiveInTheRepositoryOfTheWeightsWithoutCloning) {
  EXPECT_EQ(predefined_voice_asset_path("english_18m_2026-10", "eleanor"),
            "hf://corvel-tts/corvel-tts-without-voice-cloning/languages/english_18m_2026-10/"
            "embeddings/eleanor.safetensors@8b2e4d6f0a1c3e5b7d9f2a4c6e8b0d1f3a5c7e92");
}

}  // namespace
}  // namespace tavi_voice::model

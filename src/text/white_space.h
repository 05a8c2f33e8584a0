// White space by the Unicode White_Space property: trimming, words and their
// count.
//
// White space is U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000. A word is a
// maximal run of characters that are not white space. Text preparation, text
// chunking and the synthesize handler all trim with this one definition.
// In UTF-8 texts an ill-formed byte counts as a character that is not white
// space.
//
// Pure functions; safe from any thread. The returned views point into the
// argument.
//
//   std::string_view t = trim_white_space("\u3000 hi there\n");  // "hi there"
//   auto words = split_words(t);                                  // {"hi", "there"}
//   std::size_t n = count_words(t);                               // 2
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace tavi_voice::text {

// `text` without white space at either end.
std::string_view trim_white_space(std::string_view text);
std::u32string_view trim_white_space(std::u32string_view text);

// The words of `text`, in order.
std::vector<std::string_view> split_words(std::string_view text);
std::vector<std::u32string_view> split_words(std::u32string_view text);

std::size_t count_words(std::string_view text);
std::size_t count_words(std::u32string_view text);

}  // namespace tavi_voice::text

/*
 * Finds words, the maximal runs of non-white-space characters, in UTF-8 and UTF-32 texts, and
 * builds trimming, splitting and counting on that one scan. Each overload instantiates a template
 * that passes a visitor the begin and end offsets of every word. Trimming keeps the span from the
 * first word's start to the last word's end.
 */
#include "src/text/white_space.h"

#include "common/utf8.h"

namespace tavi_voice::text {
namespace {

// Calls visit(begin, end) for each word of a UTF-8 text, as byte offsets.
template <typename Visit>
void for_each_word(std::string_view text, Visit&& visit) {
  std::size_t i = 0;
  std::size_t word_begin = 0;
  bool in_word = false;
  while (i < text.size()) {
    const std::size_t at = i;
    // utf8::next decodes one character and moves i past it; at keeps that character's first byte,
    // so word bounds are byte offsets.
    const bool space = utf8::is_white_space(*utf8::next(text, i));
    if (space && in_word) {
      visit(word_begin, at);
      in_word = false;
    } else if (!space && !in_word) {
      word_begin = at;
      in_word = true;
    }
  }
  // A word that runs to the end has no white space after it to close it.
  if (in_word) visit(word_begin, text.size());
}

template <typename Visit>
void for_each_word(std::u32string_view text, Visit&& visit) {
  std::size_t word_begin = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool space = utf8::is_white_space(text[i]);
    if (space && in_word) {
      visit(word_begin, i);
      in_word = false;
    } else if (!space && !in_word) {
      word_begin = i;
      in_word = true;
    }
  }
  if (in_word) visit(word_begin, text.size());
}

template <typename View>
View trim_view(View text) {
  std::size_t first = text.size();
  std::size_t last = 0;
  bool any = false;
  for_each_word(text, [&](std::size_t begin, std::size_t end) {
    if (!any) first = begin;
    any = true;
    last = end;
  });
  // A text with no word, empty or all white space, gives an empty view at its start, still
  // pointing into the argument.
  return any ? text.substr(first, last - first) : text.substr(0, 0);
}

template <typename View>
std::vector<View> split_view(View text) {
  std::vector<View> words;
  for_each_word(text, [&](std::size_t begin, std::size_t end) {
    words.push_back(text.substr(begin, end - begin));
  });
  return words;
}

template <typename View>
std::size_t count_view(View text) {
  std::size_t count = 0;
  for_each_word(text, [&](std::size_t, std::size_t) { ++count; });
  return count;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) { return trim_view(text); }
std::u32string_view trim_white_space(std::u32string_view text) { return trim_view(text); }

std::vector<std::string_view> split_words(std::string_view text) { return split_view(text); }
std::vector<std::u32string_view> split_words(std::u32string_view text) { return split_view(text); }

std::size_t count_words(std::string_view text) { return count_view(text); }
std::size_t count_words(std::u32string_view text) { return count_view(text); }

}  // namespace tavi_voice::text

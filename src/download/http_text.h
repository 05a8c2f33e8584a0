// Reading HTTP message heads: the text helpers the HTTP client and the test
// stand-in hub share, so that both sides split and match header fields alike.
//
// Pure functions on views: safe from any thread; a returned view borrows its
// argument.
//
//   trim_line(" max-age=60\r\n")             // "max-age=60"
//   iequals("Content-Length", "content-length")  // true
//   header_value(headers, "etag")            // the first ETag field's value
#pragma once

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavi_voice::download {

// Equal but for ASCII case, as field names compare.
inline bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Without the spaces and tabs before, nor the spaces, tabs and line end after.
inline std::string_view trim_line(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  auto after = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && after(s.back())) s.remove_suffix(1);
  return s;
}

// The value of the first field named `name` (case-insensitive), if any.
inline std::optional<std::string> header_value(
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

}  // namespace tavi_voice::download

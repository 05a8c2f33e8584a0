// Helpers shared by the tokenizer tests.
#pragma once

#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tavi_voice::test {

// Binary mode writes the contents byte for byte. The fatal assertion returns only from this
// helper, and the calling test keeps running.
inline void write_text_file(const std::string& path, std::string_view contents) {
  std::ofstream out(path, std::ios::binary);
  out << contents;
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

// Reads the whole file as bytes. A file that cannot be opened gives an empty string.
inline std::string read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace tavi_voice::test

/*
 * Escapes CR and LF one character at a time, so each escaped character makes the output one byte
 * longer than the input.
 */
#include "src/server/log_text.h"

namespace tavi_voice::server {

std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace tavi_voice::server

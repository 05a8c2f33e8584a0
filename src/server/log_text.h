// Client-supplied text on its way into a log line.
//
// A request's paths (and the failures that quote them) end up in the
// service's log, one record per line. A CR or LF inside them would start a
// line of the client's choosing, so they are written as the two characters
// "\r" and "\n" instead. Everything else is kept as it is.
//
// Pure; safe from any thread.
//
//   log::warn(kTarget, "voice failed to load: {}", one_line(error.to_string()));
//   one_line("a\r\nb") == "a\\r\\nb"
#pragma once

#include <string>
#include <string_view>

namespace tavi_voice::server {

std::string one_line(std::string_view text);

}  // namespace tavi_voice::server

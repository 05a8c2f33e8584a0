// The ready line: the one line the service writes on standard output, telling
// the host its port once it is listening and warmed up.
//
//   {"port":50123,"sampleRate":24000,"type":"ready"}\n
//
// Compact JSON through json::write (members in byte order of their keys),
// one line feed, flushed. Nothing else ever goes to standard output.
//
// Pure functions, except write_ready_line, which writes to the stream given;
// call it once, from the main thread.
//
//   TRY(write_ready_line(stdout, listener.port(), engine.sample_rate()));
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "common/error.h"
#include "common/json.h"

namespace tavi_voice::main {

// The value of the "type" member: the JSON string "ready".
json::Value ready_type_value();

// The ready line's text, its line feed included.
std::string ready_line(std::uint16_t port, std::uint64_t sample_rate);

// Writes the ready line to `out` and flushes it. A failed write or flush is
// the system's message.
Result<void> write_ready_line(std::FILE* out, std::uint16_t port, std::uint64_t sample_rate);

}  // namespace tavi_voice::main

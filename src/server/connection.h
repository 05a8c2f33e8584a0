// Where a freshly accepted connection goes: the first bytes decide. The
// 24-byte HTTP/2 connection preface means HTTP/2 with prior knowledge
// (H2Session); anything else is HTTP/1.1, and the bytes read so far go to its
// parser (Http1Session). One session per connection.
//
// The first bytes have one deadline in total (settings.first_bytes from
// accept), however slowly they come.
//
//   start_connection(std::move(socket), state, router, settings);  // returns at once
#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "src/server/app_state.h"
#include "src/server/connection_settings.h"
#include "src/server/router.h"

namespace tavi_voice::server {

enum class Protocol { Undecided, Http1, Http2 };

// Which protocol a connection that opened with `first_bytes` speaks;
// Undecided while they are a proper beginning of the HTTP/2 preface.
Protocol sniff_protocol(std::string_view first_bytes);

// Serves `socket` (on its own strand) until the client or an error ends it.
void start_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const ServerState> state,
                      std::shared_ptr<const Router> router, const ConnectionSettings& settings);

}  // namespace tavi_voice::server

// Where a freshly accepted connection goes: one session per connection.
//
//   start_connection(std::move(socket), state, router);  // returns at once
#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "src/server/app_state.h"
#include "src/server/router.h"

namespace tavi_voice::server {

// Serves `socket` (on its own strand) until the client or an error ends it.
void start_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const ServerState> state,
                      std::shared_ptr<const Router> router);

}  // namespace tavi_voice::server

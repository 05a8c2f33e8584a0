#include "src/server/connection.h"

#include "src/server/http1_session.h"

namespace tavi_voice::server {

void start_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const ServerState> state,
                      std::shared_ptr<const Router> router) {
  auto session = std::make_shared<Http1Session>(boost::beast::tcp_stream(std::move(socket)),
                                                boost::beast::flat_buffer(), std::move(state),
                                                std::move(router));
  session->start();
}

}  // namespace tavi_voice::server

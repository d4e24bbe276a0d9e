// Connections on a port without TLS.
#include "sessions.h"

namespace zemlor::server {

void servePlain(boost::asio::ip::tcp::socket socket, const boost::asio::ip::address& peer, Server::Shared& shared,
                SocketSeat seat) {
  std::make_shared<sessions::HttpSession<sessions::PlainStream>>(std::move(socket), peer, shared, std::move(seat))
      ->run();
}

}  // namespace zemlor::server

// Connections on a port with TLS.
#include "sessions.h"

namespace zemlor::server {

void serveTls(boost::asio::ip::tcp::socket socket, const boost::asio::ip::address& peer, Server::Shared& shared,
              SocketSeat seat, boost::asio::ssl::context& tls) {
  std::make_shared<sessions::HttpSession<sessions::TlsStream>>(std::move(socket), peer, shared, std::move(seat), tls)
      ->run();
}

}  // namespace zemlor::server

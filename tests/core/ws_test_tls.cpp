// The test server's connections with TLS.
#include "ws_test_session.h"

#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace zemlor::testing {

asio::awaitable<void> serveTls(WsTestServer::State& state, beast::tcp_stream stream) {
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(stream), *state.tls);
  // The TLS handshake has to finish before the WebSocket upgrade can be read from the stream; a
  // failure arrives as tlsError, and ws then closes unserved.
  auto [tlsError] = co_await ws.next_layer().async_handshake(ssl::stream_base::server, kNoThrow);
  if (!tlsError) co_await session::serveUpgrade(state, ws);
}

}  // namespace zemlor::testing

// The test server's connections without TLS.
#include "ws_test_session.h"

namespace zemlor::testing {

asio::awaitable<void> servePlain(WsTestServer::State& state, beast::tcp_stream stream) {
  websocket::stream<beast::tcp_stream> ws(std::move(stream));
  co_await session::serveUpgrade(state, ws);
}

}  // namespace zemlor::testing

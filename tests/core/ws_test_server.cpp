/*
 * Runs the test WebSocket server: an accept loop and one coroutine per connection share a single
 * io_context on the server's own thread. Each connection is passed to the plain or TLS code and
 * counted once that returns. Tests read the results from their own thread, so the upgrades and the
 * count are guarded by the state's mutex.
 */
#include "ws_test_server.h"

#include "ws_test_session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace zemlor::testing {

constexpr auto kWatchdog = std::chrono::seconds(8);

namespace {

asio::awaitable<void> serveConnection(WsTestServer::State* state, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  stream.expires_after(kWatchdog);  // every read and write of this connection
  if (state->tls)
    co_await serveTls(*state, std::move(stream));
  else
    co_await servePlain(*state, std::move(stream));
  std::lock_guard lock(state->mu);
  ++state->ended;
  state->changed.notify_all();
}

asio::awaitable<void> acceptLoop(WsTestServer::State* state) {
  for (;;) {
    auto [ec, socket] = co_await state->acceptor.async_accept(kNoThrow);
    // A failed accept ends the loop for good; connections already running carry on.
    if (ec) co_return;
    asio::co_spawn(state->ioc, serveConnection(state, std::move(socket)), asio::detached);
  }
}

}  // namespace

WsTestServer::WsTestServer(ServerOptions options) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
  if (state_->options.tls) {
    state_->tls.emplace(ssl::context::tls_server);
    state_->tls->use_certificate_chain(asio::buffer(state_->options.tls->certificatePem));
    state_->tls->use_private_key(asio::buffer(state_->options.tls->keyPem), ssl::context::pem);
  }
  // Port 0 lets the system pick a free port, which port() reads back from the acceptor.
  tcp::endpoint endpoint(asio::ip::make_address(state_->options.address), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  // Spawned before the thread starts, so that run() finds work and does not return at once.
  asio::co_spawn(state_->ioc, acceptLoop(state_.get()), asio::detached);
  state_->thread = std::thread([state = state_.get()] { state->ioc.run(); });
}

// The thread must be joined before the state it uses is destroyed. Connections still open are
// abandoned, not waited for.
WsTestServer::~WsTestServer() {
  state_->ioc.stop();
  state_->thread.join();
}

std::uint16_t WsTestServer::port() const { return state_->acceptor.local_endpoint().port(); }

std::string WsTestServer::url(const std::string& path) const {
  // A colon marks an IPv6 address, which needs brackets in a URL: "::1" becomes "[::1]".
  std::string host = state_->options.address.find(':') != std::string::npos ? "[" + state_->options.address + "]"
                                                                             : state_->options.address;
  return std::string(state_->options.tls ? "wss://" : "ws://") + host + ":" + std::to_string(port()) + path;
}

std::vector<UpgradeSeen> WsTestServer::upgrades() const {
  std::lock_guard lock(state_->mu);
  return state_->upgrades;
}

bool WsTestServer::waitForEnded(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  // The predicate is checked before waiting, so connections that ended earlier count too.
  return state_->changed.wait_for(lock, limit, [&] { return state_->ended >= n; });
}

}  // namespace zemlor::testing

// The test server's inner parts, shared by the files that serve one kind of
// connection each (plain in ws_test_plain.cpp, TLS in ws_test_tls.cpp, so the
// two compile side by side): its state, and the upgrade and script run on
// either kind of WebSocket stream. It knows nothing of accepting.
#pragma once

#include "ws_test_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <thread>

namespace zemlor::testing {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Declared so that the io_context goes before the things its pending
// coroutines still refer to.
struct WsTestServer::State {
  ServerOptions options;
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<UpgradeSeen> upgrades;
  int ended = 0;
  std::optional<ssl::context> tls;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread thread;
};

// Serves one connection whose every read and write is already under the
// watchdog: the upgrade, then the test's script.
asio::awaitable<void> servePlain(WsTestServer::State& state, beast::tcp_stream stream);
asio::awaitable<void> serveTls(WsTestServer::State& state, beast::tcp_stream stream);

namespace session {

template <class Stream>
class StreamPeer final : public Peer {
 public:
  explicit StreamPeer(Stream& ws) : ws_(ws) {}

  asio::awaitable<void> send(std::string payload, bool binary) override {
    ws_.binary(binary);
    co_await ws_.async_write(asio::buffer(payload), kNoThrow);
  }

  asio::awaitable<std::optional<std::string>> receive() override {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, kNoThrow);
    if (ec) {
      if (ec == websocket::error::closed) closeCode_ = ws_.reason().code;
      co_return std::nullopt;
    }
    co_return beast::buffers_to_string(buffer.data());
  }

  asio::awaitable<void> ping() override { co_await ws_.async_ping({}, kNoThrow); }

  asio::awaitable<void> close(std::uint16_t code) override {
    auto [ec] = co_await ws_.async_close(websocket::close_reason(code), kNoThrow);
    if (!ec) closeCode_ = ws_.reason().code;  // the client's answer
  }

  asio::awaitable<void> wait(std::chrono::milliseconds time) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, time);
    co_await timer.async_wait(kNoThrow);
  }

  std::optional<std::uint16_t> closeCode() const override { return closeCode_; }

  void stopReading() override {
    beast::get_lowest_layer(ws_).socket().set_option(tcp::socket::receive_buffer_size(1024));
  }

 private:
  Stream& ws_;
  std::optional<std::uint16_t> closeCode_;
};

inline UpgradeSeen record(const http::request<http::string_body>& request) {
  UpgradeSeen seen{std::string(request.target()), {}};
  for (const auto& field : request) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    seen.headers[name] = std::string(field.value());
  }
  return seen;
}

template <class Stream>
asio::awaitable<void> serveUpgrade(WsTestServer::State& state, Stream& ws) {
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  auto [readError, n] = co_await http::async_read(ws.next_layer(), buffer, request, kNoThrow);
  if (readError) co_return;
  {
    std::lock_guard lock(state.mu);
    state.upgrades.push_back(record(request));
  }
  if (state.options.beforeUpgrade) state.options.beforeUpgrade();
  if (state.options.upgradeDelay.count() > 0) {
    asio::steady_timer timer(ws.get_executor(), state.options.upgradeDelay);
    co_await timer.async_wait(kNoThrow);
  }
  if (state.options.refuseWith != 0) {
    http::response<http::string_body> refusal{static_cast<http::status>(state.options.refuseWith), 11};
    refusal.set(http::field::connection, "close");
    for (const auto& [name, value] : state.options.refusalHeaders) refusal.set(name, value);
    refusal.body() = "refused";
    refusal.prepare_payload();
    co_await http::async_write(ws.next_layer(), refusal, kNoThrow);
    co_return;
  }
  auto [acceptError] = co_await ws.async_accept(request, kNoThrow);
  if (acceptError) co_return;
  StreamPeer<Stream> peer(ws);
  if (state.options.script) co_await state.options.script(peer);
}

}  // namespace session

}  // namespace zemlor::testing

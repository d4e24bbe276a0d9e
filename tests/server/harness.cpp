// The harness's WebSocket and HTTP clients, compiled once for every test file.
#include "harness.h"

#include "common/refusal.h"

namespace ztest {

// Drives Beast's asynchronous calls from the test's own thread: a call starts one operation, then
// runs a private io_context until the handler sets a flag or the time bound passes. A client is
// made by `open()`, which connects, installs the header and ping hooks, then upgrades. Event reads
// go through `read()`, which leaves its reason for stopping in `timedOut` and `pings` for the
// callers to judge. `httpRequest()` follows the same pattern with a context and connection of its
// own.
struct Client::Link {
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  int pings = 0;
  bool timedOut = false;

  // One read, given up when `stop()` or the time bound comes first.
  std::optional<std::string> read(const std::function<bool()>& stop,
                                  std::chrono::steady_clock::duration bound = kWait) {
    beast::flat_buffer buffer;
    bool done = false;
    beast::error_code ec;
    ws.async_read(buffer, [&](beast::error_code e, std::size_t) { ec = e, done = true; });
    timedOut = !runUntil(ioc, [&] { return done || stop(); }, bound);
    if (!done) {
      // The handler writes to this function's locals, so it must run before they go. Closing the
      // socket makes the pending read finish with an error; the client cannot be used after that.
      beast::get_lowest_layer(ws).close();
      runUntil(ioc, [&] { return done; });
      return std::nullopt;
    }
    if (ec) return std::nullopt;
    return beast::buffers_to_string(buffer.data());
  }
};

Client::Client() : link_(std::make_unique<Link>()) {}
// Defined here because destroying the `unique_ptr` needs the complete `Link`.
Client::~Client() = default;

Client::Handshake Client::open(unsigned short port, const std::string& target, const Headers& headers) {
  auto client = std::make_unique<Client>();
  // This reference outlives the move into the returned handshake: only the pointer moves, the
  // `Link` stays where it is.
  Link& c = *client->link_;
  bool done = false;
  beast::error_code ec;
  beast::get_lowest_layer(c.ws).async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                              [&](beast::error_code e) { ec = e, done = true; });
  if (!runUntil(c.ioc, [&] { return done; }) || ec) throw std::runtime_error("cannot connect");
  c.ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
    for (const auto& [name, value] : headers) request.set(name, value);
  }));
  c.ws.control_callback([&c](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) ++c.pings;
  });
  websocket::response_type response;
  done = false;
  c.ws.async_handshake(response, "127.0.0.1:" + std::to_string(port), target,
                       [&](beast::error_code e) { ec = e, done = true; });
  if (!runUntil(c.ioc, [&] { return done; })) throw std::runtime_error("handshake timed out");
  // A refused upgrade is a result for the test to check, unlike a failed connect or a timeout,
  // which throw.
  if (ec) return {nullptr, response.result_int(), std::string(response[zemlor::kRefusalHeader])};
  return {std::move(client), 101};
}

void Client::send(const std::string& text, bool binary) {
  bool done = false;
  beast::error_code ec;
  link_->ws.text(!binary);
  link_->ws.async_write(asio::buffer(text), [&](beast::error_code e, std::size_t) { ec = e, done = true; });
  if (!runUntil(link_->ioc, [&] { return done; }) || ec) throw std::runtime_error("send failed");
}

json::object Client::next(std::chrono::steady_clock::duration bound) {
  auto text = link_->read([] { return false; }, bound);
  if (!text) throw std::runtime_error("no event in time or connection ended");
  return json::parse(*text).as_object();
}

// No text without a timeout means the connection ended; no text after a full wait means it is
// still open, hence false.
bool Client::closedByServer() {
  for (int i = 0; i < 10000; ++i)  // a backlog of events may come first
    if (!link_->read([] { return false; })) return !link_->timedOut;
  return false;
}

bool Client::pinged() {
  link_->read([this] { return link_->pings > 0; });
  return link_->pings > 0;
}

// Beast sends the pong from within a pending read, so the loop keeps one running even when no
// event is expected.
bool Client::answerPings(int count, std::chrono::steady_clock::duration bound,
                         const std::function<void(const json::object& event, int pings)>& seen) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (link_->pings < count && std::chrono::steady_clock::now() < deadline) {
    // Reaching `count` stops the read, which closes the connection.
    auto text = link_->read([&] { return link_->pings >= count; }, deadline - std::chrono::steady_clock::now());
    if (text && seen) seen(json::parse(*text).as_object(), link_->pings);
    if (!text && !link_->timedOut && link_->pings < count) return false;  // the server closed the connection
  }
  return link_->pings >= count;
}

void connectFrom(asio::io_context& ioc, beast::tcp_stream& stream, unsigned short port, const std::string& from) {
  stream.socket().open(tcp::v4());
  // Port 0 lets the system pick the source port; only the address matters.
  stream.socket().bind(tcp::endpoint(asio::ip::make_address(from), 0));
  bool done = false;
  beast::error_code ec;
  stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [&](beast::error_code e) { ec = e, done = true; });
  if (!runUntil(ioc, [&] { return done; }) || ec) throw std::runtime_error("cannot connect");
}

Reply httpRequest(unsigned short port, http::verb verb, const std::string& target, const std::string& body,
                  const Headers& headers, const std::string& from) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  connectFrom(ioc, stream, port, from);

  http::request<http::string_body> request{verb, target, 11};
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [name, value] : headers) request.set(name, value);
  // Set after the caller's headers, so a body is declared as JSON whatever they say.
  if (!body.empty()) request.set(http::field::content_type, "application/json");
  request.body() = body;
  return exchange(ioc, stream, request);
}

}  // namespace ztest

// The connections the one port carries, for either kind of stream: the HTTP
// session that serves the website and upgrades to chat, and the chat
// WebSocket session it hands the stream to. It knows nothing of the listener
// or of which kind of stream the port carries: session_plain.cpp and
// session_tls.cpp each build one kind, so that the two compile side by side.
#pragma once

#include "common/refusal.h"
#include "common/secrets.h"
#include "rate.h"
#include "serve.h"
#include "text.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url.hpp>

#include <deque>
#include <iostream>
#include <memory>
#include <utility>

namespace zemlor::server::sessions {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The two kinds of connection the one port may carry: all plain, or all TLS.
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
constexpr std::size_t kMaxRequestBody = 16384;
// Commands above kMaxCommandBytes get an "error"; only beyond this is the connection dropped.
constexpr std::size_t kMaxFrameBytes = 1024 * 1024;

using Request = http::request<http::string_body>;

// ---- WebSocket session: one chat connection --------------------------------

template <class Stream>
class ChatSession : public Peer, public std::enable_shared_from_this<ChatSession<Stream>> {
  using std::enable_shared_from_this<ChatSession>::shared_from_this;

 public:
  ChatSession(Stream stream, Server::Shared& shared, SocketSeat socketSeat, Seat accountSeat)
      : ws_(std::move(stream)),
        pingTimer_(ws_.get_executor()),
        writeTimer_(ws_.get_executor()),
        shared_(shared),
        socketSeat_(std::move(socketSeat)),
        accountSeat_(std::move(accountSeat)) {}

  void run(Request request, AccountId account, std::string token, std::string name) {
    request_ = std::move(request);
    account_ = account;
    token_ = std::move(token);
    name_ = std::move(name);
    beast::get_lowest_layer(ws_).expires_never();  // the websocket timeouts take over
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = kHandshakeTimeout;
    // Beast's idle timer counts only data frames as activity, so it would drop
    // a client that only answers pings; our ping rhythm judges liveness instead.
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    ws_.set_option(timeout);
    // Any frame from the client, a pong above all, shows that it is still there.
    ws_.control_callback([this](websocket::frame_type, beast::string_view) { heard_ = true; });
    ws_.read_message_max(kMaxFrameBytes);
    ws_.async_accept(request_, beast::bind_front_handler(&ChatSession::onAccept, shared_from_this()));
  }

  void send(std::shared_ptr<const std::string> text) override {
    if (finished_) return;
    // A client must close on a text frame that is not UTF-8, and would meet the
    // same frame again after reconnecting; whatever let it through, it stays here.
    if (!validUtf8(*text)) {
      std::cerr << "zemlor-server: dropped an outgoing event that is not valid UTF-8\n";
      return;
    }
    // A client that stops reading is cut off before its backlog grows without bound.
    queuedBytes_ += text->size();
    if (queuedBytes_ > shared_.options.maxQueuedBytes) return close();
    queue_.push_back(std::move(text));
    if (queue_.size() == 1) write();
  }

  // Drops the connection. Never re-enters the hub: the failing read reports the disconnect later.
  void close() override {
    if (closing_ || finished_) return;
    closing_ = true;
    beast::get_lowest_layer(ws_).close();
  }

 private:
  void onAccept(beast::error_code ec) {
    if (ec) return;
    // The token may have been revoked while the handshake was on its way.
    bool stillValid = false;
    if (!guarded("token check", [&] { stillValid = shared_.hub.accountForToken(token_) == account_; }) || !stillValid)
      return close();
    connected_ = true;
    if (!guarded("connect", [&] { shared_.hub.connect(*this, account_, token_, name_); })) {
      finish();
      return close();
    }
    token_.clear();
    schedulePing();
    read();
  }

  void read() { ws_.async_read(buffer_, beast::bind_front_handler(&ChatSession::onRead, shared_from_this())); }

  void onRead(beast::error_code ec, std::size_t) {
    if (ec) return finish();
    heard_ = true;
    std::string text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    if (!guarded("command", [&] { shared_.hub.command(*this, text); })) return close();
    read();
  }

  void write() {
    ws_.text(true);
    ws_.async_write(asio::buffer(*queue_.front()), beast::bind_front_handler(&ChatSession::onWrite, shared_from_this()));
    // A client that takes nothing for this long is gone or hostile.
    writeTimer_.expires_after(shared_.options.writeDeadline);
    writeTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->close();
    });
  }

  void onWrite(beast::error_code ec, std::size_t) {
    writeTimer_.cancel();
    if (ec) {
      queue_.clear();
      queuedBytes_ = 0;
      beast::get_lowest_layer(ws_).socket().close(ec);  // the pending read fails and finishes
      return;
    }
    queuedBytes_ -= queue_.front()->size();
    queue_.pop_front();
    if (!queue_.empty()) write();
  }

  // Pings on a fixed rhythm, whatever else flows, so that the client's own
  // read deadline never depends on what the others say. A client that let a
  // whole interval pass without a sign of life (a pong, a command) is gone:
  // dropped within two intervals of the last one.
  void schedulePing() {
    pingTimer_.expires_after(shared_.options.pingInterval);
    pingTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->finished_ || self->closing_) return;
      if (!std::exchange(self->heard_, false)) return self->close();
      self->schedulePing();
      if (self->pinging_) return;  // the last ping is still stuck in the socket
      self->pinging_ = true;
      self->ws_.async_ping({}, [self](beast::error_code) { self->pinging_ = false; });
    });
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    queue_.clear();
    queuedBytes_ = 0;
    pingTimer_.cancel();
    writeTimer_.cancel();
    if (connected_) guarded("disconnect", [&] { shared_.hub.disconnect(*this); });
  }

  websocket::stream<Stream> ws_;
  beast::flat_buffer buffer_;
  asio::steady_timer pingTimer_;
  asio::steady_timer writeTimer_;
  Server::Shared& shared_;
  SocketSeat socketSeat_;
  Seat accountSeat_;
  Request request_;
  AccountId account_ = 0;
  std::string token_;
  std::string name_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  std::size_t queuedBytes_ = 0;
  bool connected_ = false;
  bool heard_ = true;     // the client showed a sign of life since the last ping; the handshake is one
  bool pinging_ = false;  // a ping is on its way out
  bool closing_ = false;
  bool finished_ = false;
};

// ---- HTTP session: website requests and WebSocket upgrades -------------------

template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
  using std::enable_shared_from_this<HttpSession>::shared_from_this;

 public:
  // The TLS form takes the server's context as a second argument.
  template <class... TlsContext>
  HttpSession(tcp::socket socket, const asio::ip::address& peer, Server::Shared& shared, SocketSeat seat,
              TlsContext&... tls)
      : stream_(std::move(socket), tls...), peer_(peer), shared_(shared), seat_(std::move(seat)) {}

  void run() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      // The handshake counts against the same deadline as the request's headers.
      beast::get_lowest_layer(stream_).expires_after(shared_.options.headerDeadline);
      stream_.async_handshake(asio::ssl::stream_base::server, [self = shared_from_this()](beast::error_code ec) {
        if (!ec) self->read();
      });
    } else {
      read();
    }
  }

 private:
  void read() {
    parser_.emplace();
    parser_->body_limit(kMaxRequestBody);
    beast::get_lowest_layer(stream_).expires_after(shared_.options.headerDeadline);
    http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&HttpSession::onRead, shared_from_this()));
  }

  void onRead(beast::error_code ec, std::size_t) {
    if (ec == http::error::end_of_stream) return shutdown();
    if (ec) return;
    Request request = parser_->release();
    if (websocket::is_upgrade(request)) {
      if (!guarded("upgrade", [&] { upgrade(request); })) refuse(request, http::status::service_unavailable);
      return;
    }
    shared_.website.handle(request, peer_, [self = shared_from_this()](http::response<http::string_body> response) {
      self->respond(std::move(response));
    });
  }

  // Checks the connection key, then the sign-in token, before accepting the WebSocket.
  void upgrade(Request& request) {
    auto target = boost::urls::parse_origin_form(request.target());
    if (!target || target->path() != shared_.options.path + "/account")
      return refuse(request, http::status::not_found);
    TokenBucket& failures = shared_.failedUpgrades.of(peer_);
    if (failures.empty()) return refuse(request, http::status::too_many_requests);
    if (!shared_.options.key.empty() &&
        !equalSecrets(request[http::field::authorization], "Bearer " + shared_.options.key)) {
      failures.take();
      return refuse(request, http::status::forbidden);
    }
    std::string token(request["X-Zemlor-Session"]);
    auto account = token.empty() ? std::nullopt : shared_.hub.accountForToken(token);
    if (!account) {
      failures.take();
      // A revoked person is told so, rather than sent to a sign-in that cannot succeed.
      bool withdrawn = !token.empty() && shared_.hub.tokenWithdrawn(token);
      return refuse(request, http::status::unauthorized, withdrawn ? kRefusalWithdrawn : std::string_view{});
    }
    std::size_t& open = shared_.counts->perAccount[*account];
    if (open >= shared_.options.maxConnectionsPerAccount) return refuse(request, http::status::too_many_requests);
    boost::urls::encoding_opts form;
    form.space_as_plus = true;  // the client writes the query in form encoding
    std::string name;
    auto params = target->params(form);
    if (auto param = params.find("name"); param != params.end()) name = (*param).value;
    beast::get_lowest_layer(stream_).expires_never();
    std::make_shared<ChatSession<Stream>>(std::move(stream_), shared_, std::move(seat_), Seat(shared_.counts, open))
        ->run(std::move(request), *account, std::move(token), std::move(name));
  }

  // `reason`, when given, goes out in the refusal header for the client to tell the user.
  void refuse(const Request& request, http::status status, std::string_view reason = {}) {
    http::response<http::string_body> response{status, request.version()};
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    if (!reason.empty()) response.set(kRefusalHeader, reason);
    response.body() = std::string(http::obsolete_reason(status)) + "\n";
    response.keep_alive(false);
    response.prepare_payload();
    respond(std::move(response));
  }

  void respond(http::response<http::string_body> response) {
    bool keepAlive = response.keep_alive();
    // An answer that waited on the OpenID provider outlasts the request's own deadline.
    beast::get_lowest_layer(stream_).expires_after(shared_.options.writeDeadline);
    beast::async_write(stream_, http::message_generator(std::move(response)),
                       [self = shared_from_this(), keepAlive](beast::error_code ec, std::size_t) {
                         if (ec) return;
                         if (keepAlive) return self->read();
                         self->shutdown();
                       });
  }

  void shutdown() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      beast::get_lowest_layer(stream_).expires_after(shared_.options.headerDeadline);
      stream_.async_shutdown([self = shared_from_this()](beast::error_code) {});
    } else {
      beast::error_code ec;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    }
  }

  Stream stream_;
  asio::ip::address peer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Server::Shared& shared_;
  SocketSeat seat_;
};

}  // namespace zemlor::server::sessions

#include "signin/login.h"

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "account/origin.h"
#include "account/service.h"
#include "common/base64.h"
#include "common/secrets.h"
#include "common/seat.h"
#include "signin/hand_back.h"

namespace zemlor {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr auto kNoThrow = net::as_tuple(net::use_awaitable);

constexpr std::size_t kCodeLength = 43;
// Limits of the callback server, which anything on this machine can reach:
// a whole request (read and answer) within kRequestTimeLimit, headers of at
// most kMaxHeaderBytes, no body, at most kMaxConnections open at once.
constexpr auto kRequestTimeLimit = std::chrono::seconds(5);
constexpr std::uint32_t kMaxHeaderBytes = 16 * 1024;
constexpr std::size_t kMaxConnections = 16;
constexpr const char* kCallbackPath = "/callback";
// The hand-back page's texts: the heading, then the line below it.
constexpr const char* kSignedIn = "Вход выполнен";
constexpr const char* kSuccessText = "Вернитесь в Zemlor, чтобы продолжить. Эту вкладку можно закрыть.";
constexpr const char* kInvalidRequest = "Invalid login request";

const Error ErrNoListener(kNoListener);
const Error ErrAttemptEnded("Вход завершён. Начните ещё раз");

// The hand-over point between the callback handler and browserLogin: room
// for one code; offering never blocks, and a second code is dropped.
class CodeSlot {
 public:
  void offer(std::string code) {
    std::lock_guard lock(mu_);
    if (code_) return;
    code_ = std::move(code);
    changed_.notify_all();
  }
  void end() {
    std::lock_guard lock(mu_);
    ended_ = true;
    changed_.notify_all();
  }
  // The code, or none when the attempt ended first.
  std::optional<std::string> wait() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return code_ || ended_; });
    return code_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<std::string> code_;
  bool ended_ = false;
};

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// The plain-text error reply: the message and a line feed.
Response plainError(const Request& req, http::status status, const std::string& message) {
  Response res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = message + "\n";
  return res;
}

// The hand-back page in the browser tab the sign-in ends in, with the
// headers that keep it and its address out of caches and other pages.
Response handBack(const Request& req) {
  Response res{http::status::ok, req.version()};
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.set("Referrer-Policy", "no-referrer");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Content-Security-Policy", handBackPolicy());
  res.body() = handBackPage(kSignedIn, kSuccessText);
  return res;
}

// The one route, "GET /callback": checks Host, state and code, then hands
// the code over.
struct CallbackHandler {
  std::string address;  // "127.0.0.1:<port>", as the listener reports itself
  std::string state;
  CodeSlot& codes;

  Response operator()(const Request& req, boost::urls::url_view target) const {
    const auto params = target.params();
    auto first = [&](const char* key) {
      auto it = params.find(key);
      return it == params.end() ? std::string() : std::string((*it).value);
    };
    const std::string code = first("code");
    if (req[http::field::host] != address || !equalSecrets(first("state"), state) || code.size() != kCodeLength) {
      // A refusal stays the plain-text reply: the sign-in goes on waiting, and
      // what asked wrongly is not the person's browser tab to dress up.
      return plainError(req, http::status::bad_request, kInvalidRequest);
    }
    codes.offer(code);
    return handBack(req);
  }
};

// Method-and-path routing; HEAD is routed like GET.
Response route(const Request& req, const CallbackHandler& handler) {
  auto target = boost::urls::parse_origin_form(req.target());
  if (!target) return plainError(req, http::status::bad_request, "Bad Request");
  if (target->path() != kCallbackPath) return plainError(req, http::status::not_found, "404 page not found");
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    Response res = plainError(req, http::status::method_not_allowed, "Method Not Allowed");
    res.set(http::field::allow, "GET, HEAD");
    return res;
  }
  return handler(req, *target);
}

// What the server does once a request's header is in (ec: how reading it
// went): an answer, or none when the connection just ends. A refused request
// is never read to its end, so its connection ends after the answer.
struct Reply {
  std::optional<Response> response;
  bool refused = false;
};

Reply refusal(http::status status) {
  Response res = plainError(Request{}, status, std::string(http::obsolete_reason(status)));
  res.keep_alive(false);
  res.prepare_payload();
  return {std::move(res), true};
}

Reply replyTo(beast::error_code ec, const http::request_parser<http::string_body>& parser,
              const CallbackHandler& handler) {
  if (ec == http::error::header_limit) return refusal(http::status::request_header_fields_too_large);
  if (ec) return {};
  if (!parser.is_done()) return refusal(http::status::payload_too_large);  // a body is announced
  const Request& req = parser.get();
  Response res = route(req, handler);
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  if (req.method() == http::verb::head) res.body().clear();  // headers only, length kept
  return {std::move(res), false};
}

// After a refusal: stop sending and read what the client still sends until
// it closes or the time limit passes, since closing with unread bytes would
// reset the connection before the client has read the answer.
net::awaitable<void> drain(beast::tcp_stream& stream) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  std::array<char, 4096> scratch;
  for (;;) {
    auto [readError, read] = co_await stream.async_read_some(net::buffer(scratch), kNoThrow);
    if (readError) co_return;
  }
}

// One connection to the callback server: read a request, answer it, and go
// on while the client keeps the connection alive. Each request, its answer
// included, has kRequestTimeLimit; a request that announces a body is
// refused without reading it. `seat` counts the connection as open until it
// ends.
net::awaitable<void> serveConnection(tcp::socket socket, const CallbackHandler& handler, Seat seat) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    stream.expires_after(kRequestTimeLimit);
    auto [readError, headerBytes] = co_await http::async_read_header(stream, buffer, parser, kNoThrow);

    Reply reply = replyTo(readError, parser, handler);
    if (!reply.response) break;
    auto [writeError, written] = co_await http::async_write(stream, *reply.response, kNoThrow);
    if (writeError) break;
    if (reply.refused) {
      co_await drain(stream);
      break;
    }
    if (!reply.response->keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.close();
}

// The loopback callback server: one accepting flow and one flow per
// connection, all on one thread. Its destructor closes the listener and
// every open connection: stopping the loop and destroying it drops every
// pending operation together with the flow that owns its socket.
class CallbackServer {
 public:
  ~CallbackServer() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  Error listen() {
    beast::error_code ec;
    const tcp::endpoint endpoint(net::ip::address_v4::loopback(), 0);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    return ec ? ErrNoListener : Error();
  }

  tcp::endpoint address() const { return acceptor_.local_endpoint(); }

  void serve(CallbackHandler handler) {
    handler_.emplace(std::move(handler));
    net::co_spawn(io_, acceptConnections(), net::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

 private:
  // A connection beyond the limit is closed at once, unanswered.
  net::awaitable<void> acceptConnections() {
    for (;;) {
      auto [acceptError, socket] = co_await acceptor_.async_accept(kNoThrow);
      if (acceptError == net::error::operation_aborted) co_return;
      if (!acceptError && open_ < kMaxConnections)
        net::co_spawn(io_, serveConnection(std::move(socket), *handler_, Seat(open_)), net::detached);
    }
  }

  std::optional<CallbackHandler> handler_;  // outlives the flows that refer to it
  std::size_t open_ = 0;                     // open connections; only the loop's thread touches it
  net::io_context io_{1};
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
};

}  // namespace

CallbackAnswer answerCallback(std::string_view bytes, const std::string& address, const std::string& state) {
  CodeSlot codes;
  const CallbackHandler handler{address, state, codes};
  http::request_parser<http::string_body> parser;
  parser.header_limit(kMaxHeaderBytes);
  beast::error_code ec;
  while (!parser.is_header_done()) {
    const std::size_t used = parser.put(net::buffer(bytes.data(), bytes.size()), ec);
    bytes.remove_prefix(used);
    if (ec || used == 0) break;
  }
  // Bytes that end before the header does leave the server waiting until
  // its time limit ends the connection.
  if ((!ec && !parser.is_header_done()) || ec == http::error::need_more) ec = beast::error::timeout;
  const Reply reply = replyTo(ec, parser, handler);
  codes.end();
  return {reply.response ? reply.response->result_int() : 0u, codes.wait().value_or("")};
}

std::string challengeFor(const std::string& verifier) { return base64url(sha256(verifier)); }

Result<std::string> browserLogin(const Context& ctx, const account::Site& site, const Opener& open) {
  CodeSlot codes;  // declared first: the server's handler refers to it until the server is gone
  std::unique_ptr<CallbackServer> server;
  tcp::endpoint address;
  std::string port;
  std::string verifier;
  std::string query;
  try {
    server = std::make_unique<CallbackServer>();
    if (Error error = server->listen()) return {"", error};
    address = server->address();
    port = std::to_string(address.port());
    const std::string state = randomSecret();
    verifier = randomSecret();
    query = "challenge=" + challengeFor(verifier) + "&port=" + port + "&state=" + state;
    server->serve(CallbackHandler{address.address().to_string() + ":" + port, state, codes});
  } catch (const std::exception&) {
    // Out of sockets, descriptors or threads.
    return {"", ErrNoListener};
  }

  // An attempt that ended before it began never sends the user anywhere.
  if (ctx.done()) return {"", ErrAttemptEnded};
  open(site.origin + "/register#" + query);

  std::optional<std::string> code;
  {
    auto ended = ctx.onDone([&codes] { codes.end(); });
    code = codes.wait();
  }
  if (!code) return {"", ErrAttemptEnded};
  return account::Service(site.origin, site.pinnedRoots).Exchange(ctx, *code, verifier, address.port());
}

Result<std::string> signIn(const Context& ctx, const account::Site& site, const Opener& open) {
  if (site.invitation.empty()) return browserLogin(ctx, site, open);
  return account::Service(site.origin, site.pinnedRoots).Redeem(ctx, site.invitation);
}

}  // namespace zemlor

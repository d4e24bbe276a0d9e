// One style for every flow of a connection: each is a coroutine on the
// connection's own io_context, run by its one I/O thread; a caller that
// blocks (the handshake, a write) waits on that flow's one future, and a
// deadline is a timer whose passing closes the socket so that the pending
// step fails by itself. The I/O thread is joined by finish(), so once the
// reader task is done nothing of the connection runs on. It knows the wire
// (TCP, TLS, WebSocket) and its limits; not what the messages mean, nor who
// reads them.
#include "link/connection.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/refusal.h"
#include "link/loopback.h"
#include "link/lookups.h"

namespace zemlor {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

using PlainStream = websocket::stream<tcp::socket>;
using TlsStream = websocket::stream<ssl::stream<tcp::socket>>;

using Clock = std::chrono::steady_clock;

constexpr auto kNoThrow = net::as_tuple(net::use_awaitable);

std::atomic<int> ioThreadsRunning{0};

// Bytes of messages the I/O thread reads ahead of the reader: enough for a
// burst of small events to cross in few handoffs, small beside the page's
// own queue.
constexpr std::size_t kReadAheadBytes = 1024 * 1024;

// TLS 1.2 or later; the given roots replace the system's when there are any.
std::unique_ptr<ssl::context> tlsContext(const TrustedRoots& roots) {
  auto tls = std::make_unique<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
  tls->set_verify_mode(ssl::verify_peer);
  if (roots.empty()) {
    error_code ignored;  // without system roots every server simply fails verification
    tls->set_default_verify_paths(ignored);
    return tls;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(tls->native_handle());
  // A pinned certificate is trusted as it is, also when it is not
  // self-signed: an intermediate, or the leaf itself.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  for (const std::string& der : roots) {
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    if (X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()))) {
      X509_STORE_add_cert(store, certificate);
      X509_free(certificate);
    }
  }
  return tls;
}

// The server's certificate must name the host: an IP literal is matched
// against the certificate's IP addresses, a name against its DNS names (and
// sent as SNI).
bool expectServerName(ssl::stream<tcp::socket>& stream, const std::string& host) {
  SSL* ssl = stream.native_handle();
  error_code notAnAddress;
  net::ip::make_address(host, notAnAddress);
  if (!notAnAddress) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
}

// The system's resolver, blocking.
std::vector<std::string> systemResolve(const std::string& host, const std::string& port) {
  net::io_context io;
  tcp::resolver resolver(io);
  error_code ec;
  std::vector<std::string> addresses;
  for (const auto& entry : resolver.resolve(host, port, ec)) addresses.push_back(entry.endpoint().address().to_string());
  return addresses;
}

template <class Stream>
class StreamConnection final : public Connection, public std::enable_shared_from_this<StreamConnection<Stream>> {
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

 public:
  static std::shared_ptr<StreamConnection> create(const LinkDeadlines& deadlines, std::unique_ptr<ssl::context> tls) {
    auto connection = std::shared_ptr<StreamConnection>(new StreamConnection(deadlines, std::move(tls)));
    // The thread runs the connection's flows until finish() lets it end and
    // joins it; whoever calls finish() keeps the connection alive meanwhile.
    connection->io_ = std::thread([io = &connection->ioc_] {
      ++ioThreadsRunning;
      io->run();
      --ioThreadsRunning;
    });
    return connection;
  }

  // Without finish() (a dial that threw half-way, on the dialing thread):
  // the thread is let go of its work, its socket closed, and joined here.
  ~StreamConnection() override {
    if (!io_.joinable()) return;
    work_.reset();
    net::post(ioc_, [this] { closeSocket(); });
    io_.join();
  }

  Opened handshake(const Context& ctx, const Endpoint& endpoint, const UpgradeRequest& request) {
    auto self = this->shared_from_this();
    auto cancelled = ctx.onDone([self] { self->closeNetwork(); });
    Opened opened = net::co_spawn(ioc_, handshakeFlow(endpoint, request), net::use_future).get();
    if (!opened.connection) finish();
    return opened;
  }

  // Takes the next message the I/O thread has read ahead, waiting for one if
  // none is there. A burst thus costs no thread handoff per message.
  bool read(std::string& message) override {
    std::unique_lock lock(inbox_.mu);
    inbox_.arrived.wait(lock, [&] { return !inbox_.messages.empty() || inbox_.ended; });
    if (inbox_.messages.empty()) return false;
    message = std::move(inbox_.messages.front());
    inbox_.messages.pop_front();
    inbox_.bytes -= message.size();
    const bool resume = inbox_.full && inbox_.bytes <= kReadAheadBytes / 2;
    if (resume) inbox_.full = false;
    lock.unlock();
    if (resume) net::post(ioc_, [self = this->shared_from_this()] { self->roomMade_.cancel(); });
    return true;
  }

  bool write(std::string_view text) override {
    return net::co_spawn(ioc_, writeFlow(text), net::use_future).get();
  }

  void closeNetwork() override {
    markClosing_();
    net::post(ioc_, [self = this->shared_from_this()] { self->closeSocket(); });
  }

  const Context& closing() const override { return closing_; }

  // Lets the I/O thread end once its flows are done, and waits for it, so
  // that nothing of this connection runs after the caller's last use.
  // Never called from the I/O thread.
  void finish() override {
    std::call_once(finished_, [this] {
      work_.reset();
      if (io_.joinable()) io_.join();
    });
  }

 private:
  StreamConnection(const LinkDeadlines& deadlines, std::unique_ptr<ssl::context> tls)
      : StreamConnection(deadlines, std::move(tls), Context::withCancel(Context::background())) {}
  StreamConnection(const LinkDeadlines& deadlines, std::unique_ptr<ssl::context> tls,
                   std::pair<Context, Context::CancelFn> closing)
      : deadlines_(deadlines), closing_(closing.first), markClosing_(closing.second), tls_(std::move(tls)), ws_(makeStream()) {}

  Stream makeStream() {
    if constexpr (kTls)
      return Stream(ioc_, *tls_);
    else
      return Stream(ioc_);
  }

  // The opening handshake under its deadline; on any failure, exceptions
  // included, the socket is closed and nothing stays open.
  net::awaitable<Opened> handshakeFlow(Endpoint endpoint, UpgradeRequest request) {
    armDeadline(handshakeTimer_, deadlines_.handshake);
    Opened opened;
    try {
      opened = co_await handshakeSteps(std::move(endpoint), std::move(request));
    } catch (...) {
      opened = Opened{};
    }
    handshakeTimer_.cancel();
    if (!opened.connection) closeSocket();
    co_return opened;
  }

  // One text message within the write deadline.
  net::awaitable<bool> writeFlow(std::string_view text) {
    armDeadline(writeTimer_, deadlines_.write);
    ws_.text(true);
    auto [writeError, written] = co_await ws_.async_write(net::buffer(text), kNoThrow);
    writeTimer_.cancel();
    co_return !writeError;
  }

  net::awaitable<Opened> handshakeSteps(Endpoint endpoint, UpgradeRequest request) {
    std::vector<tcp::endpoint> addresses = co_await resolve(endpoint);
    if (addresses.empty() || closed_) co_return Opened{};  // closed_: cancelled before the socket existed
    auto [connectError, connected] = co_await net::async_connect(socket(), addresses, kNoThrow);
    if (connectError) co_return Opened{};

    if constexpr (kTls) {
      if (!expectServerName(ws_.next_layer(), endpoint.host)) co_return Opened{};
      auto [tlsError] = co_await ws_.next_layer().async_handshake(ssl::stream_base::client, kNoThrow);
      // Told apart from a broken link: the certificate (chain or name) failed.
      if (tlsError) co_return Opened{nullptr, 0, SSL_get_verify_result(ws_.next_layer().native_handle()) != X509_V_OK};
    }

    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    ws_.set_option(websocket::stream_base::decorator([request](websocket::request_type& upgrade) {
      upgrade.set(beast::http::field::user_agent, "Zemlor");
      upgrade.set("X-Zemlor-Session", request.signInToken);
      if (!request.connectionKey.empty())
        upgrade.set(beast::http::field::authorization, "Bearer " + request.connectionKey);
    }));
    websocket::response_type answer;
    auto [upgradeError] = co_await ws_.async_handshake(answer, endpoint.hostHeader, endpoint.target, kNoThrow);
    if (upgradeError == websocket::error::upgrade_declined)
      co_return Opened{nullptr, answer.result_int(), false, std::string(answer[kRefusalHeader])};
    if (upgradeError) co_return Opened{};

    startReading();
    co_return Opened{this->shared_from_this(), 0};
  }

  // The addresses of the endpoint; none on failure. A name is looked up on
  // the lookup thread, since the system's resolver cannot be interrupted: the
  // handshake stops waiting at its deadline and a late answer is dropped. A
  // lookup whose connection is gone before its turn is not made at all.
  net::awaitable<std::vector<tcp::endpoint>> resolve(const Endpoint& endpoint) {
    std::vector<tcp::endpoint> addresses;
    unsigned short port = 0;
    const std::string& portText = endpoint.port;
    const char* const portEnd = portText.data() + portText.size();
    if (auto [end, ec] = std::from_chars(portText.data(), portEnd, port); ec != std::errc() || end != portEnd)
      co_return addresses;
    error_code notAnAddress;
    const auto literal = net::ip::make_address(endpoint.host, notAnAddress);
    if (!notAnAddress) co_return std::vector<tcp::endpoint>{{literal, port}};

    NameResolver lookUp = deadlines_.resolve ? deadlines_.resolve : systemResolve;
    queueLookup([weak = this->weak_from_this(), lookUp, host = endpoint.host, portText] {
      if (weak.expired()) return;
      std::vector<std::string> found = lookUp(host, portText);
      // Handlers run only inside ioc_.run(), while the I/O thread keeps the
      // connection alive; after that a posted answer is dropped unrun.
      if (auto self = weak.lock()) {
        net::post(self->ioc_, [connection = self.get(), found = std::move(found)] {
          connection->resolved_ = found;
          connection->resolveSignal_.cancel();
        });
      }
    });
    resolveSignal_.expires_at(net::steady_timer::time_point::max());
    if (!resolved_ && !closed_) co_await resolveSignal_.async_wait(kNoThrow);
    if (!resolved_) co_return addresses;
    for (const std::string& text : *resolved_) {
      error_code bad;
      const auto address = net::ip::make_address(text, bad);
      if (!bad) addresses.emplace_back(address, port);
    }
    co_return addresses;
  }

  // One whole data message, counted over all its frames. A message over the
  // limit is answered with close 1009 under the short control deadline, so
  // a server that never finishes the closing handshake cannot hold it up.
  net::awaitable<bool> readMessage() {
    do {
      auto [readError, added] = co_await ws_.async_read_some(buffer_, 0, kNoThrow);
      if (readError) co_return false;
      if (buffer_.size() > kMaxIncomingMessage) {
        armDeadline(readTimer_, deadlines_.control);
        co_await ws_.async_close(websocket::close_reason(websocket::close_code::too_big), kNoThrow);
        co_return false;
      }
    } while (!ws_.is_message_done());
    co_return true;
  }

  // Settings of an open connection, and its reading started. Beast answers
  // pings and close frames inside a read; a ping or a pong counts as
  // progress against the read deadline, and a close frame leaves its short
  // limit for the answer and the teardown.
  void startReading() {
    ws_.read_message_max(0);  // no limit of Beast's own: readMessage counts
    ws_.control_callback([this](websocket::frame_type kind, std::string_view) {
      if (kind == websocket::frame_type::close) return armDeadline(readTimer_, deadlines_.control);
      lastProgress_ = Clock::now();
    });
    lastProgress_ = Clock::now();
    net::co_spawn(ioc_, watchReads(), net::detached);
    net::co_spawn(ioc_, keepAlive(), net::detached);
    // However reading ends, even by an exception such as a failed
    // allocation, read() learns that nothing more will come.
    net::co_spawn(ioc_, readAhead(), [self = this->shared_from_this()](std::exception_ptr) {
      self->closeSocket();
      std::lock_guard lock(self->inbox_.mu);
      self->inbox_.ended = true;
      self->inbox_.arrived.notify_one();
    });
  }

  // Reads messages into the inbox for read() until the connection ends,
  // pausing while the inbox is full, so a server that sends faster than the
  // page takes is held back by TCP.
  net::awaitable<void> readAhead() {
    while (co_await roomInInbox() && co_await readMessage()) {
      lastProgress_ = Clock::now();
      std::string message = beast::buffers_to_string(buffer_.data());
      buffer_.consume(buffer_.size());
      std::lock_guard lock(inbox_.mu);
      inbox_.bytes += message.size();
      inbox_.messages.push_back(std::move(message));
      inbox_.arrived.notify_one();
    }
  }

  // False when the connection closed while waiting for read() to make room.
  net::awaitable<bool> roomInInbox() {
    {
      std::lock_guard lock(inbox_.mu);
      if (inbox_.bytes < kReadAheadBytes) co_return !closed_;
      inbox_.full = true;
    }
    waitingForRoom_ = true;
    roomMade_.expires_at(net::steady_timer::time_point::max());
    co_await roomMade_.async_wait(kNoThrow);
    waitingForRoom_ = false;
    lastProgress_ = Clock::now();
    co_return !closed_;
  }

  // The read deadline as a watchdog: its timer is set once a period rather
  // than once a message. Time spent waiting for room does not count.
  net::awaitable<void> watchReads() {
    for (;;) {
      readTimer_.expires_at(lastProgress_ + deadlines_.read);
      auto [waitError] = co_await readTimer_.async_wait(kNoThrow);
      if (waitError || closed_) co_return;  // re-armed for a close frame, or closed
      if (waitingForRoom_) lastProgress_ = Clock::now();
      if (Clock::now() >= lastProgress_ + deadlines_.read) {
        closeSocket();
        co_return;
      }
    }
  }

  // Pings the server on a fixed rhythm, whatever the two sides say, so that
  // the read deadline has a pong to count on when nobody writes. A ping that
  // cannot go out waits here until the read deadline closes the link.
  net::awaitable<void> keepAlive() {
    for (;;) {
      pingTimer_.expires_after(deadlines_.ping);
      auto [waitError] = co_await pingTimer_.async_wait(kNoThrow);
      if (waitError || closed_) co_return;
      auto [pingError] = co_await ws_.async_ping({}, kNoThrow);
      if (pingError) co_return;
    }
  }

  // A passed deadline closes the network connection; the pending operation
  // then fails by itself.
  void armDeadline(net::steady_timer& timer, std::chrono::steady_clock::duration limit) {
    timer.expires_after(limit);
    net::co_spawn(ioc_, closeWhenPassed(timer), net::detached);
  }

  net::awaitable<void> closeWhenPassed(net::steady_timer& timer) {
    auto [waitError] = co_await timer.async_wait(kNoThrow);
    if (!waitError) closeSocket();
  }

  void closeSocket() {
    closed_ = true;
    handshakeTimer_.cancel();
    readTimer_.cancel();
    writeTimer_.cancel();
    pingTimer_.cancel();
    resolveSignal_.cancel();
    roomMade_.cancel();
    error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }

  tcp::socket& socket() { return beast::get_lowest_layer(ws_); }

  LinkDeadlines deadlines_;
  Context closing_;
  Context::CancelFn markClosing_;
  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_ = net::make_work_guard(ioc_);
  std::thread io_;  // runs ioc_; joined by finish()
  std::once_flag finished_;
  std::unique_ptr<ssl::context> tls_;  // outlives the stream that uses it
  Stream ws_;
  beast::flat_buffer buffer_;
  bool closed_ = false;
  std::optional<std::vector<std::string>> resolved_;  // the resolver's answer, once it came in time
  net::steady_timer resolveSignal_{ioc_};            // cancelled when the answer comes or the link closes
  net::steady_timer handshakeTimer_{ioc_};
  net::steady_timer readTimer_{ioc_};
  net::steady_timer writeTimer_{ioc_};
  net::steady_timer pingTimer_{ioc_};

  // Messages read ahead for read(), at most kReadAheadBytes and one more.
  struct Inbox {
    std::mutex mu;
    std::condition_variable arrived;
    std::deque<std::string> messages;
    std::size_t bytes = 0;
    bool full = false;   // readAhead waits for read() to make room
    bool ended = false;  // nothing more will come
  } inbox_;
  net::steady_timer roomMade_{ioc_};  // cancelled when read() has made room
  bool waitingForRoom_ = false;
  Clock::time_point lastProgress_;    // the last message, ping or pong read
};

template <class Stream>
Opened open(const Context& ctx, const Endpoint& endpoint, const UpgradeRequest& request,
            const LinkDeadlines& deadlines, std::unique_ptr<ssl::context> tls) {
  return StreamConnection<Stream>::create(deadlines, std::move(tls))->handshake(ctx, endpoint, request);
}

}  // namespace

int linkThreadsRunning() { return ioThreadsRunning.load(); }

Opened openConnection(const Context& ctx, const Endpoint& endpoint, const TrustedRoots& roots,
                      const UpgradeRequest& request, const LinkDeadlines& deadlines) {
  try {
    if (endpoint.tls) return open<TlsStream>(ctx, endpoint, request, deadlines, tlsContext(roots));
    return open<PlainStream>(ctx, endpoint, request, deadlines, nullptr);
  } catch (const std::exception&) {
    // No TLS context or no thread for the connection's I/O: this dial fails
    // like any other, and the process goes on.
    return Opened{};
  }
}

}  // namespace zemlor

/*
 * Runs an HTTP server on loopback with one background thread, and offers a blocking client for
 * calling a given loopback port. Each accepted socket becomes a Connection that reads one request,
 * records it, wakes waiting tests, then sends what the test's function returns and ends the
 * exchange. The request list is shared with the test threads and guarded by a mutex. A Gate lets a
 * test hold an answer back while it looks at what has arrived.
 */
#include "website.h"

#include <boost/beast/core.hpp>
#include <boost/url/parse.hpp>

namespace zemlor::test {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr auto kBound = std::chrono::seconds(10);

// Owned only by its pending handlers: each captures a shared pointer, so the stream, buffer and
// messages outlive the asynchronous call that uses them.
struct TestWebsite::Connection : std::enable_shared_from_this<Connection> {
  Connection(tcp::socket socket, TestWebsite& site) : stream(std::move(socket)), site(site) {}

  void read() {
    http::async_read(stream, buffer, request, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (!ec) self->answer();
    });
  }

  void answer() {
    {
      // Recorded before answering and unlocked before the test's function runs, so a test can see
      // the request while its answer is still held back.
      std::lock_guard lock(site.mu_);
      site.requests_.push_back(request);
    }
    site.arrived_.notify_all();
    const Reply reply = site.answer_(request);
    response.result(reply.status);
    response.version(11);
    for (const auto& [name, value] : reply.headers) response.set(name, value);
    response.body() = reply.body;
    // Sets the length header from the body, so it has to come after the body is assigned.
    response.prepare_payload();
    response.keep_alive(false);
    http::async_write(stream, response, [self = shared_from_this()](beast::error_code, std::size_t) {
      beast::error_code ignored;
      self->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    });
  }

  beast::tcp_stream stream;
  TestWebsite& site;
  beast::flat_buffer buffer;
  Request request;
  http::response<http::string_body> response;
};

TestWebsite::TestWebsite(Answer answer) : answer_(std::move(answer)) {
  const tcp::endpoint endpoint(net::ip::address_v4::loopback(), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.bind(endpoint);
  acceptor_.listen();
  // Queued before the thread starts, because run() returns at once when there is no work.
  accept();
  thread_ = std::thread([this] { io_.run(); });
}

TestWebsite::~TestWebsite() {
  // Pending handlers are dropped, but one already running must return before join does, so an
  // answer still waiting delays destruction.
  io_.stop();
  thread_.join();
}

void TestWebsite::accept() {
  acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;
    std::make_shared<Connection>(std::move(socket), *this)->read();
    accept();
  });
}

std::string TestWebsite::origin() const {
  return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
}

std::vector<Request> TestWebsite::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool TestWebsite::waitForRequests(std::size_t n, std::chrono::seconds bound) const {
  std::unique_lock lock(mu_);
  // The predicate is also tested before waiting, so requests that arrived earlier count.
  return arrived_.wait_for(lock, bound, [&] { return requests_.size() >= n; });
}

void Gate::open() {
  std::lock_guard lock(mu_);
  // Stays set, so a wait that starts after opening returns immediately.
  open_ = true;
  opened_.notify_all();
}

void Gate::wait() {
  std::unique_lock lock(mu_);
  opened_.wait_for(lock, kBound, [&] { return open_; });
}

BrowserAnswer browse(unsigned short port, http::verb method, const std::string& target, const std::string& host) {
  net::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(kBound);
  beast::error_code ec;
  stream.connect(tcp::endpoint(net::ip::address_v4::loopback(), port), ec);
  if (ec) return {};
  Request req{method, target, 11};
  req.set(http::field::host, host);
  req.keep_alive(false);
  http::write(stream, req, ec);
  if (ec) return {};
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A HEAD response may announce a length but carries no body; without this the parser would wait
  // for one.
  parser.skip(method == http::verb::head);
  http::read(stream, buffer, parser, ec);
  if (ec) return {};
  BrowserAnswer answer;
  answer.status = parser.get().result_int();
  answer.body = parser.get().body();
  for (const auto& field : parser.get()) answer.headers[std::string(field.name_string())] = std::string(field.value());
  return answer;
}

std::map<std::string, std::string> fragmentMembers(const std::string& url) {
  std::map<std::string, std::string> members;
  const auto hash = url.find('#');
  if (hash == std::string::npos) return members;
  const std::string target = "/?" + url.substr(hash + 1);  // the view below refers to it
  auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) return members;
  // For a repeated name the first value is kept.
  for (auto param : parsed->params()) members.emplace(param.key, param.value);
  return members;
}

}  // namespace zemlor::test

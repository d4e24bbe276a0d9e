// Test harness: a server running on its own thread, and WebSocket and HTTP
// clients whose every wait is bounded.
#pragma once

#include "server.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <boost/url.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

namespace ztest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr auto kWait = std::chrono::seconds(5);

// Runs the context until `ready()` or the time bound; false on timeout.
inline bool runUntil(asio::io_context& ioc, const std::function<bool()>& ready,
                     std::chrono::steady_clock::duration bound = kWait) {
  ioc.restart();
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!ready() && std::chrono::steady_clock::now() < deadline) {
    if (ioc.run_one_until(deadline) == 0 && ioc.stopped()) break;
  }
  return ready();
}

// Holds a server's one thread while it lives, so that a test can put requests
// on several connections before the server reads any of them.
class Pause {
 public:
  explicit Pause(asio::io_context& ioc) {
    std::promise<void> held;
    auto heldNow = held.get_future();
    asio::post(ioc, [held = std::move(held), released = release_.get_future()]() mutable {
      held.set_value();
      released.wait_for(kWait);
    });
    if (heldNow.wait_for(kWait) != std::future_status::ready) throw std::runtime_error("the server did not pause");
  }
  Pause(const Pause&) = delete;
  Pause& operator=(const Pause&) = delete;
  ~Pause() { release_.set_value(); }

 private:
  std::promise<void> release_;
};

// A folder of its own for one test's files, removed with everything in it.
struct TempFolder {
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("zemlor-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
  TempFolder() { std::filesystem::create_directories(path); }
  ~TempFolder() { std::filesystem::remove_all(path); }
  std::string file(const std::string& name, const std::string& text = "") const {
    if (!text.empty()) std::ofstream(path / name) << text;
    return (path / name).string();
  }
  static int& counter() {
    static int next = 0;
    return next;
  }
};

class RunningServer {
 public:
  explicit RunningServer(zemlor::server::Options options) : server_(std::move(options)) {
    port_ = server_.listen();
    thread_ = std::thread([this] { server_.run(); });
  }
  ~RunningServer() {
    server_.stop();
    thread_.join();
  }
  unsigned short port() const { return port_; }
  std::string origin() const { return server_.origin(); }
  std::string summary() const { return server_.summary(); }
  asio::io_context& context() { return server_.context(); }

 private:
  zemlor::server::Server server_;
  unsigned short port_ = 0;
  std::thread thread_;
};

// A WebSocket client of the server. Its Beast stream lives in harness.cpp,
// compiled once, so that each test file does not build the client anew.
class Client {
 public:
  struct Handshake {
    std::unique_ptr<Client> client;
    unsigned status = 0;  // 101 when upgraded
    std::string refusal;  // the refusal header's value, when refused with one
  };

  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  static Handshake open(unsigned short port, const std::string& target, const Headers& headers);

  // Binary frames carry bytes that a text frame may not (the server reads both kinds alike).
  void send(const std::string& text, bool binary = false);
  void send(const json::object& command) { send(json::serialize(command)); }

  // The next event; throws when none arrives in time or the connection ends.
  json::object next(std::chrono::steady_clock::duration bound = kWait);

  // Reads events until one satisfies `match`; the ones before it are skipped.
  // `bound` is the longest wait for each event, for steps that wait out one of the server's own delays.
  json::object until(const std::function<bool(const json::object&)>& match,
                     std::chrono::steady_clock::duration bound = kWait) {
    for (int i = 0; i < 100; ++i) {
      json::object event = next(bound);
      if (match(event)) return event;
    }
    throw std::runtime_error("expected event never came");
  }
  json::object next(std::string_view type) {
    return until([type](const json::object& e) { return e.at("type").as_string() == type; });
  }
  json::object state(const std::function<bool(const json::object&)>& match,
                     std::chrono::steady_clock::duration bound = kWait) {
    return until([&](const json::object& e) { return e.at("type").as_string() == "state" && match(e); }, bound);
  }

  // True when the server closes the connection (events before that are skipped).
  bool closedByServer();

  // True when the server pings within the time bound.
  bool pinged();

  // Reads, answering every ping as a WebSocket client must, until the
  // server has pinged `count` times in all; false when the connection ends
  // first or `bound` passes. Each event read meanwhile goes to `seen` with
  // the count of pings before it.
  bool answerPings(int count, std::chrono::steady_clock::duration bound,
                   const std::function<void(const json::object& event, int pings)>& seen = {});

 private:
  struct Link;
  std::unique_ptr<Link> link_;
};

struct Reply {
  unsigned status = 0;
  std::string body;
  std::string contentType;
};

// Sends one request over an open stream (plain or TLS) and reads the answer.
template <class Stream>
Reply exchange(asio::io_context& ioc, Stream& stream, http::request<http::string_body>& request) {
  request.prepare_payload();
  bool done = false;
  beast::error_code ec;
  http::async_write(stream, request, [&](beast::error_code e, std::size_t) { ec = e, done = true; });
  if (!runUntil(ioc, [&] { return done; }) || ec) throw std::runtime_error("cannot send request");

  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  done = false;
  http::async_read(stream, buffer, response, [&](beast::error_code e, std::size_t) { ec = e, done = true; });
  if (!runUntil(ioc, [&] { return done; }) || ec) throw std::runtime_error("no answer");
  return {response.result_int(), response.body(), std::string(response[http::field::content_type])};
}

// Connects to 127.0.0.1:port from the loopback address `from`, so that a test
// can play several peers (all of 127.0.0.0/8 is loopback).
void connectFrom(asio::io_context& ioc, beast::tcp_stream& stream, unsigned short port,
                 const std::string& from = "127.0.0.1");

// One plain HTTP request from `from`, with a JSON body when one is given.
Reply httpRequest(unsigned short port, http::verb verb, const std::string& target, const std::string& body = "",
                  const Headers& headers = {}, const std::string& from = "127.0.0.1");

inline std::string text(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

inline const json::array& list(const json::object& object, std::string_view key) {
  static const json::array empty;
  const json::value* value = object.if_contains(key);
  return value && value->is_array() ? value->get_array() : empty;
}

}  // namespace ztest

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace ztest {

// Options for a throw-away server on a free loopback port.
inline zemlor::server::Options testOptions(const std::string& data = ":memory:") {
  zemlor::server::Options options;
  options.address = "127.0.0.1";
  options.port = 0;
  options.data = data;
  return options;
}

// The S256 challenge of RFC 7636, computed independently of the server's helpers.
inline std::string s256(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  unsigned char encoded[64] = {};
  int length = EVP_EncodeBlock(encoded, digest, sizeof digest);
  std::string text(reinterpret_cast<char*>(encoded), length);
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text.substr(0, text.find('='));
}

// Lower-case hex SHA-256: how the server stores tokens.
inline std::string sha256Hex(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : digest) hex += {kDigits[byte >> 4], kDigits[byte & 0x0F]};
  return hex;
}

struct Pkce {
  std::string verifier;
  std::string challenge;
};

inline Pkce makePkce(const std::string& seed) {
  std::string verifier = (seed + std::string(43, 'v')).substr(0, 43);
  return {verifier, s256(verifier)};
}

inline Reply devSignIn(unsigned short port, const std::string& origin, const json::object& body) {
  return httpRequest(port, http::verb::post, "/api/dev/signin", json::serialize(body), {{"Origin", origin}});
}

inline Reply exchange(unsigned short port, const std::string& origin, const std::string& body) {
  return httpRequest(port, http::verb::post, "/api/desktop/exchange", body, {{"Origin", origin}});
}

inline std::string exchangeBody(const std::string& code, std::int64_t port, const std::string& verifier) {
  return json::serialize(json::object{{"code", code}, {"port", port}, {"verifier", verifier}});
}

// The whole browser sign-in without a browser: page endpoint, then exchange. Returns the token.
inline std::string signInThroughWebsite(unsigned short port, const std::string& origin, const std::string& email,
                                        const std::string& name) {
  Pkce pkce = makePkce(email);
  Reply issued = devSignIn(port, origin, {{"email", email}, {"name", name}, {"challenge", pkce.challenge}, {"port", 40000}});
  if (issued.status != 200) throw std::runtime_error("sign-in page refused: " + issued.body);
  std::string code(json::parse(issued.body).at("code").as_string());
  Reply token = exchange(port, origin, exchangeBody(code, 40000, pkce.verifier));
  if (token.status != 200) throw std::runtime_error("exchange refused: " + token.body);
  return std::string(json::parse(token.body).at("token").as_string());
}

}  // namespace ztest

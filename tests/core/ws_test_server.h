#pragma once
// A WebSocket server on a loopback address for tests of the server link.
// Each accepted connection runs a script (a coroutine) on the server's own
// thread; a watchdog closes every connection after a few seconds, so no test
// can hang on it.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "test_certificates.h"

namespace zemlor::testing {

namespace asio = boost::asio;

// The server's side of one open connection.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual asio::awaitable<void> send(std::string payload, bool binary = false) = 0;
  // The next data message, or none when the connection ended; then
  // closeCode() holds the code of the client's close frame, if one came.
  virtual asio::awaitable<std::optional<std::string>> receive() = 0;
  virtual asio::awaitable<void> ping() = 0;
  virtual asio::awaitable<void> close(std::uint16_t code) = 0;
  virtual asio::awaitable<void> wait(std::chrono::milliseconds time) = 0;
  virtual std::optional<std::uint16_t> closeCode() const = 0;
  // Sets a tiny receive buffer and stops reading, so the client's writes stall.
  virtual void stopReading() = 0;
};

using Script = std::function<asio::awaitable<void>(Peer&)>;

struct UpgradeSeen {
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
};

struct ServerOptions {
  std::string address = "127.0.0.1";  // or "::1"
  std::optional<KeyPair> tls;         // wss with this certificate
  unsigned refuseWith = 0;            // answer the upgrade with this status
  std::map<std::string, std::string> refusalHeaders;  // and these headers
  std::function<void()> beforeUpgrade;  // runs when the request is in, before the answer
  std::chrono::milliseconds upgradeDelay{0};
  Script script;  // after the upgrade; the connection closes when it returns
};

class WsTestServer {
 public:
  explicit WsTestServer(ServerOptions options);
  ~WsTestServer();
  WsTestServer(const WsTestServer&) = delete;
  WsTestServer& operator=(const WsTestServer&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:PORT/ws", "wss://[::1]:PORT/ws" and the like.
  std::string url(const std::string& path = "/ws") const;
  std::vector<UpgradeSeen> upgrades() const;
  // Waits (bounded) until n connections have ended on the server's side.
  bool waitForEnded(int n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace zemlor::testing

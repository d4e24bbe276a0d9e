// zemlor-server: one listener serving the website and the chat WebSocket on
// one port, driven by a single-threaded io_context (no locks needed).
#pragma once

#include "hub.h"
#include "oidc.h"
#include "options.h"
#include "rate.h"
#include "store.h"
#include "website.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl/context.hpp>

#include <map>
#include <memory>
#include <string>
#include <utility>

namespace zemlor::server {

// Holds one place in a count of open connections for as long as it lives.
class Seat {
 public:
  template <class Counts>
  Seat(std::shared_ptr<Counts> owner, std::size_t& count) : owner_(std::move(owner)), count_(&count) {
    ++*count_;
  }
  Seat(Seat&& other) noexcept : owner_(std::move(other.owner_)), count_(std::exchange(other.count_, nullptr)) {}
  Seat& operator=(Seat&&) = delete;
  ~Seat() {
    if (count_) --*count_;
  }

 private:
  std::shared_ptr<void> owner_;  // keeps the count alive
  std::size_t* count_;
};

class Server {
 public:
  // Opens the data file and prepares everything; throws std::runtime_error on failure.
  explicit Server(Options options);

  // Binds the listener and starts accepting; returns the bound port (useful with port 0).
  unsigned short listen();
  // Serves until stop(); call from one thread.
  void run();
  // Safe from any thread.
  void stop();

  std::string origin() const { return origin_; }
  std::string chatUrl() const;
  boost::asio::io_context& context() { return ioc_; }

  // Open connections, counted for the limits. Sessions may outlive the server
  // object while the event loop is torn down, so they share ownership.
  struct Counts {
    std::size_t sockets = 0;
    std::map<AccountId, std::size_t> perAccount;  // chat connections, handshakes included
  };

  // Shared with every session: all of it is used on the server's one thread.
  struct Shared {
    const Options& options;
    Hub& hub;
    Website& website;
    std::shared_ptr<Counts> counts;
    std::map<boost::asio::ip::address, TokenBucket> failedUpgrades;
  };

 private:
  void accept();

  boost::asio::io_context ioc_;  // first: destroyed last, after everything that uses it
  Options options_;
  Store store_;
  Hub hub_;
  Website website_;
  std::unique_ptr<OidcSignIn> oidc_;  // null: no OpenID provider configured
  std::unique_ptr<boost::asio::ssl::context> tls_;  // null: plain HTTP and WebSocket
  Shared shared_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer acceptBackoff_;
  std::string origin_;
};

}  // namespace zemlor::server

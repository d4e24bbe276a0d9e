// zemlor-server: one listener serving the website and the chat WebSocket on
// one port, driven by a single-threaded io_context (no locks needed).
#pragma once

#include "address_buckets.h"
#include "common/seat.h"
#include "hub.h"
#include "oidc.h"
#include "options.h"
#include "rate.h"
#include "store.h"
#include "tls.h"
#include "website.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl/context.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace zemlor::server {

// Holds one socket's place in the count of all sockets and in its address's
// count for as long as it lives; an address with none left is forgotten.
class SocketSeat {
 public:
  template <class Counts>
  SocketSeat(std::shared_ptr<Counts> owner, const boost::asio::ip::address& address)
      : release_([owner, address] {
          --owner->sockets;
          if (--owner->perAddress[address] == 0) owner->perAddress.erase(address);
        }) {
    ++owner->sockets;
    ++owner->perAddress[address];
  }
  SocketSeat(SocketSeat&& other) noexcept : release_(std::exchange(other.release_, nullptr)) {}
  SocketSeat& operator=(SocketSeat&&) = delete;
  ~SocketSeat() {
    if (release_) release_();
  }

 private:
  std::function<void()> release_;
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

  // The public origin (publicOrigin() with the bound port).
  std::string origin() const { return origin_; }
  // Where the server listens, as a chat URL.
  std::string chatUrl() const;
  // What the owner needs after start: the address friends use, the
  // certificate's fingerprint, the ways to sign in, TURN. One line each.
  std::string summary() const;
  boost::asio::io_context& context() { return ioc_; }

  // Open connections, counted for the limits. Sessions may outlive the server
  // object while the event loop is torn down, so they share ownership.
  struct Counts {
    std::size_t sockets = 0;
    std::map<boost::asio::ip::address, std::size_t> perAddress;  // sockets by the peer's address
    std::map<AccountId, std::size_t> perAccount;  // chat connections, handshakes included
  };

  // Shared with every session: all of it is used on the server's one thread.
  struct Shared {
    const Options& options;
    Hub& hub;
    Website& website;
    std::shared_ptr<Counts> counts;
    AddressBuckets failedUpgrades;
  };

 private:
  void accept();
  void watchWithdrawals();

  boost::asio::io_context ioc_;  // first: destroyed last, after everything that uses it
  Options options_;
  Store store_;
  Hub hub_;
  Website website_;
  std::unique_ptr<OidcSignIn> oidc_;  // null: no OpenID provider configured
  std::optional<CertificateFiles> certificates_;     // none: plain HTTP and WebSocket
  std::unique_ptr<boost::asio::ssl::context> tls_;  // null: plain HTTP and WebSocket
  Shared shared_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer acceptBackoff_;
  boost::asio::steady_timer withdrawals_;
  std::int64_t dataVersion_ = 0;
  std::string origin_;
};

}  // namespace zemlor::server

// zemlor-server: one listener serving the website and the chat WebSocket on
// one port, driven by a single-threaded io_context (no locks needed).
#pragma once

#include "hub.h"
#include "options.h"
#include "store.h"
#include "website.h"

#include <boost/asio.hpp>

#include <string>

namespace zemlor::server {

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

  // Shared with every session: all of it is used on the server's one thread.
  struct Shared {
    const Options& options;
    Hub& hub;
    Website& website;
  };

 private:
  void accept();

  boost::asio::io_context ioc_;  // first: destroyed last, after everything that uses it
  Options options_;
  Store store_;
  Hub hub_;
  Website website_;
  Shared shared_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string origin_;
};

}  // namespace zemlor::server

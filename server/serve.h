// Serving one accepted connection, plain or TLS, and the guard every step
// of a connection runs under. It knows nothing of how a session reads or
// writes (sessions.h).
#pragma once

#include "server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <exception>
#include <iostream>
#include <string_view>

namespace zemlor::server {

inline void logFailure(std::string_view where, const std::exception& failure) {
  std::cerr << "zemlor-server: " << where << ": " << failure.what() << "\n";
}

// Runs one step for one connection; an exception is logged and reported as
// false, so that only this connection is dropped and the server goes on.
template <class Step>
bool guarded(std::string_view where, Step&& step) {
  try {
    step();
    return true;
  } catch (const std::exception& failure) {
    logFailure(where, failure);
  } catch (...) {
    std::cerr << "zemlor-server: " << where << ": unknown failure\n";
  }
  return false;
}

// Serves one accepted connection until it closes: website requests, and the
// chat WebSocket that one of them may upgrade to.
void servePlain(boost::asio::ip::tcp::socket socket, const boost::asio::ip::address& peer, Server::Shared& shared,
                SocketSeat seat);
void serveTls(boost::asio::ip::tcp::socket socket, const boost::asio::ip::address& peer, Server::Shared& shared,
              SocketSeat seat, boost::asio::ssl::context& tls);

}  // namespace zemlor::server

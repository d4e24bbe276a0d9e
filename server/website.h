// The product website's stand-in on the chat server's port: the sign-in page
// at /register, its code endpoint, and the desktop API (exchange, logout,
// redeem an invitation). It knows the peer's address only to keep one address
// from taking what everyone shares; it knows nothing of sockets.
#pragma once

#include "address_buckets.h"
#include "hub.h"
#include "options.h"

#include <boost/asio/ip/address.hpp>

#include <boost/beast/http.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <string>

namespace zemlor::server {

namespace http = boost::beast::http;

class OidcSignIn;

class Website {
 public:
  using Address = boost::asio::ip::address;

  // `standInForm` enables the password-less sign-in page; only sensible where
  // nobody but this machine's user can reach it.
  Website(Hub& hub, const Options& options, bool standInForm);

  // The scheme, host and port browsers use for this server; POSTs must carry it as Origin.
  void setOrigin(std::string origin) { origin_ = std::move(origin); }

  // Signs people in through this provider instead of the stand-in form.
  void setProvider(OidcSignIn* provider) { provider_ = provider; }

  using Respond = std::function<void(http::response<http::string_body>)>;
  // Answers now, or later when the answer waits on the provider. `peer` is the
  // address the request came from.
  void handle(const http::request<http::string_body>& request, const Address& peer, Respond respond);
  http::response<http::string_body> handle(const http::request<http::string_body>& request, const Address& peer);

 private:
  struct PendingCode {
    AccountId account = 0;
    std::string challenge;
    std::int64_t port = 0;
    std::chrono::steady_clock::time_point expires;
  };
  http::response<http::string_body> devSignIn(const http::request<http::string_body>& request);
  http::response<http::string_body> exchange(const http::request<http::string_body>& request);
  http::response<http::string_body> logout(const http::request<http::string_body>& request);
  http::response<http::string_body> redeem(const http::request<http::string_body>& request, const Address& peer);
  void startProviderSignIn(const http::request<http::string_body>& request, const Address& peer, Respond respond);
  void finishProviderSignIn(const http::request<http::string_body>& request, const Address& peer, Respond respond);
  // A one-time code for the desktop client's exchange; nothing when too many wait.
  std::optional<std::string> issueCode(AccountId account, const std::string& challenge, std::int64_t port);
  void dropExpiredCodes();

  Hub& hub_;
  std::chrono::seconds codeLifetime_;
  bool devSignIn_;
  OidcSignIn* provider_ = nullptr;
  std::string origin_;
  std::map<std::string, PendingCode> codes_;  // keyed by the code's hash
  AddressBuckets refusedInvitations_;          // invitations cannot be guessed at quickly
};

}  // namespace zemlor::server

// The product website's stand-in on the chat server's port: the sign-in page
// at /register, its code endpoint, and the desktop API (exchange, logout).
#pragma once

#include "hub.h"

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
  // `devSignIn` enables the password-less sign-in page; only sensible on loopback.
  Website(Hub& hub, std::chrono::seconds codeLifetime, bool devSignIn);

  // The scheme, host and port browsers use for this server; POSTs must carry it as Origin.
  void setOrigin(std::string origin) { origin_ = std::move(origin); }

  // Signs people in through this provider instead of the stand-in form.
  void setProvider(OidcSignIn* provider) { provider_ = provider; }

  using Respond = std::function<void(http::response<http::string_body>)>;
  // Answers now, or later when the answer waits on the provider.
  void handle(const http::request<http::string_body>& request, Respond respond);
  http::response<http::string_body> handle(const http::request<http::string_body>& request);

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
  void startProviderSignIn(const http::request<http::string_body>& request, Respond respond);
  void finishProviderSignIn(const http::request<http::string_body>& request, Respond respond);
  // A one-time code for the desktop client's exchange; nothing when too many wait.
  std::optional<std::string> issueCode(AccountId account, const std::string& challenge, std::int64_t port);
  void dropExpiredCodes();

  Hub& hub_;
  std::chrono::seconds codeLifetime_;
  bool devSignIn_;
  OidcSignIn* provider_ = nullptr;
  std::string origin_;
  std::map<std::string, PendingCode> codes_;  // keyed by the code's hash
};

}  // namespace zemlor::server

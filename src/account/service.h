#pragma once
// The host's client of the website's desktop API: trading the browser's
// one-time code for a token, and giving a token up.

#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "../context.h"
#include "../error.h"

namespace zemlor::account {

// What the website answers to "exchange".
struct ExchangeAnswer {
  std::string Token;
};

// Every call reads at most this much of an answer body.
inline constexpr std::size_t kMaxAnswerBytes = 16384;

class Service {
 public:
  // pinnedRoots (PEM), when given, are the only roots the website's certificate may chain to.
  explicit Service(std::string origin, std::string pinnedRoots = {})
      : origin_(std::move(origin)), pinnedRoots_(std::move(pinnedRoots)) {}

  // Trades the browser's one-time code and the verifier for a token.
  Result<std::string> Exchange(const Context& ctx, const std::string& code, const std::string& verifier,
                               int port) const;
  // Gives the token up at the website.
  Error Logout(const Context& ctx, const std::string& token) const;

 private:
  // One call of the desktop API: POST with a JSON body, or GET without one.
  // A 200 answer is decoded into result when one is given.
  Error request(const Context& ctx, const std::string& operation, const std::string& token,
                const std::optional<boost::json::value>& body, ExchangeAnswer* result) const;

  std::string origin_;
  std::string pinnedRoots_;
};

}  // namespace zemlor::account

#pragma once
// The host's client of the website's desktop API: trading the browser's
// one-time code, or an invitation, for a token, and giving a token up. It
// knows the calls and their answers; not where the website is (origin.h) nor
// where tokens are kept.

#include <optional>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "context.h"
#include "error.h"

namespace zemlor::account {

// What the website answers to "exchange" and "redeem".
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
  // Trades an invitation from the connection file for a token, with no browser.
  Result<std::string> Redeem(const Context& ctx, const std::string& invitation) const;
  // Gives the token up at the website.
  Error Logout(const Context& ctx, const std::string& token) const;

 private:
  // One call of the desktop API: POST with a JSON body, or GET without one.
  // A 200 answer is decoded into result when one is given.
  Error request(const Context& ctx, const std::string& operation, const std::string& token,
                const std::optional<boost::json::value>& body, ExchangeAnswer* result) const;
  // A call whose 200 answer must carry a token; one without is
  // ErrSignInRequired, and a 401 answer is `refused`.
  Result<std::string> tokenFor(const Context& ctx, const std::string& operation, boost::json::object body,
                               const Error& refused) const;

  std::string origin_;
  std::string pinnedRoots_;
};

}  // namespace zemlor::account

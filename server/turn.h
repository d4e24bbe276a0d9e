// TURN credentials in the shared-secret scheme coturn implements
// (use-auth-secret): the relay checks them with the same secret, so the chat
// server never has to tell it about accounts.
#pragma once

#include "store.h"

#include <boost/json.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace zemlor::server {

// Long enough for a long evening on air; each snapshot hands out fresh ones.
inline constexpr std::chrono::hours kTurnCredentialLifetime{12};

struct TurnCredential {
  std::string username;    // "<expiry as unix time>:<account id>"
  std::string credential;  // base64 of HMAC-SHA1(secret, username)
};

TurnCredential turnCredential(const std::string& secret, AccountId account, std::int64_t expiresAt);

// One ICE server entry for the TURN URLs with credentials valid from `now`.
boost::json::object turnServer(const std::vector<std::string>& urls, const std::string& secret, AccountId account,
                               std::chrono::system_clock::time_point now);

}  // namespace zemlor::server

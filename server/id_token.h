// Checks of an OpenID Connect ID token: its signature against the provider's
// published keys (JWKS) and the claims that bind it to this server and to one
// sign-in attempt.
#pragma once

#include <boost/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;

namespace zemlor::server {

// The provider's signing keys, by key id. Keys this server cannot use (other
// types, curves, encryption keys, broken members) are left out.
class KeySet {
 public:
  struct Key {
    std::shared_ptr<EVP_PKEY> key;
    std::string type;       // "RSA" or "EC"
    std::string algorithm;  // the key's "alg", empty when it does not name one
  };

  // Nothing when the text is not a JWKS document at all.
  static std::optional<KeySet> parse(std::string_view jwks);

  // The key for a token's header: by its "kid", or the only key when the header names none.
  const Key* find(const std::string& kid) const;
  bool empty() const { return keys_.empty(); }

 private:
  std::multimap<std::string, Key> keys_;  // by "kid"; a key without one is under ""
};

// A compact JWS split and decoded; nothing about it is checked yet.
struct IdToken {
  std::string algorithm;  // the header's "alg"
  std::string keyId;      // the header's "kid", maybe empty
  boost::json::object claims;
  std::string signedPart;  // header "." payload, as sent
  std::string signature;   // raw bytes
};

std::optional<IdToken> parseIdToken(std::string_view compact);

enum class TokenCheck {
  ok,
  malformed,
  unsupportedAlgorithm,  // "none", HMAC, or anything else not signed by the provider's public key
  unknownKey,
  badSignature,
  wrongIssuer,
  wrongAudience,
  expired,
  wrongNonce,
};

TokenCheck verifySignature(const IdToken& token, const KeySet& keys);

struct TokenExpectations {
  std::string issuer;
  std::string clientId;
  std::string nonce;
  std::chrono::system_clock::time_point now;
  std::chrono::seconds leeway{60};  // clocks of two machines drift apart
};

TokenCheck checkClaims(const IdToken& token, const TokenExpectations& expected);

// What an account takes from a checked token.
struct Identity {
  std::string subject;
  std::optional<std::string> verifiedEmail;  // only when the provider says it verified it
  std::string name;                          // "name", maybe empty
  std::string username;                      // "preferred_username", maybe empty
};

// Nothing when the token lacks a usable "sub".
std::optional<Identity> identityOf(const IdToken& token);

}  // namespace zemlor::server

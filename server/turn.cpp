/*
 * Derives a TURN login from a shared secret, an expiry and an account id, and packs it with the
 * relay URLs into one JSON entry; nothing is stored, so equal inputs give equal credentials.
 */
#include "turn.h"

#include "common/base64.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace zemlor::server {

namespace json = boost::json;

TurnCredential turnCredential(const std::string& secret, AccountId account, std::int64_t expiresAt) {
  std::string username = std::to_string(expiresAt) + ":" + std::to_string(account);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLength = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(username.data()),
       username.size(), mac, &macLength);
  // Only the macLength bytes HMAC wrote are encoded, 20 for SHA-1, not the whole buffer.
  return {std::move(username), base64(std::string_view(reinterpret_cast<const char*>(mac), macLength))};
}

json::object turnServer(const std::vector<std::string>& urls, const std::string& secret, AccountId account,
                        std::chrono::system_clock::time_point now) {
  // The expiry is absolute: twelve hours are 43200 seconds, so at Unix time 1000 account 7 gets
  // the username "44200:7".
  auto expiresAt = std::chrono::duration_cast<std::chrono::seconds>((now + kTurnCredentialLifetime).time_since_epoch());
  TurnCredential credential = turnCredential(secret, account, expiresAt.count());
  json::array list;
  for (const auto& url : urls) list.emplace_back(url);
  return {{"urls", std::move(list)}, {"username", credential.username}, {"credential", credential.credential}};
}

}  // namespace zemlor::server

#include "turn.h"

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
  unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int encodedLength = EVP_EncodeBlock(encoded, mac, static_cast<int>(macLength));
  return {std::move(username), std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(encodedLength))};
}

json::object turnServer(const std::vector<std::string>& urls, const std::string& secret, AccountId account,
                        std::chrono::system_clock::time_point now) {
  auto expiresAt = std::chrono::duration_cast<std::chrono::seconds>((now + kTurnCredentialLifetime).time_since_epoch());
  TurnCredential credential = turnCredential(secret, account, expiresAt.count());
  json::array list;
  for (const auto& url : urls) list.emplace_back(url);
  return {{"urls", std::move(list)}, {"username", credential.username}, {"credential", credential.credential}};
}

}  // namespace zemlor::server

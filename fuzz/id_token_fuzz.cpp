// The OpenID provider's key set and an ID token from any bytes (the key set
// before the first line break, the token after it): parsing never crashes,
// and no algorithm outside the public-key ones ever passes the signature check.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "id_token.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto split = input.find('\n');
  const auto keys = zemlor::server::KeySet::parse(input.substr(0, split));
  const auto token = zemlor::server::parseIdToken(split == std::string_view::npos ? input : input.substr(split + 1));
  if (!keys || !token) return 0;

  auto check = zemlor::server::verifySignature(*token, *keys);
  const std::string_view alg = token->algorithm;
  bool publicKeyAlgorithm = alg == "RS256" || alg == "RS384" || alg == "RS512" || alg == "ES256" || alg == "ES384";
  if (!publicKeyAlgorithm) FUZZ_CHECK(check == zemlor::server::TokenCheck::unsupportedAlgorithm);
  zemlor::server::checkClaims(*token, {"https://issuer.test", "client", "nonce", {}});
  zemlor::server::identityOf(*token);
  return 0;
}

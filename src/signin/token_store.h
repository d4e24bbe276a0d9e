#pragma once
// The protected per-user store of sign-in tokens, one value per website
// origin under "Software\Zemlor\Sessions". One implementation per platform:
// token_windows.cpp (DPAPI + registry), token_linux.cpp (Secret Service).

#include <string>

#include "error.h"

namespace zemlor {

class TokenStore {
 public:
  virtual ~TokenStore() = default;
  // The stored token, or empty when there is none or it cannot be read.
  virtual std::string loadToken(const std::string& origin) = 0;
  // Writes the token, or deletes it when the token is empty.
  virtual Error storeToken(const std::string& origin, const std::string& token) = 0;
};

// The store of the platform the program was built for.
TokenStore& platformTokenStore();

}  // namespace zemlor

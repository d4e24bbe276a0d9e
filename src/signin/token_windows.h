#pragma once
// The token store on Windows: one REG_BINARY value per website origin under
// HKEY_CURRENT_USER\Software\Zemlor\Sessions, holding the token sealed with
// DPAPI for the current user.

#include <string>

#include "error.h"

namespace zemlor::windows {

inline constexpr const wchar_t* kSessionsKey = L"Software\\Zemlor\\Sessions";

// DPAPI protect (seal) or unprotect for the current user.
Result<std::string> protect(const std::string& data, bool seal);
// The stored token, or empty when there is none or it cannot be read.
std::string loadToken(const std::string& origin);
// Writes the token, or deletes it when the token is empty.
Error storeToken(const std::string& origin, const std::string& token);

}  // namespace zemlor::windows

#pragma once
// The website origin the host talks to, and the shared sign-in-required error.

#include <string>

#include "../error.h"

namespace zemlor::account {

// "Требуется вход через Google"; recognised by identity (Error::is).
extern const Error ErrSignInRequired;

// The website origin from ZEMLOR_WEB_ORIGIN or the built-in default; read
// afresh on every call.
Result<std::string> Website();

}  // namespace zemlor::account

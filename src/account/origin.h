#pragma once
// The website origin the host talks to, and the shared sign-in-required error.

#include <string>

#include "../error.h"

namespace zemlor::account {

// "Требуется вход через Google"; recognised by identity (Error::is).
extern const Error ErrSignInRequired;

// The website origin: ZEMLOR_WEB_ORIGIN, else the connection file's
// "website", else the built-in default. Read afresh on every call.
Result<std::string> Website();

// The website and the certificates its TLS link must chain to.
struct Site {
  std::string origin;
  std::string pinnedRoots;  // PEM; empty: the system's trusted roots
};

// Website() with its trust: the connection file's pinned certificates when the
// file names a website and the origin in use has the chat URL's host and port
// (one server, one certificate); otherwise the system's roots.
Result<Site> CurrentSite();

}  // namespace zemlor::account

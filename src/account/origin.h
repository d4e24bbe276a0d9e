#pragma once
// The website origin the host talks to, and the shared sign-in-required error.
// It knows how the origin follows from the environment and the connection
// file; not what the website answers.

#include <string>

#include "../config.h"
#include "../error.h"

namespace zemlor::account {

// "Требуется вход через Google"; recognised by identity (Error::is).
extern const Error ErrSignInRequired;

// The server's certificate does not verify against the certificates the
// connection file pins: the server was set up anew, or is another one, and
// only a new file from its host helps.
extern const Error ErrStaleCertificate;

// The website origin: ZEMLOR_WEB_ORIGIN, else the connection file's
// "website", else the chat URL's own origin (ws gives http, wss https, same
// host and port). Read afresh on every call.
Result<std::string> Website();

// The website and what the connection file says about signing in there.
struct Site {
  std::string origin;
  std::string pinnedRoots;  // PEM; empty: the system's trusted roots
  std::string invitation;   // the file's invitation; empty: sign in through the browser
};

// Website() with its trust: the connection file's pinned certificates when
// the origin in use has the chat URL's host and port (one server, one
// certificate); otherwise the system's roots.
Result<Site> CurrentSite();

// Tokens are kept by website origin and sent to the chat server, so a file
// whose website lies elsewhere than its chat server would hand one server's
// token to another: refused, unless ZEMLOR_WEB_ORIGIN (the user's own
// choice) decides the website.
Error OneServer(const serverConfig& settings);

}  // namespace zemlor::account

#pragma once
// The website origin the host talks to, and the shared sign-in-required error.
// It knows how the origin follows from the environment and the connection
// file; not what the website answers.

#include <string>

#include "error.h"
#include "link/config.h"
#include "link/dial.h"

namespace zemlor::account {

// The link's refusals (link/dial.h), under the names the website client and
// App know them by: the website refuses a token with the very same error.
using zemlor::ErrSignInRequired;
using zemlor::ErrStaleCertificate;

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

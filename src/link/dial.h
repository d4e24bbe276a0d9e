#pragma once
// Opening the WebSocket link to the chat server.

#include <memory>
#include <optional>
#include <string>

#include "link/connection.h"
#include "context.h"
#include "error.h"

namespace zemlor {

// "Требуется вход через Google": the server refused the sign-in token.
// Recognised by identity (Error::is).
extern const Error ErrSignInRequired;

// The server refused the sign-in token because its owner revoked this
// person's access: signing in again does not help, a new invitation does.
// Recognised by identity; the page knows it by its text.
extern const Error ErrAccessWithdrawn;

// The server's certificate does not verify against the certificates the
// connection file pins: the server was set up anew, or is another one, and
// only a new file from its host helps.
extern const Error ErrStaleCertificate;

// The dial's text for every failure that has no text of its own.
inline constexpr const char* kDialFailed = "Не удалось подключиться к серверу. Проверьте сеть и файл подключения";

// Checks the server URL and connection settings, then performs the opening
// handshake. Failures carry the user's texts; a 401 answer is
// ErrSignInRequired itself, or ErrAccessWithdrawn when the server says so.
Result<std::shared_ptr<Connection>> dial(const Context& ctx, const std::string& url, const std::string& connectionKey,
                                         const std::string& certificate, const std::string& name,
                                         const std::string& signInToken, const LinkDeadlines& deadlines = {});

// The steps of dial that need no network, exposed for tests.
struct DialTarget {
  Endpoint endpoint;
  Error error;
};
DialTarget serverEndpoint(const std::string& url, const std::string& name);
// Reads every certificate of a PEM text into DER; other blocks and
// certificates that fail to parse are skipped.
TrustedRoots readCertificates(const std::string& pem);

}  // namespace zemlor

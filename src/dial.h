#pragma once
// Opening the WebSocket link to the chat server.

#include <memory>
#include <optional>
#include <string>

#include "connection.h"
#include "context.h"
#include "error.h"

namespace zemlor {

// The dial's text for every failure that has no text of its own.
inline constexpr const char* kDialFailed = "Не удалось подключиться к серверу. Проверьте сеть и файл подключения";

// Checks the server URL and connection settings, then performs the opening
// handshake. Failures carry the user's texts; a 401 answer is
// account::ErrSignInRequired itself.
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

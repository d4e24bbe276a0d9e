#pragma once
// Why the chat server refused a WebSocket upgrade, when the status alone does
// not say: one response header, named here for the server that sets it and
// the host that reads it. It knows nothing of what the user is told.

#include <string_view>

namespace zemlor {

inline constexpr std::string_view kRefusalHeader = "X-Zemlor-Refusal";

// With 401: the sign-in token was a person's whose access the owner revoked,
// so signing in again does not help; only a new invitation does.
inline constexpr std::string_view kRefusalWithdrawn = "withdrawn";

}  // namespace zemlor

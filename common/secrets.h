#pragma once
// Secrets: random values from the system's cryptographic source, SHA-256,
// and the comparison whose time tells nothing. It knows bytes; not what a
// secret opens or where it is kept.

#include <cstddef>
#include <string>
#include <string_view>

namespace zemlor {

// `count` bytes from the system's cryptographic random source; throws
// std::runtime_error when the source fails.
std::string randomBytes(std::size_t count);

// 32 random bytes as 43 base64url characters: tokens, states, PKCE verifiers.
std::string randomSecret();

// The raw 32-byte SHA-256 digest.
std::string sha256(std::string_view data);

// Lower-case hex of the given bytes.
std::string hex(std::string_view bytes);

// Hex SHA-256, the form in which tokens are stored.
std::string tokenHash(std::string_view token);

// Comparison whose time depends neither on where the texts differ nor on
// their lengths.
bool equalSecrets(std::string_view a, std::string_view b);

}  // namespace zemlor

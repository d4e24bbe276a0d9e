#pragma once
// Base64 in its two alphabets: the standard padded one (HTTP Basic, TURN
// credentials) and unpadded base64url (secrets, PKCE challenges, JSON Web
// Tokens). It knows the encodings; not what the bytes are.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zemlor {

// Standard padded base64 of the given bytes.
std::string base64(std::string_view bytes);

// Unpadded base64url of the given bytes.
std::string base64url(std::string_view bytes);

// Exactly `length` characters, all of the base64url alphabet.
bool isBase64url(std::string_view text, std::size_t length);

// The bytes of unpadded base64url text; nothing for any other character, for
// padding, or for a length no encoder makes.
std::optional<std::string> fromBase64url(std::string_view text);

}  // namespace zemlor

// Small text and crypto helpers shared by the chat hub and the website.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zemlor::server {

inline constexpr std::size_t kMaxNameLength = 32;  // names of people and channels, as the page's field counts
inline constexpr std::size_t kMaxEmailLength = 254;

// Length as the browser counts it (UTF-16 code units), so limits match the page's fields.
std::size_t utf16Length(std::string_view utf8);

// Strips ASCII white space (space, tabs, line breaks) at both ends.
std::string trim(std::string_view text);

// Strict UTF-8: no overlong forms, no encoded surrogates, nothing past U+10FFFF, no cut sequences.
bool validUtf8(std::string_view text);

// A name of a person or a channel as the user meant it: valid UTF-8 with no
// control, format or bidirectional characters, trimmed of Unicode white space,
// 1 to `kMaxNameLength` characters. Nothing when the text breaks any of that.
std::optional<std::string> cleanName(std::string_view text);

// An e-mail address as people are known by (already trimmed and lower-cased):
// UTF-8 with something on both sides of an "@", no white space, at most
// `kMaxEmailLength` bytes. The one rule for the form, invitations and friend requests.
bool validEmail(std::string_view email);

// For names stored before the rule: keeps what the rule allows and cuts to the
// length limit. Empty when nothing usable is left.
std::string salvageName(std::string_view text);

// At least one character that shows: white space, control, format and other
// blank characters do not count.
bool hasVisibleCharacter(std::string_view text);

// Standard padded base64 of the given bytes.
std::string base64(std::string_view bytes);

// Unpadded base64url of the given bytes.
std::string base64url(std::string_view bytes);

bool isBase64url(std::string_view text, std::size_t length);

// The bytes of unpadded base64url text; nothing for any other character, for
// padding, or for a length no encoder makes.
std::optional<std::string> fromBase64url(std::string_view text);

// 32 bytes from the system's cryptographic random source, as 43 base64url characters.
std::string randomSecret();

// Lower-case hex of `bytes` random bytes.
std::string randomHex(std::size_t bytes);

std::string sha256(std::string_view data);

// Hex SHA-256, the form in which tokens are stored.
std::string tokenHash(std::string_view token);

// Comparison whose time does not depend on where the texts differ.
bool equalSecrets(std::string_view a, std::string_view b);

// Current UTC time in ISO 8601 with milliseconds, e.g. 2026-01-02T03:04:05.678Z.
std::string isoNow();

std::string lowerAscii(std::string_view text);

}  // namespace zemlor::server

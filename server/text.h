// Small text and crypto helpers shared by the chat hub and the website.
#pragma once

#include <string>
#include <string_view>

namespace zemlor::server {

// Length as the browser counts it (UTF-16 code units), so limits match the page's fields.
std::size_t utf16Length(std::string_view utf8);

// Strips ASCII and Unicode-agnostic white space (space, tabs, line breaks) at both ends.
std::string trim(std::string_view text);

bool hasVisibleCharacter(std::string_view text);

// Unpadded base64url of the given bytes.
std::string base64url(std::string_view bytes);

bool isBase64url(std::string_view text, std::size_t length);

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

// The rules for names and e-mail addresses as people and channels are known
// by, with the small text helpers they rest on. It knows text; not where a
// name is stored or shown. Encodings and secrets live in common/.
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

std::string lowerAscii(std::string_view text);

}  // namespace zemlor::server

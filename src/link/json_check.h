#pragma once
// The validity test for JSON relayed between the page and the chat server.
// Nothing is built or copied: a relayed message goes on as the same text.

#include <string_view>

namespace zemlor {

// True when the text holds exactly one JSON value, optionally surrounded by
// white space. Duplicate member names and bytes that are not valid UTF-8
// inside strings are accepted; nesting deeper than 10,000 levels is not.
bool isValidJson(std::string_view text);

}  // namespace zemlor

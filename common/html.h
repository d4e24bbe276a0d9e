#pragma once
// Text for HTML: the one escaper of the pages the host and the chat server
// write themselves. It knows the five characters that make markup; not what
// the pages say.

#include <string>
#include <string_view>

namespace zemlor {

// The text with &, <, >, " and ' escaped, safe inside an element or a
// quoted attribute.
std::string escapeHtml(std::string_view text);

}  // namespace zemlor

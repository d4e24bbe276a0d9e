#pragma once
// The page the callback server shows in the browser at the end of the
// browser sign-in: a small page in the app's own colours, titled "Zemlor",
// with a heading and one line of text. It has no script and loads nothing
// from elsewhere, and its policy allows nothing but its own inline style. It
// knows the page; not when which text is shown.

#include <string>
#include <string_view>

namespace zemlor {

// The whole page, with heading and text inserted as text, never as markup.
std::string handBackPage(std::string_view heading, std::string_view text);

// The Content-Security-Policy the page is served with.
const std::string& handBackPolicy();

}  // namespace zemlor

#pragma once
// application/x-www-form-urlencoded, the one form encoding of Zemlor: query
// strings the client writes and bodies the server posts to a provider. It
// knows bytes and their escapes; not which keys a form has or what a value
// means, nor anything of URLs beyond one key or value.

#include <string>
#include <string_view>

namespace zemlor {

// Letters, digits and "-_.~" stay, a space becomes "+", every other byte is
// percent-encoded (upper-case hex), so the text survives any form decoder.
std::string formEncode(std::string_view text);

// The reverse for one key or value: "+" is a space, "%XY" the byte XY.
// False on a broken escape; `out` then holds an unfinished text.
bool formDecode(std::string_view encoded, std::string& out);

}  // namespace zemlor

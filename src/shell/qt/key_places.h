#pragma once
// The keys push to talk can use, by their place on the keyboard
// (KeyboardEvent.code, as the page names them), and how the desktop's own
// layers name each: the Linux input layer's number (what an X server on
// Linux numbers keys by) and the key's symbol on a US layout (what desktop
// shortcut settings name keys by). It does not know the user's layout: a
// Russian layout changes the symbols a key types, not its place.

#include <string_view>

namespace zemlor::shell {

struct KeyPlace {
  int inputCode;            // linux/input-event-codes.h
  std::string_view keysym;  // the xkbcommon keysym name, without XKB_KEY_
};

// The key at `code`'s place; none for a code this table does not know.
const KeyPlace* keyPlace(std::string_view code);

}  // namespace zemlor::shell

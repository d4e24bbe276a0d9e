/*
 * Translates a browser key code into the two names the desktop key holders need, through one
 * constant table sorted by code and searched on request. The X11 holder takes the number and adds
 * 8 to get the keycode it grabs; the portal holder takes the symbol as the trigger it suggests.
 * Both turn a code missing here into windowOnly, so adding a row is what makes a key holdable. A
 * new row's number must stay at or below 247, since the X11 keycode is a single byte, and its code
 * must be new, because the map silently keeps the first of two equal codes.
 */
#include "shell/qt/key_places.h"

#include <linux/input-event-codes.h>

#include <map>

namespace zemlor::shell {
namespace {

// Every key of a full-size keyboard outside the media keys; the numpad's
// digits by their Num Lock symbols, the ones push to talk means.
const std::map<std::string_view, KeyPlace> kPlaces = {
    {"Backquote", {KEY_GRAVE, "grave"}}, {"Digit1", {KEY_1, "1"}}, {"Digit2", {KEY_2, "2"}},
    {"Digit3", {KEY_3, "3"}}, {"Digit4", {KEY_4, "4"}}, {"Digit5", {KEY_5, "5"}}, {"Digit6", {KEY_6, "6"}},
    {"Digit7", {KEY_7, "7"}}, {"Digit8", {KEY_8, "8"}}, {"Digit9", {KEY_9, "9"}}, {"Digit0", {KEY_0, "0"}},
    {"Minus", {KEY_MINUS, "minus"}}, {"Equal", {KEY_EQUAL, "equal"}},
    {"Backspace", {KEY_BACKSPACE, "BackSpace"}}, {"Tab", {KEY_TAB, "Tab"}}, {"KeyQ", {KEY_Q, "q"}},
    {"KeyW", {KEY_W, "w"}}, {"KeyE", {KEY_E, "e"}}, {"KeyR", {KEY_R, "r"}}, {"KeyT", {KEY_T, "t"}},
    {"KeyY", {KEY_Y, "y"}}, {"KeyU", {KEY_U, "u"}}, {"KeyI", {KEY_I, "i"}}, {"KeyO", {KEY_O, "o"}},
    {"KeyP", {KEY_P, "p"}}, {"BracketLeft", {KEY_LEFTBRACE, "bracketleft"}},
    {"BracketRight", {KEY_RIGHTBRACE, "bracketright"}}, {"Enter", {KEY_ENTER, "Return"}},
    {"ControlLeft", {KEY_LEFTCTRL, "Control_L"}}, {"KeyA", {KEY_A, "a"}}, {"KeyS", {KEY_S, "s"}},
    {"KeyD", {KEY_D, "d"}}, {"KeyF", {KEY_F, "f"}}, {"KeyG", {KEY_G, "g"}}, {"KeyH", {KEY_H, "h"}},
    {"KeyJ", {KEY_J, "j"}}, {"KeyK", {KEY_K, "k"}}, {"KeyL", {KEY_L, "l"}},
    {"Semicolon", {KEY_SEMICOLON, "semicolon"}}, {"Quote", {KEY_APOSTROPHE, "apostrophe"}},
    {"ShiftLeft", {KEY_LEFTSHIFT, "Shift_L"}}, {"Backslash", {KEY_BACKSLASH, "backslash"}},
    {"KeyZ", {KEY_Z, "z"}}, {"KeyX", {KEY_X, "x"}}, {"KeyC", {KEY_C, "c"}}, {"KeyV", {KEY_V, "v"}},
    {"KeyB", {KEY_B, "b"}}, {"KeyN", {KEY_N, "n"}}, {"KeyM", {KEY_M, "m"}}, {"Comma", {KEY_COMMA, "comma"}},
    {"Period", {KEY_DOT, "period"}}, {"Slash", {KEY_SLASH, "slash"}},
    {"ShiftRight", {KEY_RIGHTSHIFT, "Shift_R"}}, {"NumpadMultiply", {KEY_KPASTERISK, "KP_Multiply"}},
    {"AltLeft", {KEY_LEFTALT, "Alt_L"}}, {"Space", {KEY_SPACE, "space"}},
    {"CapsLock", {KEY_CAPSLOCK, "Caps_Lock"}}, {"F1", {KEY_F1, "F1"}}, {"F2", {KEY_F2, "F2"}},
    {"F3", {KEY_F3, "F3"}}, {"F4", {KEY_F4, "F4"}}, {"F5", {KEY_F5, "F5"}}, {"F6", {KEY_F6, "F6"}},
    {"F7", {KEY_F7, "F7"}}, {"F8", {KEY_F8, "F8"}}, {"F9", {KEY_F9, "F9"}}, {"F10", {KEY_F10, "F10"}},
    {"ScrollLock", {KEY_SCROLLLOCK, "Scroll_Lock"}}, {"Numpad7", {KEY_KP7, "KP_7"}},
    {"Numpad8", {KEY_KP8, "KP_8"}}, {"Numpad9", {KEY_KP9, "KP_9"}},
    {"NumpadSubtract", {KEY_KPMINUS, "KP_Subtract"}}, {"Numpad4", {KEY_KP4, "KP_4"}},
    {"Numpad5", {KEY_KP5, "KP_5"}}, {"Numpad6", {KEY_KP6, "KP_6"}}, {"NumpadAdd", {KEY_KPPLUS, "KP_Add"}},
    {"Numpad1", {KEY_KP1, "KP_1"}}, {"Numpad2", {KEY_KP2, "KP_2"}}, {"Numpad3", {KEY_KP3, "KP_3"}},
    {"Numpad0", {KEY_KP0, "KP_0"}}, {"NumpadDecimal", {KEY_KPDOT, "KP_Decimal"}},
    {"IntlBackslash", {KEY_102ND, "less"}}, {"F11", {KEY_F11, "F11"}}, {"F12", {KEY_F12, "F12"}},
    {"NumpadEnter", {KEY_KPENTER, "KP_Enter"}}, {"ControlRight", {KEY_RIGHTCTRL, "Control_R"}},
    {"NumpadDivide", {KEY_KPSLASH, "KP_Divide"}}, {"PrintScreen", {KEY_SYSRQ, "Print"}},
    {"AltRight", {KEY_RIGHTALT, "Alt_R"}}, {"Home", {KEY_HOME, "Home"}}, {"ArrowUp", {KEY_UP, "Up"}},
    {"PageUp", {KEY_PAGEUP, "Page_Up"}}, {"ArrowLeft", {KEY_LEFT, "Left"}},
    {"ArrowRight", {KEY_RIGHT, "Right"}}, {"End", {KEY_END, "End"}}, {"ArrowDown", {KEY_DOWN, "Down"}},
    {"PageDown", {KEY_PAGEDOWN, "Page_Down"}}, {"Insert", {KEY_INSERT, "Insert"}},
    {"Delete", {KEY_DELETE, "Delete"}}, {"Pause", {KEY_PAUSE, "Pause"}},
    {"MetaLeft", {KEY_LEFTMETA, "Super_L"}}, {"MetaRight", {KEY_RIGHTMETA, "Super_R"}},
    {"ContextMenu", {KEY_COMPOSE, "Menu"}},
};

}  // namespace

// The portal holder looks a code up once before asking for a session and again when binding, where
// it uses the result unchecked. That holds because the table never changes: a code found once is
// found again.
const KeyPlace* keyPlace(std::string_view code) {
  // The match is exact and case-sensitive: "KeyF" gives number 33 and symbol "f", hence X11
  // keycode 41, while "keyF" or an empty code finds nothing.
  const auto found = kPlaces.find(code);
  // Points into the table itself, so callers must not free it and may keep it while the program
  // runs; the symbol's text is a literal and lasts as long.
  return found == kPlaces.end() ? nullptr : &found->second;
}

}  // namespace zemlor::shell

// The push-to-talk key on an X11 desktop: a passive grab of the key on the
// root window, through the toolkit's own X connection, and a native event
// filter for its presses. Under Wayland (no X connection) no program may
// hold a key, so push to talk works in the window only.
//
// While the key is held, every press and release of it comes here, reported
// on the root window, in the client's own window too: the server reports the
// press that starts a grab on the grab's window whatever the focus, so the
// release is taken the same way (no owner_events), and the page hears each
// press once, from here, and never as a key event of its own.

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QCoreApplication>
#include <QGuiApplication>

#include <linux/input-event-codes.h>
#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include <array>
#include <cstdlib>
#include <map>
#include <string_view>

#include "shell/global_key.h"

namespace zemlor::shell {
namespace {

// The keys by their place (KeyboardEvent.code), as the Linux input layer
// numbers them. X servers on Linux number keys as the input layer does,
// plus 8; a layout (Russian or any other) changes the symbols, not these.
const std::map<std::string_view, int> kInputCodes = {
    {"Backquote", KEY_GRAVE}, {"Digit1", KEY_1}, {"Digit2", KEY_2}, {"Digit3", KEY_3}, {"Digit4", KEY_4},
    {"Digit5", KEY_5}, {"Digit6", KEY_6}, {"Digit7", KEY_7}, {"Digit8", KEY_8}, {"Digit9", KEY_9},
    {"Digit0", KEY_0}, {"Minus", KEY_MINUS}, {"Equal", KEY_EQUAL}, {"Backspace", KEY_BACKSPACE},
    {"Tab", KEY_TAB}, {"KeyQ", KEY_Q}, {"KeyW", KEY_W}, {"KeyE", KEY_E}, {"KeyR", KEY_R}, {"KeyT", KEY_T},
    {"KeyY", KEY_Y}, {"KeyU", KEY_U}, {"KeyI", KEY_I}, {"KeyO", KEY_O}, {"KeyP", KEY_P},
    {"BracketLeft", KEY_LEFTBRACE}, {"BracketRight", KEY_RIGHTBRACE}, {"Enter", KEY_ENTER},
    {"ControlLeft", KEY_LEFTCTRL}, {"KeyA", KEY_A}, {"KeyS", KEY_S}, {"KeyD", KEY_D}, {"KeyF", KEY_F},
    {"KeyG", KEY_G}, {"KeyH", KEY_H}, {"KeyJ", KEY_J}, {"KeyK", KEY_K}, {"KeyL", KEY_L},
    {"Semicolon", KEY_SEMICOLON}, {"Quote", KEY_APOSTROPHE}, {"ShiftLeft", KEY_LEFTSHIFT},
    {"Backslash", KEY_BACKSLASH}, {"KeyZ", KEY_Z}, {"KeyX", KEY_X}, {"KeyC", KEY_C}, {"KeyV", KEY_V},
    {"KeyB", KEY_B}, {"KeyN", KEY_N}, {"KeyM", KEY_M}, {"Comma", KEY_COMMA}, {"Period", KEY_DOT},
    {"Slash", KEY_SLASH}, {"ShiftRight", KEY_RIGHTSHIFT}, {"NumpadMultiply", KEY_KPASTERISK},
    {"AltLeft", KEY_LEFTALT}, {"Space", KEY_SPACE}, {"CapsLock", KEY_CAPSLOCK}, {"F1", KEY_F1},
    {"F2", KEY_F2}, {"F3", KEY_F3}, {"F4", KEY_F4}, {"F5", KEY_F5}, {"F6", KEY_F6}, {"F7", KEY_F7},
    {"F8", KEY_F8}, {"F9", KEY_F9}, {"F10", KEY_F10}, {"ScrollLock", KEY_SCROLLLOCK}, {"Numpad7", KEY_KP7},
    {"Numpad8", KEY_KP8}, {"Numpad9", KEY_KP9}, {"NumpadSubtract", KEY_KPMINUS}, {"Numpad4", KEY_KP4},
    {"Numpad5", KEY_KP5}, {"Numpad6", KEY_KP6}, {"NumpadAdd", KEY_KPPLUS}, {"Numpad1", KEY_KP1},
    {"Numpad2", KEY_KP2}, {"Numpad3", KEY_KP3}, {"Numpad0", KEY_KP0}, {"NumpadDecimal", KEY_KPDOT},
    {"IntlBackslash", KEY_102ND}, {"F11", KEY_F11}, {"F12", KEY_F12}, {"NumpadEnter", KEY_KPENTER},
    {"ControlRight", KEY_RIGHTCTRL}, {"NumpadDivide", KEY_KPSLASH}, {"PrintScreen", KEY_SYSRQ},
    {"AltRight", KEY_RIGHTALT}, {"Home", KEY_HOME}, {"ArrowUp", KEY_UP}, {"PageUp", KEY_PAGEUP},
    {"ArrowLeft", KEY_LEFT}, {"ArrowRight", KEY_RIGHT}, {"End", KEY_END}, {"ArrowDown", KEY_DOWN},
    {"PageDown", KEY_PAGEDOWN}, {"Insert", KEY_INSERT}, {"Delete", KEY_DELETE}, {"Pause", KEY_PAUSE},
    {"MetaLeft", KEY_LEFTMETA}, {"MetaRight", KEY_RIGHTMETA}, {"ContextMenu", KEY_COMPOSE},
};
constexpr int kInputToX = 8;

// Caps Lock and Num Lock (Mod2 on every common layout) change no key's
// meaning for push to talk, so the key is held with each of their states.
constexpr std::array<uint16_t, 4> kLockVariants = {
    0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};

class X11Key : public GlobalKey, public QAbstractNativeEventFilter {
 public:
  X11Key(xcb_connection_t* connection, std::function<void(bool)> pressed)
      : connection_(connection), pressed_(std::move(pressed)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    QCoreApplication::instance()->installNativeEventFilter(this);
  }

  ~X11Key() override {
    release();
    if (QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(this);
  }

  KeyHold hold(const std::string& code) override {
    // A key that was taken is asked for again: its holder may have let go.
    if (code == code_ && held_ != KeyHold::taken) return held_;
    release();
    code_ = code;
    held_ = grab(code);
    return held_;
  }

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (keycode_ == 0 || type != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    const uint8_t kind = event->response_type & 0x7f;
    if (kind != XCB_KEY_PRESS && kind != XCB_KEY_RELEASE) return false;
    const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
    if (key->detail != keycode_ || key->event != root_) return false;
    // A key kept down repeats its press (the toolkit asks the server for
    // repeats without releases); the page hears the first.
    const bool down = kind == XCB_KEY_PRESS;
    if (down != down_) {
      down_ = down;
      pressed_(down);
    }
    return true;
  }

 private:
  KeyHold grab(const std::string& code) {
    if (code.empty()) return KeyHold::none;
    const auto known = kInputCodes.find(code);
    if (known == kInputCodes.end()) return KeyHold::windowOnly;
    const auto keycode = static_cast<xcb_keycode_t>(known->second + kInputToX);

    std::array<xcb_void_cookie_t, kLockVariants.size()> cookies{};
    for (std::size_t i = 0; i < kLockVariants.size(); ++i) {
      cookies[i] = xcb_grab_key_checked(connection_, 0, root_, kLockVariants[i], keycode, XCB_GRAB_MODE_ASYNC,
                                        XCB_GRAB_MODE_ASYNC);
    }
    bool refused = false;
    for (const xcb_void_cookie_t& cookie : cookies) {
      if (xcb_generic_error_t* error = xcb_request_check(connection_, cookie)) {
        refused = true;  // BadAccess: another client grabbed it first
        std::free(error);
      }
    }
    keycode_ = keycode;
    if (!refused) return KeyHold::desktop;
    release();  // the variants that were granted
    return KeyHold::taken;
  }

  void release() {
    if (keycode_ == 0) return;
    for (uint16_t modifiers : kLockVariants) xcb_ungrab_key(connection_, keycode_, root_, modifiers);
    xcb_flush(connection_);
    keycode_ = 0;
    if (down_) {
      down_ = false;
      pressed_(false);
    }
  }

  xcb_connection_t* connection_;
  std::function<void(bool)> pressed_;
  xcb_window_t root_ = 0;
  std::string code_;
  KeyHold held_ = KeyHold::none;
  xcb_keycode_t keycode_ = 0;  // 0 while nothing is grabbed
  bool down_ = false;
};

}  // namespace

std::unique_ptr<GlobalKey> makeGlobalKey(std::function<void(bool)> pressed) {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11 || !x11->connection()) return std::make_unique<WindowOnlyKey>();
  return std::make_unique<X11Key>(x11->connection(), std::move(pressed));
}

}  // namespace zemlor::shell

// The push-to-talk key on an X11 desktop: a passive grab of the key on the
// root window, through the toolkit's own X connection, and a native event
// filter for its presses. A Wayland compositor lets no program grab a key
// (not even through XWayland), so there the portal holds it instead.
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

#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include <array>
#include <cstdlib>

#include "shell/qt/global_key.h"
#include "shell/qt/global_key_linux.h"
#include "shell/qt/key_places.h"

namespace zemlor::shell {
namespace {

// X servers on Linux number keys as the input layer does, plus 8; a layout
// (Russian or any other) changes the symbols, not these.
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
    const KeyPlace* place = keyPlace(code);
    if (!place) return KeyHold::windowOnly;
    const auto keycode = static_cast<xcb_keycode_t>(place->inputCode + kInputToX);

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

std::unique_ptr<GlobalKey> makeX11Key(std::function<void(bool)> pressed) {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11 || !x11->connection()) return nullptr;
  return std::make_unique<X11Key>(x11->connection(), std::move(pressed));
}

}  // namespace zemlor::shell

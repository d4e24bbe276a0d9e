#pragma once
// The push-to-talk key held on the whole desktop, so that it works while
// another window has the focus. While it is held, its presses anywhere, the
// client's own window included, are reported here and nowhere else. It knows
// keys by their KeyboardEvent.code (the key's place on the keyboard, as the
// page names it), not what a press does.

#include <functional>
#include <memory>
#include <string>

namespace zemlor::shell {

enum class KeyHold {
  none,        // no key asked for
  desktop,     // held on the whole desktop
  taken,       // another program holds it already
  windowOnly,  // this desktop lets no program hold a key (or knows no such key)
  asking,      // the desktop has yet to answer (it may be asking the user)
};

class GlobalKey {
 public:
  virtual ~GlobalKey() = default;
  // On the UI thread: holds the key of `code` (empty: none) from now on,
  // letting go of the one held before. Asking for the key held keeps it.
  virtual KeyHold hold(const std::string& code) = 0;
};

// Where no key can be held on the desktop: push to talk works in the window.
class WindowOnlyKey : public GlobalKey {
 public:
  KeyHold hold(const std::string& code) override { return code.empty() ? KeyHold::none : KeyHold::windowOnly; }
};

// `pressed(down)` runs on the UI thread for each press and release of the
// held key; a key kept down reports one press. `changed()` runs on the UI
// thread when hold() would now answer otherwise than it last did, as once
// a desktop that was `asking` has answered.
std::unique_ptr<GlobalKey> makeGlobalKey(std::function<void(bool down)> pressed, std::function<void()> changed);

}  // namespace zemlor::shell

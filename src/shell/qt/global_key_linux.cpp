// The push-to-talk key on a Linux desktop: a Wayland session lets no program
// grab keys, XWayland's included, and offers global shortcuts through the
// desktop portal instead; an X11 session lets the client grab the key itself.

#include <QByteArray>
#include <QtGlobal>

#include "shell/qt/global_key_linux.h"

namespace zemlor::shell {
namespace {

bool waylandSession() {
  return !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") || qgetenv("XDG_SESSION_TYPE") == "wayland";
}

}  // namespace

std::unique_ptr<GlobalKey> makeGlobalKey(std::function<void(bool)> pressed, std::function<void()> changed) {
  if (waylandSession()) return makePortalKey(std::move(pressed), std::move(changed));
  if (auto x11 = makeX11Key(std::move(pressed))) return x11;
  return std::make_unique<WindowOnlyKey>();
}

}  // namespace zemlor::shell

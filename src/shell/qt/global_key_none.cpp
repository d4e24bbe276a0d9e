// Platforms where the shell holds no key on the desktop: push to talk works
// while the window has the focus.

#include "shell/qt/global_key.h"

namespace zemlor::shell {

std::unique_ptr<GlobalKey> makeGlobalKey(std::function<void(bool)>, std::function<void()>) { return std::make_unique<WindowOnlyKey>(); }

}  // namespace zemlor::shell

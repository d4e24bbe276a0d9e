#pragma once
// The ways a Linux desktop lets the push-to-talk key be held everywhere;
// global_key_linux.cpp chooses one by the kind of session.

#include <functional>
#include <memory>

#include "shell/qt/global_key.h"

namespace zemlor::shell {

// A key grab on the toolkit's X connection; none without one.
std::unique_ptr<GlobalKey> makeX11Key(std::function<void(bool down)> pressed);

// A global shortcut of the desktop portal on the session bus; it answers
// `asking` until the portal has, and `windowOnly` where there is none.
std::unique_ptr<GlobalKey> makePortalKey(std::function<void(bool down)> pressed, std::function<void()> changed);

}  // namespace zemlor::shell

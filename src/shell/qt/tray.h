#pragma once
// The icon in the desktop's tray (StatusNotifierItem over D-Bus, or the X11
// tray, as the toolkit finds one): it shows whether the user is on air and
// muted, and its menu opens the window, toggles the microphone and quits.
// It knows what to show, not what its menu items do, nor when the page's
// state changes (desktop.h).

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

#include <array>
#include <functional>

namespace zemlor::shell {

enum class VoiceLook { idle, onAir, muted };

class Tray : public QObject {
 public:
  struct Actions {
    std::function<void()> open;
    std::function<void()> toggleMute;
    std::function<void()> quit;
  };

  // Shown at once, idle, with `appIcon` as its picture.
  Tray(const QIcon& appIcon, Actions actions, QObject* parent);

  // Changes the icon, the tooltip and the microphone item; nothing when the
  // look is the one shown.
  void show(VoiceLook look);

 private:
  Actions actions_;
  std::array<QIcon, 3> icons_;  // by VoiceLook
  QMenu menu_;
  QAction* mute_ = nullptr;
  QSystemTrayIcon icon_;
  VoiceLook shown_ = VoiceLook::idle;
};

}  // namespace zemlor::shell

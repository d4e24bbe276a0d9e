/*
 * Swallows input before its target sees it: true from the filter ends the event there, false lets
 * it travel on. Wheel and mouse events are judged on the spot, key events by key and modifiers
 * together.
 */
#include "shell/qt/browser_keys.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>

namespace zemlor::shell {

bool BrowserKeysOff::eventFilter(QObject* target, QEvent* event) {
  switch (event->type()) {
    case QEvent::Wheel:
      return static_cast<QWheelEvent*>(event)->modifiers().testFlag(Qt::ControlModifier);
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease: {
      const auto button = static_cast<QMouseEvent*>(event)->button();
      return button == Qt::BackButton || button == Qt::ForwardButton;
    }
    // Qt offers a key as ShortcutOverride before KeyPress, so all three stages get the same
    // verdict.
    case QEvent::ShortcutOverride:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
      return isBrowserKey(*static_cast<QKeyEvent*>(event));
    default:
      return QObject::eventFilter(target, event);
  }
}

bool BrowserKeysOff::isBrowserKey(const QKeyEvent& key) {
  const auto mods = key.modifiers();
  const bool ctrl = mods.testFlag(Qt::ControlModifier);
  const bool alt = mods.testFlag(Qt::AltModifier);
  const bool shift = mods.testFlag(Qt::ShiftModifier);
  switch (key.key()) {
    case Qt::Key_F3: case Qt::Key_F5: case Qt::Key_F7: case Qt::Key_F12:
    case Qt::Key_Back: case Qt::Key_Forward: case Qt::Key_Refresh: case Qt::Key_Reload:
    case Qt::Key_Search: case Qt::Key_ZoomIn: case Qt::Key_ZoomOut:
      return true;
    case Qt::Key_Left: case Qt::Key_Right: case Qt::Key_Home:
      // Alt+Left is stopped; plain Left and Ctrl+Alt+Left pass, so the caret still moves.
      return alt && !ctrl;
    case Qt::Key_Plus: case Qt::Key_Minus: case Qt::Key_Equal: case Qt::Key_0:  // zoom
    case Qt::Key_R: case Qt::Key_F: case Qt::Key_G: case Qt::Key_P: case Qt::Key_U: case Qt::Key_S:
      // Shift and Alt are not looked at: Ctrl+Shift+R is stopped like Ctrl+R, while R alone types.
      return ctrl;
    case Qt::Key_I: case Qt::Key_J:  // developer tools
      return ctrl && shift;
    default:
      return false;
  }
}

}  // namespace zemlor::shell

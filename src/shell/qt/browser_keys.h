#pragma once
// An application-wide event filter that turns the browser's own keys off:
// reload, find, print, history, zoom, developer tools, and wheel zoom.
// Pinch zoom and ordinary editing keys stay. It knows keys and buttons; not
// the page nor what the page does with the keys it does get.

#include <QObject>

class QKeyEvent;

namespace zemlor::shell {

class BrowserKeysOff : public QObject {
 protected:
  bool eventFilter(QObject* target, QEvent* event) override;

 private:
  static bool isBrowserKey(const QKeyEvent& key);
};

}  // namespace zemlor::shell

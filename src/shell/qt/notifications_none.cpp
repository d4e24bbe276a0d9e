// Platforms without a desktop notification service the shell talks to: the
// page's notifications are not shown, but the window still asks for attention.

#include <QApplication>
#include <QPointer>
#include <QWebEngineNotification>
#include <QWebEngineProfile>
#include <QWidget>

#include "shell/qt/notifications.h"

namespace zemlor::shell {

void presentNotifications(QWebEngineProfile* profile, QWidget* window) {
  profile->setNotificationPresenter([window = QPointer<QWidget>(window)](std::unique_ptr<QWebEngineNotification>) {
    if (window) QApplication::alert(window);
  });
}

}  // namespace zemlor::shell

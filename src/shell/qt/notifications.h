#pragma once
// The page's notifications (the web Notification API) on the desktop.

class QWebEngineProfile;
class QWidget;

namespace zemlor::shell {

// Lets the profile's pages show notifications on the desktop: each one goes to
// the desktop's notification service, a click on it brings `window` forward,
// and `window` asks for attention when a notification comes while it is not
// the active window. Where the platform has no such service nothing is shown.
// Lives as long as `window`; the profile must outlive the window.
void presentNotifications(QWebEngineProfile* profile, QWidget* window);

}  // namespace zemlor::shell

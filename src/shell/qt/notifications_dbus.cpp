// The page's notifications through the desktop's notification service:
// org.freedesktop.Notifications on the session bus. Every call is
// asynchronous with a short timeout, so a slow or missing service never holds
// up the window; without one, nothing is shown and nothing is logged.

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>
#include <QWebEngineNotification>
#include <QWebEngineProfile>
#include <QWidget>

#include <algorithm>
#include <memory>
#include <vector>

#include "shell/qt/desktop.h"
#include "shell/qt/notifications.h"

namespace zemlor::shell {
namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kAppName = QStringLiteral("Zemlor");
// The icon and desktop entry names the package installs.
const QString kIconName = QStringLiteral("zemlor");
// The action the service invokes when the notification itself is clicked.
const QString kDefaultAction = QStringLiteral("default");
const char* const kOpenLabel = "Открыть";
// A service that has not answered by then is taken as absent.
constexpr int kCallTimeoutMs = 5000;
// Leaves the display time to the service.
constexpr int kServerDefaultTimeout = -1;

// Bodies may be read as markup when the service says so; the page's text is
// plain and must show as written.
QString escapedMarkup(QString text) {
  return text.replace('&', QStringLiteral("&amp;")).replace('<', QStringLiteral("&lt;")).replace('>', QStringLiteral("&gt;"));
}

class DesktopNotifications : public QObject {
  Q_OBJECT

 public:
  explicit DesktopNotifications(QWidget* window)
      : QObject(window), window_(window), bus_(QDBusConnection::sessionBus()) {
    if (!bus_.isConnected()) return;
    bus_.connect(kService, kPath, kService, QStringLiteral("ActionInvoked"), this,
                 SLOT(actionInvoked(uint, QString)));
    bus_.connect(kService, kPath, kService, QStringLiteral("NotificationClosed"), this,
                 SLOT(closedOnDesktop(uint, uint)));
  }

  // What is still on the desktop belongs to a window that is gone.
  ~DesktopNotifications() override {
    for (const Entry& entry : entries_) {
      if (entry.id != 0) bus_.send(call(QStringLiteral("CloseNotification")) << entry.id);
    }
  }

  // A notification from the page: ask for attention, then show it in three
  // steps, each on the service's answer to the one before: capabilities,
  // Notify, then the page's "show" event.
  void present(std::unique_ptr<QWebEngineNotification> notification) {
    // Does nothing while the window is the active one.
    QApplication::alert(window_);
    if (!bus_.isConnected()) return;

    const quint64 key = nextKey_++;
    connect(notification.get(), &QWebEngineNotification::closed, this, [this, key] { closedByPage(key); });
    entries_.push_back(Entry{key, std::move(notification)});
    askCapabilities(key);
  }

 private Q_SLOTS:
  void actionInvoked(uint id, const QString& action) {
    Entry* entry = findShown(id);
    if (!entry || action != kDefaultAction) return;
    entry->page->click();
    bringForward(window_);
  }

  void closedOnDesktop(uint id, uint /*reason*/) {
    Entry* entry = findShown(id);
    if (!entry) return;
    // Tells the page, which fires the notification's "close" event.
    take(entry->key)->close();
  }

 private:
  struct Entry {
    quint64 key = 0;  // ours, from the start; the service's id comes later
    std::unique_ptr<QWebEngineNotification> page;
    uint id = 0;  // the service's id once shown; 0 is never a valid one
  };

  static QDBusMessage call(const QString& method) {
    return QDBusMessage::createMethodCall(kService, kPath, kService, method);
  }

  // Runs onReply(reply) when the service answers, unless it fails.
  template <typename Reply, typename OnReply>
  void callAsync(const QDBusMessage& message, quint64 key, OnReply onReply) {
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message, kCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, key, onReply](QDBusPendingCallWatcher* done) {
      done->deleteLater();
      const Reply reply = *done;
      if (reply.isError()) {
        take(key);  // no service: the notification is dropped unshown
        return;
      }
      onReply(reply);
    });
  }

  void askCapabilities(quint64 key) {
    callAsync<QDBusPendingReply<QStringList>>(call(QStringLiteral("GetCapabilities")), key,
        [this, key](const QDBusPendingReply<QStringList>& reply) {
          notify(key, reply.value().contains(QStringLiteral("body-markup")));
        });
  }

  void notify(quint64 key, bool bodyIsMarkup) {
    Entry* entry = find(key);
    if (!entry) return;  // closed by the page meanwhile
    const QWebEngineNotification& page = *entry->page;
    const uint replaces = replacedId(page);
    const QVariantMap hints{{QStringLiteral("desktop-entry"), kIconName}};
    QDBusMessage message = call(QStringLiteral("Notify"));
    message << kAppName << replaces << kIconName << page.title()
            << (bodyIsMarkup ? escapedMarkup(page.message()) : page.message())
            << QStringList{kDefaultAction, QString::fromUtf8(kOpenLabel)} << hints << kServerDefaultTimeout;
    callAsync<QDBusPendingReply<uint>>(message, key, [this, key](const QDBusPendingReply<uint>& reply) {
      shown(key, reply.value());
    });
  }

  void shown(quint64 key, uint id) {
    Entry* entry = find(key);
    if (!entry) {
      bus_.send(call(QStringLiteral("CloseNotification")) << id);  // the page closed it meanwhile
      return;
    }
    entry->id = id;
    entry->page->show();
  }

  void closedByPage(quint64 key) {
    Entry* entry = find(key);
    if (!entry) return;
    if (entry->id != 0) bus_.send(call(QStringLiteral("CloseNotification")) << entry->id);
    take(key);
  }

  // A notification with the same tag as a shown one takes its place on the
  // desktop; the old one is done with, without a "close" event (as in a browser).
  uint replacedId(const QWebEngineNotification& page) {
    for (const Entry& entry : entries_) {
      if (entry.id != 0 && entry.page.get() != &page && entry.page->matches(&page)) {
        const uint id = entry.id;
        take(entry.key);
        return id;
      }
    }
    return 0;
  }

  Entry* find(quint64 key) {
    const auto found = std::find_if(entries_.begin(), entries_.end(), [key](const Entry& e) { return e.key == key; });
    return found == entries_.end() ? nullptr : &*found;
  }

  Entry* findShown(uint id) {
    if (id == 0) return nullptr;
    const auto found = std::find_if(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.id == id; });
    return found == entries_.end() ? nullptr : &*found;
  }

  // Forgets the entry and hands back its notification, which is deleted once
  // control is back in the event loop: this may run inside its own signal.
  QWebEngineNotification* take(quint64 key) {
    Entry* entry = find(key);
    if (!entry) return nullptr;
    QWebEngineNotification* page = entry->page.release();
    entries_.erase(entries_.begin() + (entry - entries_.data()));
    page->deleteLater();
    return page;
  }

  QWidget* window_;
  QDBusConnection bus_;
  std::vector<Entry> entries_;
  quint64 nextKey_ = 1;
};

}  // namespace

void presentNotifications(QWebEngineProfile* profile, QWidget* window) {
  QPointer<DesktopNotifications> notifications = new DesktopNotifications(window);
  profile->setNotificationPresenter([notifications](std::unique_ptr<QWebEngineNotification> notification) {
    if (notifications) notifications->present(std::move(notification));
  });
}

}  // namespace zemlor::shell

#include "notifications_dbus.moc"

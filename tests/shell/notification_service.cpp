// A stand-in for the desktop's notification service, for tests of what the
// client shows: owns org.freedesktop.Notifications on the session bus it is
// given and prints one JSON line on standard output for each call, and one
// {"ready":true} once it owns the name. Lines on standard input act as the
// user would, as a desktop's service reports it:
//   click ID     ActionInvoked(ID, "default"), then NotificationClosed(ID, 2)
//   dismiss ID   NotificationClosed(ID, 2)
// It ends when standard input does.
//   zemlor-notification-service [--body-markup]
// --body-markup: the service says it reads bodies as markup.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QJsonArray>
#include <QJsonObject>

#include <string>

#include "stand_in.h"

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
constexpr uint kDismissedByUser = 2;
constexpr uint kClosedByCall = 3;

using zemlor::testing::print;

class Notifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  explicit Notifications(bool bodyMarkup) : bodyMarkup_(bodyMarkup) {}

  // One line from standard input.
  void act(const std::string& line) {
    const QStringList words = QString::fromStdString(line).split(' ', Qt::SkipEmptyParts);
    if (words.size() != 2) return;
    const uint id = words[1].toUInt();
    if (words[0] == "click") Q_EMIT ActionInvoked(id, QStringLiteral("default"));
    if (words[0] == "click" || words[0] == "dismiss") Q_EMIT NotificationClosed(id, kDismissedByUser);
  }

 public Q_SLOTS:
  uint Notify(const QString& appName, uint replacesId, const QString& appIcon, const QString& summary,
              const QString& body, const QStringList& actions, const QVariantMap& hints, int expireTimeout) {
    const uint id = replacesId != 0 ? replacesId : nextId_++;
    print({{"call", "Notify"}, {"id", double(id)}, {"app", appName}, {"replaces", double(replacesId)},
           {"icon", appIcon}, {"summary", summary}, {"body", body}, {"actions", QJsonArray::fromStringList(actions)},
           {"hints", QJsonObject::fromVariantMap(hints)}, {"timeout", expireTimeout}});
    return id;
  }

  void CloseNotification(uint id) {
    print({{"call", "CloseNotification"}, {"id", double(id)}});
    Q_EMIT NotificationClosed(id, kClosedByCall);
  }

  QStringList GetCapabilities() {
    print({{"call", "GetCapabilities"}});
    QStringList capabilities{QStringLiteral("actions"), QStringLiteral("body")};
    if (bodyMarkup_) capabilities << QStringLiteral("body-markup");
    return capabilities;
  }

  QString GetServerInformation(QString& vendor, QString& version, QString& specVersion) {
    vendor = QStringLiteral("Zemlor tests");
    version = QStringLiteral("1");
    specVersion = QStringLiteral("1.2");
    return QStringLiteral("zemlor-notification-service");
  }

 Q_SIGNALS:
  void NotificationClosed(uint id, uint reason);
  void ActionInvoked(uint id, const QString& actionKey);

 private:
  bool bodyMarkup_;
  uint nextId_ = 1;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  Notifications service(app.arguments().contains(QStringLiteral("--body-markup")));
  return zemlor::testing::serve(app, &service, kService, kPath,
                                QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals,
                                [&service](const std::string& line) { service.act(line); });
}

#include "notification_service.moc"

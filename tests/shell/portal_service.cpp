// A stand-in for the desktop portal's global shortcuts, for tests of the
// push-to-talk key in a Wayland session: owns org.freedesktop.portal.Desktop
// on the session bus it is given, with org.freedesktop.portal.GlobalShortcuts
// at /org/freedesktop/portal/desktop, and prints one JSON line on standard
// output for each call, and one {"ready":true} once it owns the name. Each
// request answers through its Request object's Response signal, sent before
// the call's own reply, as a quick portal may: a client that listens only
// once it has the reply misses it. Every shortcut asked for is bound, with
// its preferred trigger. Lines on standard input act as the user would:
//   activate ID [SESSION]     Activated(SESSION, ID, ...)
//   deactivate ID [SESSION]   Deactivated(SESSION, ID, ...)
//   end [SESSION]             the portal ends the session: Session.Closed
// SESSION being the last one bound when not given. It ends when standard
// input does.
//   zemlor-portal-service [--refuse | --without-shortcuts]
// --refuse: the user cancels every binding (Response 1).
// --without-shortcuts: the portal has no global shortcuts, as portals before
// they existed (the name is owned, the interface missing).

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>

#include <string>

#include "stand_in.h"

struct Shortcut {
  QString id;
  QVariantMap properties;
};
Q_DECLARE_METATYPE(Shortcut)

QDBusArgument& operator<<(QDBusArgument& argument, const Shortcut& shortcut) {
  argument.beginStructure();
  argument << shortcut.id << shortcut.properties;
  argument.endStructure();
  return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, Shortcut& shortcut) {
  argument.beginStructure();
  argument >> shortcut.id >> shortcut.properties;
  argument.endStructure();
  return argument;
}

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kShortcuts = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
constexpr uint kSuccess = 0;
constexpr uint kCancelled = 1;

using zemlor::testing::print;

// Where the portal puts a caller's request or session object by its token.
QString callerPath(const QString& caller, const QString& kind, const QString& token) {
  QString sender = caller.mid(1);
  sender.replace('.', '_');
  return kPath + '/' + kind + '/' + sender + '/' + token;
}

// One session, closed by its client.
class Session : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Session")

 public:
  Session(QDBusConnection bus, QString path) : bus_(std::move(bus)), path_(std::move(path)) {}

 public Q_SLOTS:
  void Close() {
    print({{"call", "Close"}, {"session", path_}});
    bus_.unregisterObject(path_);
    deleteLater();
  }

 private:
  QDBusConnection bus_;
  QString path_;
};

class GlobalShortcuts : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.GlobalShortcuts")
  Q_PROPERTY(uint version READ version)

 public:
  GlobalShortcuts(QDBusConnection bus, bool refuse) : bus_(std::move(bus)), refuse_(refuse) {}

  uint version() const { return 1; }

  // One line from standard input.
  void act(const std::string& line) {
    const QStringList words = QString::fromStdString(line).split(' ', Qt::SkipEmptyParts);
    if (words.size() >= 1 && words[0] == "end") {
      end(words.size() > 1 ? words[1] : lastBound_);
      return;
    }
    if (words.size() < 2 || (words[0] != "activate" && words[0] != "deactivate")) return;
    const QDBusObjectPath session(words.size() > 2 ? words[2] : lastBound_);
    const qulonglong now = QDateTime::currentMSecsSinceEpoch();
    if (words[0] == "activate") Q_EMIT Activated(session, words[1], now, {});
    if (words[0] == "deactivate") Q_EMIT Deactivated(session, words[1], now, {});
  }

 public Q_SLOTS:
  QDBusObjectPath CreateSession(const QVariantMap& options) {
    const QString caller = message().service();
    const QString session = callerPath(caller, QStringLiteral("session"), options.value("session_handle_token").toString());
    print({{"call", "CreateSession"}, {"options", QJsonObject::fromVariantMap(options)}, {"session", session}});
    bus_.registerObject(session, new Session(bus_, session), QDBusConnection::ExportAllSlots);
    return answer(options, kSuccess, {{QStringLiteral("session_handle"), session}});
  }

  QDBusObjectPath BindShortcuts(const QDBusObjectPath& session, const QList<Shortcut>& shortcuts,
                                const QString& parentWindow, const QVariantMap& options) {
    QJsonArray asked;
    QList<Shortcut> bound;
    for (const Shortcut& shortcut : shortcuts) {
      QJsonObject line = QJsonObject::fromVariantMap(shortcut.properties);
      line.insert(QStringLiteral("id"), shortcut.id);
      asked.append(line);
      const QString trigger = shortcut.properties.value(QStringLiteral("preferred_trigger")).toString();
      bound.append({shortcut.id, {{QStringLiteral("description"), shortcut.properties.value("description")},
                                  {QStringLiteral("trigger_description"), trigger}}});
    }
    print({{"call", "BindShortcuts"}, {"session", session.path()}, {"shortcuts", asked}, {"parent", parentWindow},
           {"refused", refuse_}});
    if (refuse_) return answer(options, kCancelled, {});
    lastBound_ = session.path();
    return answer(options, kSuccess, {{QStringLiteral("shortcuts"), QVariant::fromValue(bound)}});
  }

 Q_SIGNALS:
  void Activated(const QDBusObjectPath& session, const QString& id, qulonglong timestamp, const QVariantMap& options);
  void Deactivated(const QDBusObjectPath& session, const QString& id, qulonglong timestamp, const QVariantMap& options);

 private:
  // As a portal does when its user removes the shortcuts, or it restarts.
  void end(const QString& session) {
    print({{"ended", session}});
    bus_.send(QDBusMessage::createSignal(session, QStringLiteral("org.freedesktop.portal.Session"), QStringLiteral("Closed"))
              << QVariantMap());
    bus_.unregisterObject(session);
  }

  // Sends the request's Response, then the call's reply with the request's path.
  QDBusObjectPath answer(const QVariantMap& options, uint response, const QVariantMap& results) {
    const QString caller = message().service();
    const QString request = callerPath(caller, QStringLiteral("request"), options.value("handle_token").toString());
    QDBusMessage signal = QDBusMessage::createTargetedSignal(caller, request, QStringLiteral("org.freedesktop.portal.Request"),
                                                             QStringLiteral("Response"));
    signal << response << results;
    bus_.send(signal);
    return QDBusObjectPath(request);
  }

  QDBusConnection bus_;
  bool refuse_;
  QString lastBound_;
};

// The portal's object without global shortcuts: the name and path answer,
// the interface does not.
class Bare : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

 public Q_SLOTS:
  uint ReadAll() { return 0; }
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  qDBusRegisterMetaType<Shortcut>();
  qDBusRegisterMetaType<QList<Shortcut>>();
  const QStringList arguments = app.arguments();

  GlobalShortcuts shortcuts(QDBusConnection::sessionBus(), arguments.contains(QStringLiteral("--refuse")));
  Bare bare;
  QObject* exported = &shortcuts;
  if (arguments.contains(QStringLiteral("--without-shortcuts"))) exported = &bare;
  return zemlor::testing::serve(app, exported, kService, kPath,
                                QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                                    QDBusConnection::ExportAllProperties,
                                [&shortcuts](const std::string& line) { shortcuts.act(line); });
}

#include "portal_service.moc"

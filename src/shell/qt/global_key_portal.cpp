// The push-to-talk key on a Wayland desktop, as a global shortcut of the
// desktop portal (org.freedesktop.portal.GlobalShortcuts on the session
// bus). The portal binds the shortcut once the user agrees (often in a
// dialog of its own, with the key we suggest) and reports its presses and
// releases wherever the focus is. It does not know which key the user ends
// up giving the shortcut; the page's key is only suggested.
//
// Every portal call answers later, through a Request object's Response
// signal, so hold() answers `asking` until the portal has, and `changed`
// tells when it has. Each key gets a session of its own: another key closes
// the session of the one before, since a portal need not let a session's
// shortcuts be bound twice.

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <algorithm>
#include <functional>
#include <utility>

#include "shell/qt/global_key_linux.h"
#include "shell/qt/key_places.h"

namespace zemlor::shell {

// One shortcut as the portal passes it: its id and its properties.
struct PortalShortcut {
  QString id;
  QVariantMap properties;
};

QDBusArgument& operator<<(QDBusArgument& argument, const PortalShortcut& shortcut) {
  argument.beginStructure();
  argument << shortcut.id << shortcut.properties;
  argument.endStructure();
  return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, PortalShortcut& shortcut) {
  argument.beginStructure();
  argument >> shortcut.id >> shortcut.properties;
  argument.endStructure();
  return argument;
}

}  // namespace zemlor::shell

Q_DECLARE_METATYPE(zemlor::shell::PortalShortcut)

namespace zemlor::shell {
namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kShortcuts = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");
const QString kSession = QStringLiteral("org.freedesktop.portal.Session");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kShortcutId = QStringLiteral("push-to-talk");
// What the portal's dialog says the shortcut does.
const char* const kDescription = "Рация: микрофон открыт, пока клавиша нажата";
// Request::Response codes: success; anything else (the user cancelled, the
// portal failed) leaves the key to the window.
constexpr uint kSuccess = 0;
constexpr uint kFailed = 2;

// The portal's name for the path of a request or session of ours: the
// connection's unique name without ':' and with '_' for '.'.
QString ownPath(const QDBusConnection& bus, const QString& kind, const QString& token) {
  QString sender = bus.baseService().mid(1);
  sender.replace('.', '_');
  return kPath + '/' + kind + '/' + sender + '/' + token;
}

// The session handle: the portal's documents give it as a string, some
// portals send an object path.
QString pathOf(const QVariant& value) {
  if (value.canConvert<QDBusObjectPath>()) return value.value<QDBusObjectPath>().path();
  return value.toString();
}

// A portal request, listened to from before it is made, so that its answer
// cannot come first; it hands its Response to `answered` once and goes.
class Request : public QObject {
  Q_OBJECT

 public:
  using Answered = std::function<void(uint response, const QVariantMap& results)>;

  Request(QDBusConnection bus, QString path, Answered answered, QObject* parent)
      : QObject(parent), bus_(std::move(bus)), path_(std::move(path)), answered_(std::move(answered)) {
    listen(true);
  }

  // An older portal makes the request at a path of its own choosing.
  void moveTo(const QString& path) {
    listen(false);
    path_ = path;
    listen(true);
  }

  // The call failed: no Response will come.
  void fail() { finish(kFailed, {}); }

 private Q_SLOTS:
  void response(uint code, const QVariantMap& results) { finish(code, results); }

 private:
  void listen(bool on) {
    if (on) {
      bus_.connect(kService, path_, kRequest, QStringLiteral("Response"), this, SLOT(response(uint, QVariantMap)));
    } else {
      bus_.disconnect(kService, path_, kRequest, QStringLiteral("Response"), this, SLOT(response(uint, QVariantMap)));
    }
  }

  void finish(uint code, const QVariantMap& results) {
    if (!answered_) return;
    listen(false);
    const Answered answered = std::move(answered_);
    answered_ = nullptr;
    deleteLater();
    answered(code, results);
  }

  QDBusConnection bus_;
  QString path_;
  Answered answered_;
};

class PortalKey : public QObject, public GlobalKey {
  Q_OBJECT

 public:
  PortalKey(std::function<void(bool)> pressed, std::function<void()> changed)
      : bus_(QDBusConnection::sessionBus()), pressed_(std::move(pressed)), changed_(std::move(changed)) {
    qDBusRegisterMetaType<PortalShortcut>();
    qDBusRegisterMetaType<QList<PortalShortcut>>();
    if (!bus_.isConnected()) {
      offered_ = Offered::no;
      return;
    }
    // Taken as whole messages: the arguments are read by place.
    bus_.connect(kService, kPath, kShortcuts, QStringLiteral("Activated"), this, SLOT(activated(QDBusMessage)));
    bus_.connect(kService, kPath, kShortcuts, QStringLiteral("Deactivated"), this, SLOT(deactivated(QDBusMessage)));
    askOffered();
  }

  ~PortalKey() override { letGo(); }

  KeyHold hold(const std::string& code) override {
    // The same key again: the portal's answer stands (asking again would
    // put its dialog up at every report).
    if (code == code_) return held_;
    letGo();
    code_ = code;
    held_ = start();
    return held_;
  }

 private Q_SLOTS:
  // Activated and Deactivated: (o session, s id, t timestamp, a{sv} options).
  void activated(const QDBusMessage& signal) { press(signal, true); }
  void deactivated(const QDBusMessage& signal) { press(signal, false); }

  // The portal ended our session itself (its user took the shortcut away,
  // or the portal restarted): the key is held nowhere but in the window.
  void sessionClosed() {
    watchSession(false);
    session_.clear();
    letUp();
    settle(KeyHold::windowOnly);
  }

 private:
  enum class Offered { unknown, yes, no };

  KeyHold start() {
    if (code_.empty()) return KeyHold::none;
    if (!keyPlace(code_) || offered_ == Offered::no) return KeyHold::windowOnly;
    if (offered_ == Offered::yes) createSession();
    return KeyHold::asking;  // while unknown, the session waits for askOffered
  }

  // Whether the portal has global shortcuts: only an interface it implements
  // has its version.
  void askOffered() {
    const QDBusMessage get = QDBusMessage::createMethodCall(kService, kPath, kProperties, QStringLiteral("Get"))
                             << kShortcuts << QStringLiteral("version");
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(get), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* done) {
      done->deleteLater();
      offered_ = done->isError() ? Offered::no : Offered::yes;
      if (held_ != KeyHold::asking) return;
      if (offered_ == Offered::yes) {
        createSession();
      } else {
        settle(KeyHold::windowOnly);
      }
    });
  }

  void createSession() {
    const quint64 attempt = attempt_;
    const QVariantMap options{{QStringLiteral("session_handle_token"), nextToken()}};
    request(QStringLiteral("CreateSession"), {}, options, [this, attempt](uint response, const QVariantMap& results) {
      const QString session = pathOf(results.value(QStringLiteral("session_handle")));
      if (attempt != attempt_) {  // another key was asked for meanwhile
        closeSession(session);
        return;
      }
      if (response != kSuccess || session.isEmpty()) {
        settle(KeyHold::windowOnly);
        return;
      }
      session_ = session;
      watchSession(true);
      bind();
    });
  }

  void bind() {
    const quint64 attempt = attempt_;
    const KeyPlace* place = keyPlace(code_);
    const QVariantMap properties{
        {QStringLiteral("description"), QString::fromUtf8(kDescription)},
        {QStringLiteral("preferred_trigger"), QString::fromUtf8(place->keysym.data(), place->keysym.size())},
    };
    const QList<PortalShortcut> shortcuts{{kShortcutId, properties}};
    const QVariantList arguments{QVariant::fromValue(QDBusObjectPath(session_)), QVariant::fromValue(shortcuts),
                                 QString()};  // no parent window: a Wayland one would need exporting first
    request(QStringLiteral("BindShortcuts"), arguments, {}, [this, attempt](uint response, const QVariantMap& results) {
      if (attempt != attempt_) return;  // its session is closed already
      if (response == kSuccess && bound(results)) {
        settle(KeyHold::desktop);
        return;
      }
      // A session without its shortcut is no use; the next key gets a new one.
      endSession();
      settle(KeyHold::windowOnly);
    });
  }

  // The user may leave the shortcut out, or the portal bind it to nothing.
  static bool bound(const QVariantMap& results) {
    const auto shortcuts = qdbus_cast<QList<PortalShortcut>>(results.value(QStringLiteral("shortcuts")));
    return std::any_of(shortcuts.begin(), shortcuts.end(), [](const PortalShortcut& s) { return s.id == kShortcutId; });
  }

  // Calls `method` with `arguments` and `options`, and hands the Response
  // of its request to `answered`.
  void request(const QString& method, QVariantList arguments, QVariantMap options, Request::Answered answered) {
    const QString token = nextToken();
    options.insert(QStringLiteral("handle_token"), token);
    const QString expected = ownPath(bus_, QStringLiteral("request"), token);
    QPointer<Request> waiting = new Request(bus_, expected, std::move(answered), this);

    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kShortcuts, method);
    arguments.append(options);
    call.setArguments(arguments);
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [waiting, expected](QDBusPendingCallWatcher* done) {
      done->deleteLater();
      if (!waiting) return;  // answered already
      if (done->isError()) {
        waiting->fail();
        return;
      }
      const QString path = done->reply().arguments().value(0).value<QDBusObjectPath>().path();
      if (!path.isEmpty() && path != expected) waiting->moveTo(path);
    });
  }

  void settle(KeyHold hold) {
    held_ = hold;
    changed_();
  }

  void press(const QDBusMessage& signal, bool down) {
    const QVariantList arguments = signal.arguments();
    const QString session = arguments.value(0).value<QDBusObjectPath>().path();
    const QString id = arguments.value(1).toString();
    if (held_ != KeyHold::desktop || session != session_ || id != kShortcutId || down == down_) return;
    down_ = down;
    pressed_(down);
  }

  // Forgets the key: its session closes, answers still on their way are
  // ignored, and a key down is let up.
  void letGo() {
    ++attempt_;
    endSession();
    letUp();
  }

  void letUp() {
    if (!down_) return;
    down_ = false;
    pressed_(false);
  }

  void endSession() {
    watchSession(false);
    closeSession(session_);
    session_.clear();
  }

  void watchSession(bool on) {
    if (session_.isEmpty()) return;
    if (on) {
      bus_.connect(kService, session_, kSession, QStringLiteral("Closed"), this, SLOT(sessionClosed()));
    } else {
      bus_.disconnect(kService, session_, kSession, QStringLiteral("Closed"), this, SLOT(sessionClosed()));
    }
  }

  void closeSession(const QString& session) {
    if (!session.isEmpty()) bus_.send(QDBusMessage::createMethodCall(kService, session, kSession, QStringLiteral("Close")));
  }

  QString nextToken() { return QStringLiteral("zemlor%1").arg(++tokens_); }

  QDBusConnection bus_;
  std::function<void(bool)> pressed_;
  std::function<void()> changed_;
  Offered offered_ = Offered::unknown;
  std::string code_;
  KeyHold held_ = KeyHold::none;
  quint64 attempt_ = 0;  // which key the answers on their way are for
  quint64 tokens_ = 0;
  QString session_;  // empty until the portal has created it
  bool down_ = false;
};

}  // namespace

std::unique_ptr<GlobalKey> makePortalKey(std::function<void(bool)> pressed, std::function<void()> changed) {
  return std::make_unique<PortalKey>(std::move(pressed), std::move(changed));
}

}  // namespace zemlor::shell

#include "global_key_portal.moc"

// A stand-in for the desktop's tray, for tests of the client's tray icon: owns
// org.kde.StatusNotifierWatcher on the session bus it is given, says that a
// tray shows the items, and prints one JSON line on standard output for
// each item that registers, and {"ready":true} once it owns the name. Lines
// on standard input act as the tray and the user would, each answered with
// one JSON line ({"error":TEXT} when the item does not answer):
//   item        the last registered item's Status, ToolTip, Menu and icon
//               ({"item":{status, toolTip, subTitle, menu, icon:{sizes, digest}}})
//   menu        its menu's items below the root ({"menu":[{id, label, visible,
//               enabled, separator}]})
//   click ID    the menu item ID clicked ({"clicked":ID})
//   activate    the icon itself clicked ({"activated":true})
// It ends when standard input does.

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>

#include <string>

#include "stand_in.h"

namespace {

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString kItemInterface = QStringLiteral("org.kde.StatusNotifierItem");
const QString kItemPath = QStringLiteral("/StatusNotifierItem");
const QString kMenuInterface = QStringLiteral("com.canonical.dbusmenu");
constexpr int kCallTimeoutMs = 5000;

using zemlor::testing::print;

// Where an item lives: the bus name and the object path it registered with.
struct Item {
  QString service;
  QString path = kItemPath;
};

class Watcher : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registeredItems)
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
  Q_PROPERTY(int ProtocolVersion READ protocolVersion)

 public:
  explicit Watcher(QDBusConnection bus) : bus_(std::move(bus)) {}

  QStringList registeredItems() const { return registered_; }
  bool hostRegistered() const { return true; }
  int protocolVersion() const { return 0; }

  // One line from standard input.
  void act(const std::string& line) {
    const QStringList words = QString::fromStdString(line).split(' ', Qt::SkipEmptyParts);
    if (words.isEmpty()) return;
    if (item_.service.isEmpty()) return print({{"error", "no item has registered"}});
    if (words[0] == "item") return readItem();
    if (words[0] == "menu") return readMenu();
    if (words[0] == "click" && words.size() == 2) return click(words[1].toInt());
    if (words[0] == "activate") return activate();
    print({{"error", "unknown command"}});
  }

 public Q_SLOTS:
  // The item names its bus name, or only its path on the caller's connection.
  void RegisterStatusNotifierItem(const QString& serviceOrPath) {
    Item item;
    if (serviceOrPath.startsWith('/')) {
      item.service = message().service();
      item.path = serviceOrPath;
    } else {
      item.service = serviceOrPath;
    }
    item_ = item;
    registered_ << item.service + item.path;
    print({{"registered", item.service}, {"path", item.path}});
    Q_EMIT StatusNotifierItemRegistered(item.service + item.path);
  }

  void RegisterStatusNotifierHost(const QString&) {}

 Q_SIGNALS:
  void StatusNotifierItemRegistered(const QString& item);
  void StatusNotifierItemUnregistered(const QString& item);
  void StatusNotifierHostRegistered();

 private:
  QDBusMessage call(const QString& interface, const QString& method, const QVariantList& args) {
    QDBusMessage message = QDBusMessage::createMethodCall(item_.service, item_.path, interface, method);
    message.setArguments(args);
    return bus_.call(message, QDBus::Block, kCallTimeoutMs);
  }

  // One property of the item, or an invalid variant after printing the error.
  QVariant property(const QString& name) {
    const QDBusMessage reply = call(QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                                    {kItemInterface, name});
    if (reply.type() != QDBusMessage::ReplyMessage) {
      print({{"error", reply.errorMessage()}});
      return {};
    }
    return reply.arguments().value(0).value<QDBusVariant>().variant();
  }

  // a(iiay): each pixmap's size, and a digest of them all, so that a test can
  // tell pictures apart without knowing their pixels.
  static QJsonObject icon(const QDBusArgument& pixmaps) {
    QJsonArray sizes;
    QCryptographicHash digest(QCryptographicHash::Sha256);
    pixmaps.beginArray();
    while (!pixmaps.atEnd()) {
      int width = 0;
      int height = 0;
      QByteArray data;
      pixmaps.beginStructure();
      pixmaps >> width >> height >> data;
      pixmaps.endStructure();
      sizes.append(width);
      digest.addData(data);
    }
    pixmaps.endArray();
    return {{"sizes", sizes}, {"digest", QString::fromLatin1(digest.result().toHex())}};
  }

  void readItem() {
    const QVariant status = property(QStringLiteral("Status"));
    const QVariant toolTip = property(QStringLiteral("ToolTip"));
    const QVariant menu = property(QStringLiteral("Menu"));
    const QVariant pixmaps = property(QStringLiteral("IconPixmap"));
    if (!status.isValid() || !toolTip.isValid() || !menu.isValid() || !pixmaps.isValid()) return;

    // (s a(iiay) s s): icon name, icon pixmaps, title, text.
    const QDBusArgument tip = toolTip.value<QDBusArgument>();
    QString tipIcon, title, subTitle;
    tip.beginStructure();
    tip >> tipIcon;
    icon(tip);
    tip >> title >> subTitle;
    tip.endStructure();

    print({{"item", QJsonObject{{"status", status.toString()}, {"toolTip", title}, {"subTitle", subTitle},
                                {"menu", menu.value<QDBusObjectPath>().path()},
                                {"icon", icon(pixmaps.value<QDBusArgument>())}}}});
  }

  // (ia{sv}av): id, properties, children, each child a variant of the same.
  static void readLayout(const QDBusArgument& node, QJsonArray& items, bool root) {
    int id = 0;
    QVariantMap properties;
    node.beginStructure();
    node >> id >> properties;
    if (!root) {
      items.append(QJsonObject{{"id", id},
                               {"label", properties.value(QStringLiteral("label")).toString()},
                               {"visible", properties.value(QStringLiteral("visible"), true).toBool()},
                               {"enabled", properties.value(QStringLiteral("enabled"), true).toBool()},
                               {"separator", properties.value(QStringLiteral("type")).toString() == "separator"}});
    }
    node.beginArray();
    while (!node.atEnd()) {
      QDBusVariant child;
      node >> child;
      readLayout(child.variant().value<QDBusArgument>(), items, false);
    }
    node.endArray();
    node.endStructure();
  }

  QString menuPath() {
    const QVariant menu = property(QStringLiteral("Menu"));
    return menu.isValid() ? menu.value<QDBusObjectPath>().path() : QString();
  }

  QDBusMessage callMenu(const QString& method, const QVariantList& args) {
    const QString path = menuPath();
    QDBusMessage message = QDBusMessage::createMethodCall(item_.service, path, kMenuInterface, method);
    message.setArguments(args);
    return bus_.call(message, QDBus::Block, kCallTimeoutMs);
  }

  void readMenu() {
    const QDBusMessage reply = callMenu(QStringLiteral("GetLayout"), {0, -1, QStringList()});
    if (reply.type() != QDBusMessage::ReplyMessage) return print({{"error", reply.errorMessage()}});
    QJsonArray items;
    readLayout(reply.arguments().value(1).value<QDBusArgument>(), items, true);
    print({{"menu", items}});
  }

  void click(int id) {
    const QDBusMessage reply = callMenu(QStringLiteral("Event"),
        {id, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(0)), 0u});
    if (reply.type() != QDBusMessage::ReplyMessage) return print({{"error", reply.errorMessage()}});
    print({{"clicked", id}});
  }

  void activate() {
    const QDBusMessage reply = call(kItemInterface, QStringLiteral("Activate"), {0, 0});
    if (reply.type() != QDBusMessage::ReplyMessage) return print({{"error", reply.errorMessage()}});
    print({{"activated", true}});
  }

  QDBusConnection bus_;
  Item item_;
  QStringList registered_;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  Watcher watcher(QDBusConnection::sessionBus());
  return zemlor::testing::serve(app, &watcher, kWatcherService, kWatcherPath,
                                QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                                    QDBusConnection::ExportAllProperties,
                                [&watcher](const std::string& line) { watcher.act(line); });
}

#include "tray_host.moc"

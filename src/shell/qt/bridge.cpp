/*
 * Passes the page's calls into the core as UTF-8 text and brings the replies back as a signal. A
 * reply is turned into Qt strings on the thread that delivers it; only the emit is queued to the
 * bridge's thread. The script builder fills the placeholders in the page's half.
 */
#include "shell/qt/bridge.h"

#include <QFile>
#include <QJsonDocument>

#include <string>
#include <utility>

#include "shell/json_text.h"
#include "shell/page_events.h"
#include "shell/qt/page_files.h"

namespace zemlor::shell {
namespace {

QString readResource(const QString& name) {
  QFile file(name);
  // A resource that cannot be opened reads as empty text, with no error.
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QString jsonText(const std::string& text) { return QString::fromStdString(jsonString(text)); }

}  // namespace

void Poster::open(Bridge* bridge) {
  std::lock_guard lock(mu_);
  bridge_ = bridge;
}

void Poster::post(std::function<void(Bridge&)> f) {
  // Held through the queueing, so once close() returns no thread still uses the pointer; close
  // before deleting the bridge.
  std::lock_guard lock(mu_);
  if (!bridge_) return;
  // A queued call dies unrun if the bridge is deleted first.
  QMetaObject::invokeMethod(bridge_, [bridge = bridge_, f = std::move(f)] { f(*bridge); }, Qt::QueuedConnection);
}

void Bridge::call(const QString& id, const QString& name, const QJsonArray& args) {
  // QWebChannel hands the arguments over parsed; the core takes them as the
  // text the page sent.
  const QByteArray arguments = QJsonDocument(args).toJson(QJsonDocument::Compact);
  // The view borrows from `arguments`, which dies when this method returns.
  core_.call(id.toStdString(), name.toStdString(), std::string_view(arguments.constData(), arguments.size()));
}

void Bridge::deliver(Poster& poster, Reply reply) {
  const QString id = QString::fromStdString(reply.id);
  const QString value = QString::fromStdString(reply.text);
  poster.post([id, ok = reply.ok, value](Bridge& bridge) { Q_EMIT bridge.replied(id, ok, value); });
}

QString bridgeScript(const Settings& settings) {
  QString ours = readResource(":/shell/bridge.js");
  ours.replace("__BOUND_NAME__", jsonText(settings.boundName));
  ours.replace("__METHODS__", QString::fromStdString(boundMethodNames(settings)));
  ours.replace("__EVENTS_URL__", jsonText(pageUrl(QString::fromLatin1(kEventsPath)).toString().toStdString()));
  // The newline keeps a closing line comment in the client from swallowing our first line.
  return readResource(":/qtwebchannel/qwebchannel.js") + "\n" + ours;
}

}  // namespace zemlor::shell

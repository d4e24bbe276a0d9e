/*
 * Takes the page's calls to the bound methods, returns their answers, and assembles the script
 * that offers those methods to the page. A call is checked where it arrives and then runs on a
 * detached thread, which first waits for the start hook. That thread holds copies and the shared
 * Poster, never the bridge, so its answer reaches the page only while the Poster still has a
 * bridge.
 */
#include "shell/bridge.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonValue>

#include <system_error>
#include <thread>
#include <vector>

#include "shell/page_events.h"
#include "shell/page_files.h"

namespace zemlor::shell {
namespace {

const char* const kBadCall = "Некорректный вызов";
const char* const kNoTask = "Не удалось выполнить действие. Попробуйте ещё раз";

QString readResource(const QString& name) {
  QFile file(name);
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QString jsonText(const QJsonValue& value) {
  // QJsonDocument holds only arrays and objects; unwrap a one-element array.
  const QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
  // Drops the array's brackets: the string App is written as ["App"] and leaves "App", quotes
  // included.
  return QString::fromUtf8(text.mid(1, text.size() - 2));
}

}  // namespace

void Poster::open(Bridge* bridge) {
  std::lock_guard lock(mu_);
  bridge_ = bridge;
}

void Poster::post(std::function<void(Bridge&)> f) {
  // Held until the call is queued, so once close has returned no thread still uses the old
  // pointer.
  std::lock_guard lock(mu_);
  if (!bridge_) return;
  // A queued call dies unrun if the bridge is deleted first.
  QMetaObject::invokeMethod(bridge_, [bridge = bridge_, f = std::move(f)] { f(*bridge); }, Qt::QueuedConnection);
}

void Bridge::call(const QString& id, const QString& name, const QJsonArray& args) {
  const auto found = methods_.find(name.toStdString());
  if (found == methods_.end() || found->second.arity != args.size()) {
    Q_EMIT replied(id, false, QString::fromUtf8(kBadCall));
    return;
  }
  std::vector<std::string> texts;
  for (const auto& arg : args) {
    if (!arg.isString()) {
      Q_EMIT replied(id, false, QString::fromUtf8(kBadCall));
      return;
    }
    texts.push_back(arg.toString().toStdString());
  }
  try {
    std::thread([id, run = found->second.run, texts = std::move(texts), started = started_, poster = poster_] {
      started.wait();
      const Result<std::string> result = run(texts);
      const bool ok = !result.error;
      // On success the value is JSON text; on failure it is the error's plain text.
      const QString value = QString::fromUtf8(ok ? result.value : result.error.text());
      poster->post([id, ok, value](Bridge& bridge) { Q_EMIT bridge.replied(id, ok, value); });
    }).detach();
  } catch (const std::system_error&) {
    // Reached only when the thread cannot start. An exception leaving run on the new thread would
    // end the process, so run must report failure through its Result.
    const std::string& text = found->second.noTask;
    Q_EMIT replied(id, false, QString::fromUtf8(text.empty() ? kNoTask : text.c_str()));
  }
}

QString bridgeScript(const Settings& settings) {
  QJsonArray methods;
  for (const auto& [name, method] : settings.bound) methods.append(QString::fromStdString(name));
  QString ours = readResource(":/shell/bridge.js");
  ours.replace("__BOUND_NAME__", jsonText(QString::fromStdString(settings.boundName)));
  ours.replace("__METHODS__", jsonText(methods));
  ours.replace("__EVENTS_URL__", jsonText(pageUrl(QString::fromLatin1(kEventsPath)).toString()));
  return readResource(":/qtwebchannel/qwebchannel.js") + "\n" + ours;
}

}  // namespace zemlor::shell

#pragma once
// The page's side of the bound object and the way back to it. The bridge
// script (bridge.js, with QWebChannel's client) calls Bridge::call; each call
// runs on a thread of its own and its answer returns through the Poster,
// which hands work to the UI thread while the window lives. It knows the
// bound methods by name and arity; not what they do, nor the host's events
// (see page_events.h).

#include <QJsonArray>
#include <QObject>
#include <QString>

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "shell/shell.h"

namespace zemlor::shell {

class Bridge;

// Hands work to the UI thread from any thread, and stops doing so once the
// window has closed: worker threads may outlive the bridge, so they hold this
// and never the bridge itself.
class Poster {
 public:
  void open(Bridge* bridge);
  void close() { open(nullptr); }

  // Runs f with the bridge on the UI thread, unless the window has closed.
  void post(std::function<void(Bridge&)> f);

 private:
  std::mutex mu_;
  Bridge* bridge_ = nullptr;
};

// The page's side of the bound object: the bridge script calls `call`; the
// answers go back as a signal. The host's events take their own way (see
// PageEvents).
class Bridge : public QObject {
  Q_OBJECT

 public:
  Bridge(const std::map<std::string, Method>& methods, std::shared_future<void> started,
         std::shared_ptr<Poster> poster)
      : methods_(methods), started_(std::move(started)), poster_(std::move(poster)) {}

  // Every call runs on a thread of its own (a sign-in may block for minutes,
  // so a bounded pool could starve), after the start hook has returned.
  Q_INVOKABLE void call(const QString& id, const QString& name, const QJsonArray& args);

 Q_SIGNALS:
  void replied(const QString& id, bool ok, const QString& value);

 private:
  std::map<std::string, Method> methods_;
  std::shared_future<void> started_;
  std::shared_ptr<Poster> poster_;
};

// The bridge script: QWebChannel's client followed by ours, with the bound
// object's name and methods filled in.
QString bridgeScript(const Settings& settings);

}  // namespace zemlor::shell

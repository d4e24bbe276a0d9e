#pragma once
// The bound object on Qt: the bridge script (bridge.js, with QWebChannel's
// client) calls Bridge::call, which hands the call to the bridge core as
// text; the core's replies come back to the UI thread through the Poster,
// which hands work to the UI thread while the window lives. It knows how
// QWebChannel carries a call and its reply; not which methods there are nor
// how they run (bridge_core.h), nor the host's events (page_events.h).

#include <QJsonArray>
#include <QObject>
#include <QString>

#include <functional>
#include <mutex>

#include "shell/bridge_core.h"
#include "shell/shell.h"

namespace zemlor::shell {

class Bridge;

// Hands work to the UI thread from any thread, and stops doing so once the
// window has closed: call threads may outlive the bridge, so they hold this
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
  explicit Bridge(BridgeCore& core) : core_(core) {}

  Q_INVOKABLE void call(const QString& id, const QString& name, const QJsonArray& args);

  // From any thread: the core's reply, carried to the page on the UI thread.
  static void deliver(Poster& poster, Reply reply);

 Q_SIGNALS:
  void replied(const QString& id, bool ok, const QString& value);

 private:
  BridgeCore& core_;
};

// The bridge script: QWebChannel's client followed by ours, with the bound
// object's name and methods filled in.
QString bridgeScript(const Settings& settings);

}  // namespace zemlor::shell

/*
 * Runs a pretend session-bus service: a reader thread posts each input line to the Qt event loop,
 * where commands run in order.
 */
#include "stand_in.h"

#include <QDBusError>
#include <QJsonDocument>
#include <QMetaObject>

#include <cstdio>
#include <iostream>
#include <thread>

namespace zemlor::testing {

void print(const QJsonObject& line) {
  std::fputs(QJsonDocument(line).toJson(QJsonDocument::Compact).append('\n').constData(), stdout);
  std::fflush(stdout);
}

int serve(QCoreApplication& app, QObject* object, const QString& service, const QString& path,
          QDBusConnection::RegisterOptions options, std::function<void(const std::string&)> act) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  // The object goes up before the name, so a caller that finds the name can already reach it.
  if (!bus.registerObject(path, object, options) || !bus.registerService(service)) {
    std::fprintf(stderr, "cannot own %s: %s\n", qPrintable(service), qPrintable(bus.lastError().message()));
    return 1;
  }
  print({{"ready", true}});

  // Standard input on a thread of its own; each line is acted on in the loop.
  std::thread([&app, act] {
    for (std::string line; std::getline(std::cin, line);) {
      QMetaObject::invokeMethod(&app, [act, line] { act(line); }, Qt::QueuedConnection);
    }
    // Queued behind the lines already posted, so those are acted on before the loop quits.
    QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
  }).detach();
  return app.exec();
}

}  // namespace zemlor::testing

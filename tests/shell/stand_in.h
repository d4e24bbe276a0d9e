#pragma once
// What the tests' stand-ins for desktop services (notifications, the tray's
// host, the portal) share: the JSON lines they print for the test, and
// owning their name on the session bus while the test feeds them commands
// on standard input. It knows nothing of any one service.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <functional>
#include <string>

namespace zemlor::testing {

// One line of compact JSON on standard output, flushed at once.
void print(const QJsonObject& line);

// Exports `object` at `path` and owns `service` on the session bus, prints
// {"ready":true}, then hands each line of standard input to `act` in the
// event loop, until standard input ends. Returns the exit status.
int serve(QCoreApplication& app, QObject* object, const QString& service, const QString& path,
          QDBusConnection::RegisterOptions options, std::function<void(const std::string&)> act);

}  // namespace zemlor::testing

#pragma once
// The page's own origin, zemlor://app, and the scheme handler that serves the
// page files under it read-only, with the content policy put into the start
// document. It knows paths, file types and the policy; not what the page
// does, nor how events reach it (the events path is handed on to whoever
// pulls them).

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QWebEngineUrlSchemeHandler>

#include <functional>

class QWebEngineUrlRequestJob;

namespace zemlor::shell {

// Only the page's own files; the bridge scripts are injected by the web view
// itself and are not subject to the policy.
inline const QByteArray kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; form-action 'none'";

// Registers the page's scheme; before the application object exists.
void registerPageScheme();

// A URL of the page's origin with the given path.
QUrl pageUrl(const QString& path);

bool isPageOrigin(const QUrl& url);

// The scheme itself, for the profile's handler.
QByteArray pageScheme();

// Serves the page files read-only, nothing outside the page root, and
// passes the page's requests for host events on.
class PageFiles : public QWebEngineUrlSchemeHandler {
 public:
  using Pull = std::function<void(QWebEngineUrlRequestJob*)>;
  PageFiles(QString root, QString startDocument, Pull pullEvents, QObject* parent);

  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  QString root_;
  QString start_;
  Pull pullEvents_;
};

}  // namespace zemlor::shell

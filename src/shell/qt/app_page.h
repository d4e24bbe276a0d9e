#pragma once
// The page object that keeps the web view an application: no navigation away
// from the page's origin (the bound object must never reach a foreign
// document), the page's own origin granted the microphone and notifications,
// nothing else granted to anyone, and the page's console kept quiet. It
// knows origins and permissions; not the page's files nor the bound object.

#include <QWebEnginePage>

namespace zemlor::shell {

class AppPage : public QWebEnginePage {
 public:
  AppPage(QWebEngineProfile* profile, QObject* parent);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) override;

  // Standard error carries only the host's own fatal line, so the page's
  // console (policy reports, listener errors) goes nowhere.
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int, const QString&) override {}
};

}  // namespace zemlor::shell

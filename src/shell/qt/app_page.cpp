#include "shell/qt/app_page.h"

#include <QWebEngineFileSystemAccessRequest>
#include <QWebEngineFullScreenRequest>

#include "shell/qt/page_files.h"

namespace zemlor::shell {
namespace {

// What the page's own origin gets without asking: the microphone (which also
// lets it choose the output device) and notifications.
bool isGrantedToPage(QWebEnginePage::Feature feature) {
  return feature == QWebEnginePage::MediaAudioCapture || feature == QWebEnginePage::Notifications;
}

}  // namespace

AppPage::AppPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {
  connect(this, &QWebEnginePage::featurePermissionRequested, this, [this](const QUrl& origin, Feature feature) {
    const bool granted = isGrantedToPage(feature) && isPageOrigin(origin);
    setFeaturePermission(origin, feature, granted ? PermissionGrantedByUser : PermissionDeniedByUser);
  });
  // Granted up front, so the Notification API says "granted" and a
  // notification needs no request first.
  setFeaturePermission(pageUrl(QString()), Notifications, PermissionGrantedByUser);
  connect(this, &QWebEnginePage::fullScreenRequested, this, [](QWebEngineFullScreenRequest request) { request.reject(); });
  connect(this, &QWebEnginePage::fileSystemAccessRequested, this, [](QWebEngineFileSystemAccessRequest request) { request.reject(); });
}

bool AppPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) {
  return !isMainFrame || isPageOrigin(url);
}

}  // namespace zemlor::shell

/*
 * Answers requests under the page's private scheme from a folder on disk. A request is checked for
 * method and host first, then either handed to the events callback or mapped to a file below the
 * root. Failures end in a job error, successes in a buffer with a type chosen by suffix.
 */
#include "shell/qt/page_files.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "shell/page_events.h"

namespace zemlor::shell {
namespace {

const QByteArray kScheme = "zemlor";
const QString kHost = QStringLiteral("app");

QByteArray mimeType(const QString& path) {
  const QString suffix = QFileInfo(path).suffix().toLower();
  if (suffix == "html") return "text/html;charset=utf-8";
  if (suffix == "css") return "text/css;charset=utf-8";
  if (suffix == "js" || suffix == "mjs") return "text/javascript;charset=utf-8";
  if (suffix == "json") return "application/json";
  if (suffix == "svg") return "image/svg+xml";
  if (suffix == "png") return "image/png";
  return "application/octet-stream";
}

// Puts the policy first in the document's head, before anything it governs.
QByteArray withPolicy(QByteArray html) {
  const QByteArray meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" + kContentSecurityPolicy + "\">";
  // Lowercasing ASCII keeps the length, so the offset found in the copy fits the original. For
  // "<html><head><title>" the tag starts at 6 and closes at 11, so the policy goes in at 12; with
  // no head tag it goes in at 0.
  const qsizetype head = html.toLower().indexOf("<head");
  const qsizetype headEnd = head < 0 ? -1 : html.indexOf('>', head);
  html.insert(headEnd < 0 ? 0 : headEnd + 1, meta);
  return html;
}

}  // namespace

void registerPageScheme() {
  QWebEngineUrlScheme scheme(kScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  // A secure scheme counts as a secure context, which web features such as microphone capture
  // demand.
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

QUrl pageUrl(const QString& path) {
  QUrl url;
  url.setScheme(QString::fromLatin1(kScheme));
  url.setHost(kHost);
  url.setPath(path);
  return url;
}

bool isPageOrigin(const QUrl& url) { return url.scheme() == QString::fromLatin1(kScheme) && url.host() == kHost; }

QByteArray pageScheme() { return kScheme; }

PageFiles::PageFiles(QString root, QString startDocument, Pull pullEvents, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), root_(std::move(root)), start_("/" + startDocument),
      pullEvents_(std::move(pullEvents)) {}

void PageFiles::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (job->requestMethod() != "GET" || url.host() != kHost) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  QString path = url.path();
  if (path == QLatin1String(kEventsPath)) {
    // The job stays open here; the callback owns the answer and may give it later.
    pullEvents_(job);
    return;
  }
  if (path.isEmpty() || path == "/") path = start_;
  // Compares whole segments of the decoded path: "/../x" is refused, while "/a..b.js" passes.
  if (path.split('/').contains("..")) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  QFile file(root_ + path);
  if (!QFileInfo(file).isFile() || !file.open(QIODevice::ReadOnly)) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  QByteArray body = file.readAll();
  // An empty path or "/" has become start_ by now, so it gets the policy too.
  if (path == start_) body = withPolicy(std::move(body));

  // Parented to the job, so the buffer lives as long as the engine may read from it.
  auto* reply = new QBuffer(job);
  reply->setData(body);
  reply->open(QIODevice::ReadOnly);
  job->reply(mimeType(path), reply);
}

}  // namespace zemlor::shell

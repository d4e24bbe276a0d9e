// The shell on Qt 6 WebEngine: a plain window holding one web view that shows
// the page files under the private secure origin zemlor://app, with the bound
// object carried over a QWebChannel.

#include <QApplication>
#include <QBuffer>
#include <QColor>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QJsonArray>
#include <QJsonDocument>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPointer>
#include <QPalette>
#include <QQuickWindow>
#include <QScreen>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineFileSystemAccessRequest>
#include <QWebEngineFullScreenRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>
#include <QWidget>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "shell/free_memory.h"
#include "shell/notifications.h"
#include "shell/page_events.h"
#include "shell/shell.h"

namespace zemlor::shell {
namespace {

const QByteArray kScheme = "zemlor";
const QString kHost = QStringLiteral("app");

// Only the page's own files; the bridge scripts are injected by the web view
// itself and are not subject to the policy.
const QByteArray kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; form-action 'none'";

const char* const kStartFailed = "Не удалось открыть окно приложения";
const char* const kPageMissing = "Не удалось открыть файлы страницы";
const char* const kBadCall = "Некорректный вызов";
const char* const kNoTask = "Не удалось выполнить действие. Попробуйте ещё раз";

QUrl pageUrl(const QString& path) {
  QUrl url;
  url.setScheme(QString::fromLatin1(kScheme));
  url.setHost(kHost);
  url.setPath(path);
  return url;
}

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
  const qsizetype head = html.toLower().indexOf("<head");
  const qsizetype headEnd = head < 0 ? -1 : html.indexOf('>', head);
  html.insert(headEnd < 0 ? 0 : headEnd + 1, meta);
  return html;
}

// Serves the page files read-only, nothing outside the page root, and
// passes the page's requests for host events on.
class PageFiles : public QWebEngineUrlSchemeHandler {
 public:
  using Pull = std::function<void(QWebEngineUrlRequestJob*)>;
  PageFiles(QString root, QString startDocument, Pull pullEvents, QObject* parent)
      : QWebEngineUrlSchemeHandler(parent), root_(std::move(root)), start_("/" + startDocument),
        pullEvents_(std::move(pullEvents)) {}

  void requestStarted(QWebEngineUrlRequestJob* job) override {
    const QUrl url = job->requestUrl();
    if (job->requestMethod() != "GET" || url.host() != kHost) {
      job->fail(QWebEngineUrlRequestJob::RequestDenied);
      return;
    }
    QString path = url.path();
    if (path == QLatin1String(kEventsPath)) {
      pullEvents_(job);
      return;
    }
    if (path.isEmpty() || path == "/") path = start_;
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
    if (path == start_) body = withPolicy(std::move(body));

    auto* reply = new QBuffer(job);
    reply->setData(body);
    reply->open(QIODevice::ReadOnly);
    job->reply(mimeType(path), reply);
  }

 private:
  QString root_;
  QString start_;
  Pull pullEvents_;
};

class Bridge;

// Hands work to the UI thread from any thread, and stops doing so once the
// window has closed: worker threads may outlive the bridge, so they hold this
// and never the bridge itself.
class Poster {
 public:
  void open(Bridge* bridge) {
    std::lock_guard lock(mu_);
    bridge_ = bridge;
  }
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
  Q_INVOKABLE void call(const QString& id, const QString& name, const QJsonArray& args) {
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
        const QString value = QString::fromUtf8(ok ? result.value : result.error.text());
        poster->post([id, ok, value](Bridge& bridge) { Q_EMIT bridge.replied(id, ok, value); });
      }).detach();
    } catch (const std::system_error&) {
      const std::string& text = found->second.noTask;
      Q_EMIT replied(id, false, QString::fromUtf8(text.empty() ? kNoTask : text.c_str()));
    }
  }

 Q_SIGNALS:
  void replied(const QString& id, bool ok, const QString& value);

 private:
  std::map<std::string, Method> methods_;
  std::shared_future<void> started_;
  std::shared_ptr<Poster> poster_;
};

void Poster::post(std::function<void(Bridge&)> f) {
  std::lock_guard lock(mu_);
  if (!bridge_) return;
  // A queued call dies unrun if the bridge is deleted first.
  QMetaObject::invokeMethod(bridge_, [bridge = bridge_, f = std::move(f)] { f(*bridge); }, Qt::QueuedConnection);
}

bool isPageOrigin(const QUrl& url) { return url.scheme() == QString::fromLatin1(kScheme) && url.host() == kHost; }

// What the page's own origin gets without asking: the microphone (which also
// lets it choose the output device) and notifications.
bool isGrantedToPage(QWebEnginePage::Feature feature) {
  return feature == QWebEnginePage::MediaAudioCapture || feature == QWebEnginePage::Notifications;
}

// Keeps the page an application: no navigation away from the page's origin
// (the bound object must never reach a foreign document); the page's own
// origin gets what isGrantedToPage says, and nothing else is granted to anyone.
class AppPage : public QWebEnginePage {
 public:
  AppPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {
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

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) override {
    return !isMainFrame || isPageOrigin(url);
  }

  // Standard error carries only the host's own fatal line, so the page's
  // console (policy reports, listener errors) goes nowhere.
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int, const QString&) override {}
};

// Browser keys (reload, find, print, history, zoom) and wheel zoom are off;
// pinch zoom and ordinary editing keys stay.
class BrowserKeysOff : public QObject {
 protected:
  bool eventFilter(QObject* target, QEvent* event) override {
    switch (event->type()) {
      case QEvent::Wheel:
        return static_cast<QWheelEvent*>(event)->modifiers().testFlag(Qt::ControlModifier);
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease: {
        const auto button = static_cast<QMouseEvent*>(event)->button();
        return button == Qt::BackButton || button == Qt::ForwardButton;
      }
      case QEvent::ShortcutOverride:
      case QEvent::KeyPress:
      case QEvent::KeyRelease:
        return isBrowserKey(*static_cast<QKeyEvent*>(event));
      default:
        return QObject::eventFilter(target, event);
    }
  }

 private:
  static bool isBrowserKey(const QKeyEvent& key) {
    const auto mods = key.modifiers();
    const bool ctrl = mods.testFlag(Qt::ControlModifier);
    const bool alt = mods.testFlag(Qt::AltModifier);
    const bool shift = mods.testFlag(Qt::ShiftModifier);
    switch (key.key()) {
      case Qt::Key_F3: case Qt::Key_F5: case Qt::Key_F7: case Qt::Key_F12:
      case Qt::Key_Back: case Qt::Key_Forward: case Qt::Key_Refresh: case Qt::Key_Reload:
      case Qt::Key_Search: case Qt::Key_ZoomIn: case Qt::Key_ZoomOut:
        return true;
      case Qt::Key_Left: case Qt::Key_Right: case Qt::Key_Home:
        return alt && !ctrl;
      case Qt::Key_Plus: case Qt::Key_Minus: case Qt::Key_Equal: case Qt::Key_0:  // zoom
      case Qt::Key_R: case Qt::Key_F: case Qt::Key_G: case Qt::Key_P: case Qt::Key_U: case Qt::Key_S:
        return ctrl;
      case Qt::Key_I: case Qt::Key_J:  // developer tools
        return ctrl && shift;
      default:
        return false;
    }
  }
};

QString readResource(const QString& name) {
  QFile file(name);
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QString jsonText(const QJsonValue& value) {
  // QJsonDocument holds only arrays and objects; unwrap a one-element array.
  const QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
  return QString::fromUtf8(text.mid(1, text.size() - 2));
}

// The bridge script: QWebChannel's client followed by ours, with the bound
// object's name and methods filled in.
QString bridgeScript(const Settings& settings) {
  QJsonArray methods;
  for (const auto& [name, method] : settings.bound) methods.append(QString::fromStdString(name));
  QString ours = readResource(":/shell/bridge.js");
  ours.replace("__BOUND_NAME__", jsonText(QString::fromStdString(settings.boundName)));
  ours.replace("__METHODS__", jsonText(methods));
  ours.replace("__EVENTS_URL__", jsonText(pageUrl(QString::fromLatin1(kEventsPath)).toString()));
  return readResource(":/qtwebchannel/qwebchannel.js") + "\n" + ours;
}

QIcon applicationIcon() {
  QIcon icon;
  for (int size : {16, 24, 32, 48, 64, 128, 256}) icon.addFile(QStringLiteral(":/shell/icons/zemlor-%1.png").arg(size));
  return icon;
}

// The window is composited in software unless QT_QUICK_BACKEND asks for
// another way. A chat window changes a small area a few times a second at
// most, which software compositing handles cheaply; the OpenGL path instead
// redraws the whole window, and on machines without a GPU driver it runs
// through a software rasteriser at many times the cost.
void useSoftwareCompositing() {
  if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

// APPDATA joined with the executable's file name, or the platform's per-user
// data folder joined with it where APPDATA is not set.
QString defaultProfileFolder() {
  const QString exe = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
  const QString appData = qEnvironmentVariable("APPDATA");
  const QString base = appData.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) : appData;
  return QDir(base).filePath(exe);
}

// Gives the memory of a burst of events back. The queued events and the
// batches are freed once the page has them, but the allocator keeps their
// space for reuse: after a burst, often ten megabytes or more. It is handed
// back once the events have been quiet for a moment, and during a long
// flood after every so many bytes. A trickle of chat never triggers it.
class BurstMemory {
 public:
  BurstMemory() {
    quiet_.setSingleShot(true);
    QObject::connect(&quiet_, &QTimer::timeout, [this] { release(); });
  }

  // On the UI thread: a batch of `bytes` has gone to the page.
  void delivered(std::size_t bytes) {
    delivered_ += bytes;
    if (delivered_ >= kReleaseDuringFlood) release();
    else quiet_.start(kQuietBeforeRelease);
  }

  // On the UI thread: the page asks for more, so the last batch has reached
  // it and its answer is being freed. The quiet moment counts from here.
  void pulled() {
    if (delivered_ > 0) quiet_.start(kQuietBeforeRelease);
  }

 private:
  static constexpr std::chrono::milliseconds kQuietBeforeRelease{1000};
  static constexpr std::size_t kBurst = 4 * 1024 * 1024;  // less is a trickle
  static constexpr std::size_t kReleaseDuringFlood = 64 * 1024 * 1024;

  void release() {
    quiet_.stop();
    if (delivered_ >= kBurst) returnFreeMemory();
    delivered_ = 0;
  }

  QTimer quiet_;
  std::size_t delivered_ = 0;  // bytes delivered since memory was last handed back
};

class QtShell : public Shell {
 public:
  QtShell(int& argc, char** argv) : argc_(argc), argv_(argv) {}

  void emit(const std::string& channel, const std::string& session, const std::string& json) override {
    emitWhenRoom(Context::background(), channel, session, std::string(json));
  }

  bool emitWhenRoom(const Context& until, const std::string& channel, const std::string& session,
                    std::string&& json) override {
    return events_->push(until, eventSource(channel, session), std::move(json));
  }

  void openUrl(const std::string& url) override {
    const QUrl target(QString::fromStdString(url));
    poster_->post([target](Bridge&) { QDesktopServices::openUrl(target); });
  }

  void alert(const std::string& title, const std::string& text) override {
    // Without any display Qt would end the process instead.
    const bool display = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY") || std::getenv("QT_QPA_PLATFORM");
    if (!display) return;
    QApplication app(argc_, argv_);
    QGuiApplication::setDesktopFileName(QStringLiteral("zemlor"));
    QGuiApplication::setWindowIcon(applicationIcon());
    QMessageBox::critical(nullptr, QString::fromStdString(title), QString::fromStdString(text));
  }

  Error run(const Settings& settings) override {
    const QString root = QString::fromStdString(settings.pageRoot);
    const QString start = QString::fromStdString(settings.startDocument);
    if (!QFileInfo(QDir(root).filePath(start)).isFile()) return Error(kPageMissing);

    registerScheme();
    useSoftwareCompositing();
    QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc_, argv_);
    QGuiApplication::setDesktopFileName(QStringLiteral("zemlor"));
    burstMemory_ = std::make_unique<BurstMemory>();
    QGuiApplication::setWindowIcon(applicationIcon());

    const QColor background(settings.background.red, settings.background.green, settings.background.blue);
    QWebEngineProfile* profile = makeProfile(settings, root, start, [this](QWebEngineUrlRequestJob* job) { pullEvents(job); });
    QWidget* window = makeWindow(settings, background);
    auto* view = new QWebEngineView(window);
    auto* page = new AppPage(profile, view);
    page->setBackgroundColor(background);
    // A call must be able to ring, and a voice to play, in a window the user
    // has not clicked since it opened.
    page->settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
    view->setPage(page);
    view->setContextMenuPolicy(Qt::NoContextMenu);
    window->layout()->addWidget(view);
    presentNotifications(profile, window);

    std::promise<void> started;
    auto* bridge = new Bridge(settings.bound, started.get_future().share(), poster_);
    auto* channel = new QWebChannel;
    channel->registerObject(QStringLiteral("bridge"), bridge);
    page->setWebChannel(channel, QWebEngineScript::MainWorld);

    BrowserKeysOff keysOff;
    app.installEventFilter(&keysOff);

    poster_->open(bridge);
    page->load(pageUrl("/" + start));
    window->show();

    auto done = std::make_shared<std::promise<void>>(std::move(started));
    auto runStartup = [startup = settings.startup, done] {
      if (startup) startup();
      done->set_value();
    };
    try {
      std::thread(runStartup).detach();
    } catch (const std::system_error&) {
      runStartup();  // no thread to spare: the window waits for it instead
    }

    const int status = app.exec();

    burstMemory_.reset();
    events_->close();
    poster_->close();
    if (settings.shutdown) settings.shutdown();

    // The page goes before its profile, so Web Storage is written out.
    delete window;
    delete channel;
    delete profile;
    delete bridge;
    return status == 0 ? Error() : Error(kStartFailed);
  }

 private:
  // A persistent profile in the given folder, serving the page files and
  // carrying the bridge script.
  static QWebEngineProfile* makeProfile(const Settings& settings, const QString& root, const QString& start,
                                        PageFiles::Pull pullEvents) {
    const QString folder = settings.profileFolder.empty() ? defaultProfileFolder() : QString::fromStdString(settings.profileFolder);
    auto* profile = new QWebEngineProfile(QStringLiteral("zemlor"));
    profile->setPersistentStoragePath(folder);
    profile->setCachePath(QDir(folder).filePath("cache"));
    profile->installUrlSchemeHandler(kScheme, new PageFiles(root, start, std::move(pullEvents), profile));

    QWebEngineScript script;
    script.setName(QStringLiteral("bridge"));
    script.setSourceCode(bridgeScript(settings));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    profile->scripts()->insert(script);
    return profile;
  }

  // The top-level window: title, sizes, background, centred on the screen.
  static QWidget* makeWindow(const Settings& settings, const QColor& background) {
    auto* window = new QWidget;
    window->setWindowTitle(QString::fromStdString(settings.title));
    QPalette palette = window->palette();
    palette.setColor(QPalette::Window, background);
    window->setPalette(palette);
    window->setAutoFillBackground(true);
    window->setMinimumSize(settings.minWidth, settings.minHeight);
    window->resize(settings.width, settings.height);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      QRect frame(QPoint(), window->size());
      frame.moveCenter(screen->availableGeometry().center());
      window->move(frame.topLeft());
    }
    return window;
  }

  static void registerScheme() {
    QWebEngineUrlScheme scheme(kScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
  }

  // On the UI thread: the page asks for events, which also says that the
  // last batch has reached it. The request waits until there are events.
  void pullEvents(QWebEngineUrlRequestJob* job) {
    events_->batchTaken();
    if (burstMemory_) burstMemory_->pulled();
    if (waitingPull_) waitingPull_->fail(QWebEngineUrlRequestJob::RequestAborted);  // a stale document's
    waitingPull_ = job;
    deliverEvents();
  }

  // On the UI thread: answers the page's waiting request with everything
  // queued up, unless there is none. The page asks again once the answer has
  // come, or, while it still runs an earlier batch, once that one is done.
  void deliverEvents() {
    if (!waitingPull_) return;
    std::optional<QByteArray> batch = events_->takeBatch();
    if (!batch) return;
    if (burstMemory_) burstMemory_->delivered(static_cast<std::size_t>(batch->size()));
    auto* body = new QBuffer(waitingPull_);
    body->setData(std::move(*batch));
    body->open(QIODevice::ReadOnly);
    waitingPull_->reply("text/plain;charset=utf-8", body);
    waitingPull_ = nullptr;
  }

  int& argc_;
  char** argv_;
  std::shared_ptr<Poster> poster_ = std::make_shared<Poster>();
  QPointer<QWebEngineUrlRequestJob> waitingPull_;  // cleared when the page drops the request
  std::unique_ptr<BurstMemory> burstMemory_;       // while the application runs
  std::shared_ptr<PageEvents> events_ = std::make_shared<PageEvents>([this] {
    poster_->post([this](Bridge&) { deliverEvents(); });
  });
};

}  // namespace

std::unique_ptr<Shell> makeShell(int& argc, char** argv) { return std::make_unique<QtShell>(argc, argv); }

}  // namespace zemlor::shell

#include "qt_shell.moc"

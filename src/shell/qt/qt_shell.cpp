// The shell on Qt 6 WebEngine: the application, one plain window holding one
// web view that shows the page files under the page's own origin, with the
// bound object carried over a QWebChannel, and the host's events handed to
// the page as it pulls them. It puts the pieces together and runs the
// window's life; it does not know what the page files are (page_files.h),
// how a call is run (bridge_core.h) nor how QWebChannel carries it
// (bridge.h), what the page may do (app_page.h), which keys
// are the browser's (browser_keys.h), when memory goes back (burst_memory.h),
// nor what shows outside the window (desktop.h).

#include <QApplication>
#include <QColor>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QIODevice>
#include <QIcon>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QPalette>
#include <QPointer>
#include <QRegularExpression>
#include <QQuickWindow>
#include <QScreen>
#include <QStandardPaths>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineView>
#include <QWidget>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "shell/qt/app_page.h"
#include "shell/qt/bridge.h"
#include "shell/bridge_core.h"
#include "shell/qt/browser_keys.h"
#include "shell/qt/burst_memory.h"
#include "shell/qt/desktop.h"
#include "shell/qt/notifications.h"
#include "shell/page_events.h"
#include "shell/qt/page_files.h"
#include "shell/shell.h"

namespace zemlor::shell {
namespace {

const char* const kStartFailed = "Не удалось открыть окно приложения";
const char* const kPageMissing = "Не удалось открыть файлы страницы";
const char* const kBadDesktopReport = "Некорректное состояние окна";
const char* const kWindowGone = "Окно приложения закрыто";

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

// Qt's own diagnostics (the graphics set-up, the web engine's start
// parameters, about 25 lines a start) tell a user nothing they can act on,
// and bury our own error lines. ZEMLOR_QT_LOGS=1 lets them through, for a
// bug report; QT_LOGGING_RULES still picks categories over this.
void quietToolkit() {
  if (qEnvironmentVariable("ZEMLOR_QT_LOGS") == QStringLiteral("1")) return;
  QLoggingCategory::setFilterRules(QStringLiteral("*=false"));
}

// APPDATA joined with the executable's file name, or the platform's per-user
// data folder joined with it where APPDATA is not set.
QString defaultProfileFolder() {
  const QString exe = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
  const QString appData = qEnvironmentVariable("APPDATA");
  const QString base = appData.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) : appData;
  return QDir(base).filePath(exe);
}

// A batch as the body of the page's request, read from the bytes the queue
// built rather than from a copy: a burst's batches are megabytes.
class BatchBody : public QIODevice {
 public:
  BatchBody(std::string batch, QObject* parent) : QIODevice(parent), batch_(std::move(batch)) {
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
  }
  qint64 size() const override { return static_cast<qint64>(batch_.size()); }

 protected:
  qint64 readData(char* data, qint64 most) override {
    const qint64 count = std::min(most, size() - pos());
    if (count <= 0) return 0;
    std::memcpy(data, batch_.data() + pos(), static_cast<std::size_t>(count));
    return count;
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  const std::string batch_;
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

  Result<std::string> desktop(const std::string& report) override {
    const std::optional<DesktopState> state = parseDesktopState(report);
    if (!state) return {"null", Error(kBadDesktopReport)};
    // Answered on the UI thread, which owns the tray and the window. The
    // promise breaks, unkept, when the window goes before the post runs.
    auto answer = std::make_shared<std::promise<std::string>>();
    std::future<std::string> answered = answer->get_future();
    poster_->post([this, state = *state, answer = std::move(answer)](Bridge&) {
      answer->set_value(desktop_->report(state));
    });
    try {
      return {answered.get(), {}};
    } catch (const std::future_error&) {
      return {"null", Error(kWindowGone)};
    }
  }

  void raise() override {
    poster_->post([this](Bridge&) {
      if (window_) bringForward(window_);
    });
  }

  void alert(const std::string& title, const std::string& text) override {
    // Without any display Qt would end the process instead.
    const bool display = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY") || std::getenv("QT_QPA_PLATFORM");
    if (!display) return;
    quietToolkit();
    QApplication app(argc_, argv_);
    QGuiApplication::setDesktopFileName(QStringLiteral("zemlor"));
    QGuiApplication::setWindowIcon(applicationIcon());
    QMessageBox::critical(nullptr, QString::fromStdString(title), QString::fromStdString(text));
  }

  Error run(const Settings& settings) override {
    const QString root = QString::fromStdString(settings.pageRoot);
    const QString start = QString::fromStdString(settings.startDocument);
    if (!QFileInfo(QDir(root).filePath(start)).isFile()) return Error(kPageMissing);

    quietToolkit();
    registerPageScheme();
    useSoftwareCompositing();
    QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc_, argv_);
    QGuiApplication::setDesktopFileName(QStringLiteral("zemlor"));
    burstMemory_ = std::make_unique<BurstMemory>();
    QGuiApplication::setWindowIcon(applicationIcon());

    const QColor background(settings.background.red, settings.background.green, settings.background.blue);
    QWebEngineProfile* profile = makeProfile(settings, root, start, [this](QWebEngineUrlRequestJob* job) { pullEvents(job); });
    QWidget* window = makeWindow(settings, background);
    window_ = window;
    auto* view = new QWebEngineView(window);
    auto* page = new AppPage(profile, view);
    page->setBackgroundColor(background);
    // A call must be able to ring, and a voice to play, in a window the user
    // has not clicked since it opened.
    page->settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
    view->setPage(page);
    view->setContextMenuPolicy(Qt::NoContextMenu);
    // The page's title carries the unread count for the taskbar, "(3) Zemlor".
    // Only a count before the window's own title is taken: a page that names
    // itself otherwise (or a URL, before it loads) leaves the window as it is.
    const QRegularExpression counted(QStringLiteral("^(\\(\\d+\\) )?") +
                                     QRegularExpression::escape(window->windowTitle()) + QStringLiteral("$"));
    QObject::connect(page, &QWebEnginePage::titleChanged, window, [window, counted](const QString& title) {
      if (counted.match(title).hasMatch()) window->setWindowTitle(title);
    });
    window->layout()->addWidget(view);
    presentNotifications(profile, window);
    desktop_ = new Desktop(window, [this](std::string json) {
      events_->pushNow(eventSource(kDesktopChannel, ""), std::move(json));
    });

    BridgeCore core(settings, [poster = poster_](Reply reply) { Bridge::deliver(*poster, std::move(reply)); });
    auto* bridge = new Bridge(core);
    auto* channel = new QWebChannel;
    channel->registerObject(QStringLiteral("bridge"), bridge);
    page->setWebChannel(channel, QWebEngineScript::MainWorld);

    BrowserKeysOff keysOff;
    app.installEventFilter(&keysOff);

    poster_->open(bridge);
    page->load(pageUrl("/" + start));
    window->show();

    core.start();

    const int status = app.exec();
    desktop_ = nullptr;  // goes with the window
    window_ = nullptr;

    burstMemory_.reset();
    events_->close();
    poster_->close();
    if (settings.shutdown) settings.shutdown();

    // The page goes before its profile, so Web Storage is written out.
    delete window;
    delete channel;
    delete profile;
    delete bridge;
    // Only now: a desktop report still waiting for the UI thread is let go
    // with the bridge, whose queued work dies unrun.
    core.finish();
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
    profile->installUrlSchemeHandler(pageScheme(), new PageFiles(root, start, std::move(pullEvents), profile));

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
    std::optional<std::string> batch = events_->takeBatch();
    if (!batch) return;
    if (burstMemory_) burstMemory_->delivered(batch->size());
    auto* body = new BatchBody(std::move(*batch), waitingPull_);
    waitingPull_->reply("text/plain;charset=utf-8", body);
    waitingPull_ = nullptr;
  }

  int& argc_;
  char** argv_;
  std::shared_ptr<Poster> poster_ = std::make_shared<Poster>();
  QPointer<QWebEngineUrlRequestJob> waitingPull_;  // cleared when the page drops the request
  std::unique_ptr<BurstMemory> burstMemory_;       // while the application runs
  Desktop* desktop_ = nullptr;                     // the window's, on the UI thread while it runs
  QWidget* window_ = nullptr;                      // on the UI thread while it runs
  std::shared_ptr<PageEvents> events_ = std::make_shared<PageEvents>([this] {
    poster_->post([this](Bridge&) { deliverEvents(); });
  });
};

}  // namespace

std::unique_ptr<Shell> makeShell(int& argc, char** argv) { return std::make_unique<QtShell>(argc, argv); }

}  // namespace zemlor::shell


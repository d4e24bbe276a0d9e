#include "shell/qt/desktop.h"

#include <QApplication>
#include <QCloseEvent>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QSystemTrayIcon>
#include <QWidget>

#include <utility>

#include "shell/qt/global_key.h"
#include "shell/qt/tray.h"

namespace zemlor::shell {
namespace {

// The report's fields, all required.
const std::pair<const char*, bool DesktopState::*> kStateFlags[] = {
    {"onAir", &DesktopState::onAir},
    {"muted", &DesktopState::muted},
    {"ringing", &DesktopState::ringing},
    {"closeToTray", &DesktopState::closeToTray},
};

const char* const kTalkKey = "talkKey";

// How the key is held, as the page reads it, by KeyHold.
const char* const kKeyHolds[] = {"none", "desktop", "taken", "windowOnly", "asking"};

std::string talkEvent(bool down) { return down ? R"({"type":"talk","down":true})" : R"({"type":"talk","down":false})"; }

VoiceLook lookOf(const DesktopState& state) {
  if (!state.onAir) return VoiceLook::idle;
  return state.muted ? VoiceLook::muted : VoiceLook::onAir;
}

}  // namespace

std::optional<DesktopState> parseDesktopState(const std::string& json) {
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(json), &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
  const QJsonObject object = document.object();
  DesktopState state;
  for (const auto& [name, field] : kStateFlags) {
    const QJsonValue value = object.value(QLatin1String(name));
    if (!value.isBool()) return std::nullopt;
    state.*field = value.toBool();
  }
  const QJsonValue key = object.value(QLatin1String(kTalkKey));
  if (!key.isString()) return std::nullopt;
  state.talkKey = key.toString().toStdString();
  return state;
}

void bringForward(QWidget* window) {
  window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
  window->show();
  window->raise();
  window->activateWindow();
}

Desktop::Desktop(QWidget* window, std::function<void(std::string json)> emit)
    : QObject(window), window_(window), emit_(std::move(emit)) {
  // Closing the window decides for itself whether the application ends
  // (eventFilter); a window merely hidden in the tray must not end it.
  QApplication::setQuitOnLastWindowClosed(false);
  window_->installEventFilter(this);
  tray();
  key_ = makeGlobalKey([this](bool down) { emit_(talkEvent(down)); },
                       [this] { emit_(R"({"type":"offerChanged"})"); });
}

Desktop::~Desktop() = default;

Tray* Desktop::tray() {
  if (!tray_ && QSystemTrayIcon::isSystemTrayAvailable()) {
    tray_ = std::make_unique<Tray>(QApplication::windowIcon(),
                                   Tray::Actions{
                                       [this] { bringForward(window_); },
                                       [this] { emit_(R"({"type":"toggleMute"})"); },
                                       [] { QCoreApplication::quit(); },
                                   },
                                   nullptr);
  }
  return tray_.get();
}

std::string Desktop::report(const DesktopState& state) {
  const bool startsRinging = state.ringing && !state_.ringing;
  state_ = state;
  if (Tray* shown = tray()) shown->show(lookOf(state));
  if (startsRinging) callRings();
  const KeyHold hold = key_->hold(state.talkKey);
  return std::string(R"({"tray":)") + (tray_ ? "true" : "false") + R"(,"talkKey":")" +
         kKeyHolds[static_cast<int>(hold)] + R"("})";
}

// A call is answered in the window, so one hidden in the tray comes back,
// minimised, where the taskbar can mark it; then it asks for attention
// (which does nothing while it is the active window).
void Desktop::callRings() {
  if (window_->isHidden()) window_->showMinimized();
  QApplication::alert(window_);
}

bool Desktop::eventFilter(QObject* watched, QEvent* event) {
  if (watched != window_ || event->type() != QEvent::Close) return false;
  if (state_.closeToTray && tray_) {
    event->ignore();
    window_->hide();
    return true;
  }
  QCoreApplication::quit();
  return false;
}

}  // namespace zemlor::shell

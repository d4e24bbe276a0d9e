#pragma once
// What the page shows outside its window, as the page reports it: the voice
// state in the tray, a ringing call asking for attention, whether closing the
// window only hides it while the tray holds the way back, and the
// push-to-talk key held on the whole desktop. It keeps no
// state of the page's beyond the last report, and does not know how the
// report arrives (a bound call) nor how its events reach the page (`emit`).

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QWidget;

namespace zemlor::shell {

class GlobalKey;
class Tray;

// The host event channel of the window's surroundings, and its events (all
// with an empty session id): {"type":"toggleMute"} from the tray's menu,
// {"type":"talk","down":bool} for the push-to-talk key held on the desktop,
// pressed or released, and {"type":"offerChanged"} when the answer to the
// page's report would now differ (the page reports again to hear it: an
// event may overtake the answer to a report, the answer to a later report
// cannot).
inline constexpr const char* kDesktopChannel = "desktop";

// The page's report, as JSON text {"onAir":bool, "muted":bool,
// "ringing":bool, "closeToTray":bool, "talkKey":text}; none when it is not
// that. talkKey is the push-to-talk key's KeyboardEvent.code, empty while
// push to talk is off.
struct DesktopState {
  bool onAir = false;
  bool muted = false;
  bool ringing = false;
  bool closeToTray = false;
  std::string talkKey;
};
std::optional<DesktopState> parseDesktopState(const std::string& json);

// Shows the window, raises it and gives it the focus.
void bringForward(QWidget* window);

class Desktop : public QObject {
 public:
  // `emit` hands one event's JSON text to the page on kDesktopChannel; it is
  // called on the UI thread.
  Desktop(QWidget* window, std::function<void(std::string json)> emit);
  ~Desktop() override;

  // On the UI thread: takes the page's report; answers what the desktop
  // offers, as JSON text {"tray":bool, "talkKey":HOW}, HOW being "none",
  // "desktop" (held on the whole desktop), "taken" (by another program),
  // "windowOnly" (no key can be held here) or "asking" (the desktop has yet
  // to answer; "offerChanged" follows once it has).
  std::string report(const DesktopState& state);

 protected:
  // Closing the window hides it when the page asks so and a tray holds the
  // way back; otherwise it ends the application.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void callRings();
  // The tray once the desktop has one.
  Tray* tray();

  QWidget* window_;
  std::function<void(std::string)> emit_;
  std::unique_ptr<Tray> tray_;
  std::unique_ptr<GlobalKey> key_;
  DesktopState state_;
};

}  // namespace zemlor::shell

#pragma once
// The bound object's calls, apart from any toolkit: a backend hands each call
// from the page here as text (its id, the method's name, the JSON array of
// its arguments) and gets back, on some other thread, the JSON text of the
// result or the error text the page's promise rejects with. The calls run on
// the core's call lanes, after the start hook has returned. It knows the
// bound methods by name, arity and how long they may wait; not what they do,
// how the page and the backend talk, nor the host's events (page_events.h).

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <string_view>

#include "shell/call_lane.h"
#include "shell/shell.h"

namespace zemlor::shell {

// One call's outcome, for the page.
struct Reply {
  std::string id;    // as the call came
  bool ok = false;   // whether `text` is the result or the error
  std::string text;  // the JSON text of the result, or the error's text
};

class BridgeCore {
 public:
  // `deliver` takes every reply, from any thread and at times before `call`
  // has returned; the backend carries it to the page.
  BridgeCore(const Settings& settings, std::function<void(Reply)> deliver);
  // Finishes, if the backend has not.
  ~BridgeCore() { finish(); }
  BridgeCore(const BridgeCore&) = delete;
  BridgeCore& operator=(const BridgeCore&) = delete;

  // Once the page has begun to load: runs the start hook on a call thread.
  void start();

  // One call from the page. `arguments` is the JSON text of an array of
  // strings, as many as the method takes; anything else is refused.
  void call(std::string id, const std::string& name, std::string_view arguments);

  // Once the window has gone and the end hook has returned: waits for the
  // running calls, whose replies are then no longer wanted, and drops the
  // calls not begun. The end hook should have ended whatever waits long (a
  // sign-in in the browser), or this waits with it.
  void finish();

 private:
  // Runs a call's work on the lane its method asks for; false when no
  // thread can be had for it.
  bool runOnLane(const Method& method, std::function<void()> work);

  std::map<std::string, Method> methods_;
  std::function<void()> startup_;
  std::function<void(Reply)> deliver_;
  std::atomic<bool> startBegun_ = false;
  std::promise<void> startupDone_;
  std::shared_future<void> started_ = startupDone_.get_future().share();

  // Every call but a sign-in ends within moments or within its own deadline
  // (a dial's handshake 8 s, a write 5 s, a website call its own limit), and
  // mostly waits on the network or the window. Eight threads let a couple of
  // dials and a run of sends queued behind one slow write go on while the
  // page's quick calls (the desktop report, HasSession) still find a thread.
  // Threads start only as calls need them, so an idle client holds one or two.
  static constexpr std::size_t kShortCallThreads = 8;
  // A sign-in waits for the person in the browser, for minutes, so it never
  // holds a thread the short calls need. A newer sign-in cancels the running
  // one, which then ends at once: with two threads the newer always finds
  // one, however long the older has waited, and a third in quick succession
  // waits only for the cancelled one to wind up.
  static constexpr std::size_t kWaitingCallThreads = 2;

  CallLane shortCalls_{kShortCallThreads};
  CallLane waitingCalls_{kWaitingCallThreads};
};

// The JSON text of an array of the bound methods' names, for the page's side
// of the bound object.
std::string boundMethodNames(const Settings& settings);

}  // namespace zemlor::shell

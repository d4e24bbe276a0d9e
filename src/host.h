#pragma once
// The Host port: what the host core needs of the desktop shell, and all the
// shell needs to know of the host's side. It does not know which toolkit
// shows the page, how events travel to it, nor what the App record does with
// the port (app.h).

#include <string>

#include "context.h"

namespace zemlor {

// Implemented by the shell, and by tests that record what the host emits.
class Host {
 public:
  virtual ~Host() = default;
  // Emits one event on a channel: the session id and one JSON value given as
  // its text (the page receives it parsed). Callable from any thread.
  virtual void emit(const std::string& channel, const std::string& session, const std::string& json) = 0;
  // Emits like emit, but first waits while the page is behind on earlier
  // events, so that a server sending faster than the page takes is held back
  // instead of queued without bound. Returns false, emitting nothing, when
  // `until` ends or the window goes first. It takes `json` over only when it
  // emits, so that a large message is not copied on its way, and a caller
  // that is refused still has it. A host that keeps no queue of its own
  // emits at once.
  virtual bool emitWhenRoom(const Context& until, const std::string& channel, const std::string& session,
                            std::string&& json) {
    emit(channel, session, json);
    return true;
  }
  // Opens a URL in the user's default browser. Never reports failure.
  virtual void openUrl(const std::string& url) = 0;
};

}  // namespace zemlor

#pragma once
// Events on their way from the reader threads to the page. Readers push; the
// page pulls, and each answer holds everything queued since the last one.
// The bytes held here, together with the batch the page is still running,
// are capped: a server that sends faster than the page takes makes its reader
// wait, so TCP pushes back on the server instead of memory growing.

#include <QByteArray>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "context.h"

namespace zemlor::shell {

// Cap on the bytes held for the page. One event may go over it when nothing
// else is held, so the largest message always gets through.
inline constexpr std::size_t kMaxHeldEventBytes = 16 * 1024 * 1024;

// The largest batch handed to the page at once (a larger single event goes
// alone). Small, so that the page runs a burst as several short tasks and
// stays responsive between them, while readers keep queueing.
inline constexpr std::size_t kMaxBatchBytes = 256 * 1024;

// Where the page pulls its events from, under the page's own origin.
inline constexpr const char* kEventsPath = "/host-events";

// One event as an element of a batch, in UTF-8: the channel and the session
// as JSON strings, then the event's JSON text as it came, parted by U+001F.
// Elements are parted by U+001E. Neither character can stand raw in valid
// JSON, and the page parses every piece as JSON, never as code.
std::string batchElement(const std::string& channel, const std::string& session, const std::string& json);

class PageEvents {
 public:
  // `wake` asks the UI thread to deliver; it is called from a pushing thread
  // whenever events wait and no delivery is pending or running.
  explicit PageEvents(std::function<void()> wake) : wake_(std::move(wake)) {}

  // Queues one batch element, first waiting while the cap is reached.
  // False, queueing nothing, when `until` ends or the queue closes first.
  bool push(const Context& until, std::string element);

  // On the UI thread: every queued event (up to kMaxBatchBytes, at least
  // one) as one answer for the page, in order; none when nothing waits, a
  // batch is still in the page, or the queue has closed.
  std::optional<QByteArray> takeBatch();

  // On the UI thread: the page has run the last batch; its bytes are free.
  void batchDone();

  // The window has gone: waiting pushes return false, later ones at once.
  void close();

 private:
  // Under mu_: one more element of `bytes` fits under the cap.
  bool hasRoom(std::size_t bytes) const { return held_ == 0 || held_ + bytes <= kMaxHeldEventBytes; }

  std::function<void()> wake_;
  std::mutex mu_;
  std::condition_variable roomMade_;
  std::deque<std::string> queued_;
  std::size_t held_ = 0;       // bytes queued plus the batch in the page
  std::size_t inPage_ = 0;     // bytes of the batch in the page, 0 when none
  bool wakePending_ = false;
  bool closed_ = false;
};

}  // namespace zemlor::shell

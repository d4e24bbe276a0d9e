#pragma once
// Events on their way from the reader threads to the page. Readers push; the
// page pulls, and each answer holds everything queued since the last one.
// The bytes held here, together with the batch the page is still running,
// are capped: a server that sends faster than the page takes makes its reader
// wait, so TCP pushes back on the server instead of memory growing. It knows
// no toolkit: a backend answers the page's pull with the bytes of a batch,
// however its web view takes them.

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
// alone). The page runs a batch in short slices whatever its size; this
// bounds what one answer holds, and with it the page's share of the memory.
inline constexpr std::size_t kMaxBatchBytes = 1024 * 1024;

// Where the page pulls its events from, under the page's own origin.
inline constexpr const char* kEventsPath = "/host-events";

// A batch, in UTF-8, is a run of groups: each starts with U+001D and the
// channel and the session as JSON strings parted by U+001F, then holds the
// JSON text of each event from that source as it came, each after a U+001E.
// Consecutive events of one source share a group, so a burst from one
// connection carries its source once. None of these characters can stand raw
// in valid JSON, and the page parses every piece as JSON, never as code.
std::string eventSource(const std::string& channel, const std::string& session);

class PageEvents {
 public:
  // `wake` asks the UI thread to deliver; it is called from a pushing thread
  // whenever events wait and no delivery is pending or running.
  explicit PageEvents(std::function<void()> wake) : wake_(std::move(wake)) {}

  // Queues one event from `source` (see eventSource), first waiting while
  // the cap is reached; `json` is taken over once it is queued. False,
  // queueing nothing and leaving `json` as it was, when `until` ends or the
  // queue closes first.
  bool push(const Context& until, std::string source, std::string&& json);

  // Queues one event only if it fits now, never waiting: for the UI thread,
  // which delivers the events and so must never wait for room itself. False,
  // queueing nothing, when the page is that far behind or the queue has closed.
  bool pushNow(std::string source, std::string&& json);

  // On the UI thread: every queued event (up to kMaxBatchBytes, at least
  // one) as one answer for the page, in order; none when nothing waits, a
  // batch is still in the page, or the queue has closed.
  std::optional<std::string> takeBatch();

  // On the UI thread: the last batch has reached the page; its bytes are
  // free here. The page holds at most the batch it runs and the next one.
  void batchTaken();

  // The window has gone: waiting pushes return false, later ones at once.
  void close();

 private:
  // Under `lock` (released here): queues the event and wakes the UI thread
  // when no delivery is pending.
  void queue(std::unique_lock<std::mutex>& lock, std::string&& source, std::string&& json, std::size_t bytes);

  // Under mu_: one more event of `bytes` fits under the cap.
  bool hasRoom(std::size_t bytes) const { return held_ == 0 || held_ + bytes <= kMaxHeldEventBytes; }

  struct Event {
    std::string source;
    std::string json;
    // What an event adds to a batch: its text and the group's, and a
    // separator for each.
    static std::size_t bytes(const std::string& source, const std::string& json) { return source.size() + json.size() + 2; }
    std::size_t bytes() const { return bytes(source, json); }
  };

  std::function<void()> wake_;
  std::mutex mu_;
  std::condition_variable roomMade_;
  std::deque<Event> queued_;
  std::size_t held_ = 0;       // bytes queued plus the batch on its way to the page
  std::size_t inTransit_ = 0;  // bytes of the batch on its way, 0 when none
  bool wakePending_ = false;
  bool closed_ = false;
};

}  // namespace zemlor::shell

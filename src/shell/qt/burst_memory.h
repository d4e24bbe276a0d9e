#pragma once
// Gives the memory of a burst of events back. The queued events and the
// batches are freed once the page has them, but the allocator keeps their
// space for reuse: after a burst, often ten megabytes or more. It is handed
// back once the events have been quiet for a moment, and during a long
// flood after every so many bytes. A trickle of chat never triggers it. It
// knows byte counts and time; not what the events are nor who sends them.

#include <QTimer>

#include <chrono>
#include <cstddef>

namespace zemlor::shell {

class BurstMemory {
 public:
  BurstMemory();

  // On the UI thread: a batch of `bytes` has gone to the page.
  void delivered(std::size_t bytes);

  // On the UI thread: the page asks for more, so the last batch has reached
  // it and its answer is being freed. The quiet moment counts from here.
  void pulled();

 private:
  static constexpr std::chrono::milliseconds kQuietBeforeRelease{1000};
  static constexpr std::size_t kBurst = 4 * 1024 * 1024;  // less is a trickle
  static constexpr std::size_t kReleaseDuringFlood = 64 * 1024 * 1024;

  void release();

  QTimer quiet_;
  std::size_t delivered_ = 0;  // bytes delivered since memory was last handed back
};

}  // namespace zemlor::shell

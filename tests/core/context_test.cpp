// Contexts with time limits: how their deadlines pass, and that they are
// watched by one thread of the process's own rather than one each.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <vector>

#include "context.h"

namespace zemlor {
namespace {

using namespace std::chrono_literals;

// The threads of this process, as the system lists them.
std::size_t threadsRunning() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

// Waits, at most `limit`, until the context ends.
bool endsWithin(const Context& ctx, std::chrono::milliseconds limit) {
  std::mutex mu;
  std::condition_variable ended;
  bool done = false;
  auto subscription = ctx.onDone([&] {
    std::lock_guard lock(mu);
    done = true;
    ended.notify_all();
  });
  std::unique_lock lock(mu);
  return ended.wait_for(lock, limit, [&] { return done; });
}

// Once one deadline is watched, more add no thread.
TEST(TimedContext, ManyPendingDeadlinesShareOneThread) {
  std::vector<std::pair<Context, Context::CancelFn>> pending;
  pending.push_back(Context::withTimeout(Context::background(), 1h));
  const std::size_t watched = threadsRunning();
  for (int i = 0; i < 20; ++i) pending.push_back(Context::withTimeout(Context::background(), 1h));
  EXPECT_LE(threadsRunning(), watched);
  for (auto& [ctx, cancel] : pending) {
    cancel();
    EXPECT_TRUE(ctx.done());
  }
}

// A later, shorter limit passes first, while the earlier, longer one waits.
TEST(TimedContext, EachDeadlinePassesInItsOwnTime) {
  auto [longer, cancelLonger] = Context::withTimeout(Context::background(), 1h);
  auto [shorter, cancelShorter] = Context::withTimeout(Context::background(), 50ms);
  EXPECT_TRUE(endsWithin(shorter, 10s));
  EXPECT_FALSE(longer.done());
  cancelLonger();

  // And the watch starts again for a deadline after all before it have ended.
  auto [again, cancelAgain] = Context::withTimeout(Context::background(), 50ms);
  EXPECT_TRUE(endsWithin(again, 10s));
}

}  // namespace
}  // namespace zemlor

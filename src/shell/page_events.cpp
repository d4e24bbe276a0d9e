#include "shell/page_events.h"

#include <vector>

#include "shell/json_text.h"

namespace zemlor::shell {
namespace {

constexpr char kGroupStart = '\x1d';
constexpr char kEventStart = '\x1e';
constexpr char kPartSeparator = '\x1f';

}  // namespace

std::string eventSource(const std::string& channel, const std::string& session) {
  return jsonString(channel) + kPartSeparator + jsonString(session);
}

bool PageEvents::push(const Context& until, std::string source, std::string&& json) {
  const std::size_t bytes = Event::bytes(source, json);
  // Declared before the lock, so it is dropped after the lock is released.
  std::unique_ptr<Context::Subscription> wakeOnEnd;
  std::unique_lock lock(mu_);
  if (!hasRoom(bytes)) {
    // Rare: the page is behind. Only now is a wake-up for `until` worth
    // registering (it may run at once, so outside the lock).
    lock.unlock();
    wakeOnEnd = until.onDone([this] {
      std::lock_guard lock(mu_);
      roomMade_.notify_all();
    });
    lock.lock();
    roomMade_.wait(lock, [&] { return closed_ || until.done() || hasRoom(bytes); });
  }
  if (closed_ || until.done()) return false;
  queue(lock, std::move(source), std::move(json), bytes);
  return true;
}

bool PageEvents::pushNow(std::string source, std::string&& json) {
  const std::size_t bytes = Event::bytes(source, json);
  std::unique_lock lock(mu_);
  if (closed_ || !hasRoom(bytes)) return false;
  queue(lock, std::move(source), std::move(json), bytes);
  return true;
}

void PageEvents::queue(std::unique_lock<std::mutex>& lock, std::string&& source, std::string&& json, std::size_t bytes) {
  queued_.push_back({std::move(source), std::move(json)});
  held_ += bytes;
  const bool wake = !wakePending_ && inTransit_ == 0;
  wakePending_ = wakePending_ || wake;
  lock.unlock();
  if (wake) wake_();
}

std::optional<std::string> PageEvents::takeBatch() {
  std::vector<Event> batch;
  std::size_t bytes = 0;
  {
    std::lock_guard lock(mu_);
    wakePending_ = false;
    if (closed_ || inTransit_ > 0 || queued_.empty()) return std::nullopt;
    do {
      bytes += queued_.front().bytes();
      batch.push_back(std::move(queued_.front()));
      queued_.pop_front();
    } while (!queued_.empty() && bytes + queued_.front().bytes() <= kMaxBatchBytes);
    inTransit_ = bytes;
  }
  // The answer takes the events' place in the count, so it is built outside
  // the lock; the events go as it grows.
  std::string answer;
  answer.reserve(bytes);
  const std::string* groupSource = nullptr;
  for (Event& event : batch) {
    if (!groupSource || event.source != *groupSource) {
      answer += kGroupStart;
      answer += event.source;
      groupSource = &event.source;
    }
    answer += kEventStart;
    answer += event.json;
    std::string().swap(event.json);
  }
  return answer;
}

void PageEvents::batchTaken() {
  {
    std::lock_guard lock(mu_);
    held_ -= inTransit_;
    inTransit_ = 0;
  }
  roomMade_.notify_all();
}

void PageEvents::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  roomMade_.notify_all();
}

}  // namespace zemlor::shell

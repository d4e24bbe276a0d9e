#include "shell/page_events.h"

#include <cstdio>
#include <vector>

namespace zemlor::shell {
namespace {

// A JSON string holding text; control characters are escaped, so none of
// the separators can occur in it.
std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

constexpr char kPartSeparator = '\x1f';
constexpr char kElementSeparator = '\x1e';

}  // namespace

std::string batchElement(const std::string& channel, const std::string& session, const std::string& json) {
  std::string element = jsonString(channel);
  element.reserve(element.size() + session.size() + json.size() + 8);
  element += kPartSeparator;
  element += jsonString(session);
  element += kPartSeparator;
  element += json;
  return element;
}

bool PageEvents::push(const Context& until, std::string element) {
  const std::size_t bytes = element.size();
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

  queued_.push_back(std::move(element));
  held_ += bytes;
  const bool wake = !wakePending_ && inPage_ == 0;
  wakePending_ = wakePending_ || wake;
  lock.unlock();
  if (wake) wake_();
  return true;
}

std::optional<QByteArray> PageEvents::takeBatch() {
  std::vector<std::string> batch;
  std::size_t bytes = 0;
  {
    std::lock_guard lock(mu_);
    wakePending_ = false;
    if (closed_ || inPage_ > 0 || queued_.empty()) return std::nullopt;
    do {
      bytes += queued_.front().size();
      batch.push_back(std::move(queued_.front()));
      queued_.pop_front();
    } while (!queued_.empty() && bytes + queued_.front().size() <= kMaxBatchBytes);
    inPage_ = bytes;
  }
  // The answer takes the elements' place in the count, so it is built
  // outside the lock; the elements go as it grows.
  QByteArray answer;
  answer.reserve(static_cast<qsizetype>(bytes + batch.size()));
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (i > 0) answer.append(kElementSeparator);
    answer.append(batch[i].data(), static_cast<qsizetype>(batch[i].size()));
    std::string().swap(batch[i]);
  }
  return answer;
}

void PageEvents::batchDone() {
  {
    std::lock_guard lock(mu_);
    held_ -= inPage_;
    inPage_ = 0;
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

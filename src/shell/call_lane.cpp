#include "shell/call_lane.h"

#include <system_error>
#include <utility>

namespace zemlor::shell {

bool CallLane::run(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  // A queued task is taken by the first thread that goes idle; it waits in
  // the queue only when every thread the cap allows is busy.
  if (idle_ == 0 && threads_.size() < maxThreads_) {
    try {
      threads_.emplace_back([this] { serve(); });
    } catch (const std::system_error&) {
      if (threads_.empty()) return false;  // nothing would ever take it
    }
  }
  tasks_.push_back(std::move(task));
  queued_.notify_one();
  return true;
}

void CallLane::close() {
  std::vector<std::thread> threads;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    threads.swap(threads_);
    dropped.swap(tasks_);
  }
  queued_.notify_all();
  for (std::thread& thread : threads) thread.join();
}

void CallLane::serve() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    queued_.wait(lock, [this] { return closed_ || !tasks_.empty(); });
    --idle_;
    if (closed_) return;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // its captures go before the lock is taken again
    lock.lock();
  }
}

}  // namespace zemlor::shell

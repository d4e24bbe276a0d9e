#include "link/lookups.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace zemlor {
namespace {

class LookupThread {
 public:
  // At the end of the process: the running job ends as the system's resolver
  // lets it, the queued ones are dropped unrun, and the thread is joined.
  ~LookupThread() {
    {
      std::lock_guard lock(mu_);
      jobs_.clear();
    }
    if (thread_.joinable()) thread_.join();
  }

  void queue(std::function<void()> job) {
    std::lock_guard lock(mu_);
    if (!running_) {
      if (thread_.joinable()) thread_.join();  // one that found nothing left, already on its way out
      thread_ = std::thread(&LookupThread::run, this);
      running_ = true;
    }
    jobs_.push_back(std::move(job));
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (!jobs_.empty()) {
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // what the job holds goes before the lock is taken again
      lock.lock();
    }
    running_ = false;
  }

  std::mutex mu_;
  std::deque<std::function<void()>> jobs_;
  bool running_ = false;  // the thread runs run() and will see what is queued
  std::thread thread_;
};

}  // namespace

void queueLookup(std::function<void()> job) {
  static LookupThread thread;
  thread.queue(std::move(job));
}

}  // namespace zemlor

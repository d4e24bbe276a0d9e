#pragma once
// A queue of tasks served by a few threads of its own. Threads start as
// tasks find none idle, up to a cap, and stay until the lane closes; close
// joins them all, so no task outlives the lane. It knows nothing of what the
// tasks do, nor why a lane has the cap it has (bridge_core.h decides).

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zemlor::shell {

class CallLane {
 public:
  explicit CallLane(std::size_t maxThreads) : maxThreads_(maxThreads) {}
  ~CallLane() { close(); }
  CallLane(const CallLane&) = delete;
  CallLane& operator=(const CallLane&) = delete;

  // Queues the task. False, dropping it, when the lane has closed or has no
  // thread and none can be started (the system is out of threads).
  bool run(std::function<void()> task);

  // Drops the tasks not yet begun and waits for the running ones to end.
  // Later tasks are refused. From any thread but the lane's own.
  void close();

 private:
  // Each thread: takes tasks in order until the lane closes.
  void serve();

  const std::size_t maxThreads_;
  std::mutex mu_;
  std::condition_variable queued_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;  // threads waiting for a task
  bool closed_ = false;
};

}  // namespace zemlor::shell

// Outbound HTTPS requests (the OpenID provider's documents and token
// endpoint) on worker threads, so that a slow provider never stalls the
// server's one event-loop thread. Answers come back on that thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zemlor::server {

struct FetchRequest {
  std::string url;                  // https only
  std::string form;                 // a form-encoded POST body; empty: GET
  std::vector<std::string> headers; // "Name: value"
};

struct FetchAnswer {
  long status = 0;     // 0: no answer (see `error`)
  std::string body;
  std::string error;   // why there is no answer, for the server's log
};

class Fetcher {
 public:
  struct Limits {
    std::chrono::seconds timeout{10};  // the whole request, connecting included
    std::size_t maxBytes = 1 << 20;    // of one answer's body
    std::size_t maxQueued = 64;        // requests waiting for a worker
  };

  // `caFile`: trust only the certificate authorities in this PEM file; empty:
  // the system's. `done` runs every completion handler.
  Fetcher(boost::asio::any_io_executor done, std::string caFile, Limits limits);
  // Cancels what is under way and waits for the workers.
  ~Fetcher();
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;

  void fetch(FetchRequest request, std::function<void(FetchAnswer)> handler);

 private:
  struct Job {
    FetchRequest request;
    std::function<void(FetchAnswer)> handler;
  };
  void work();
  FetchAnswer perform(const FetchRequest& request);

  boost::asio::any_io_executor done_;
  std::string caFile_;
  Limits limits_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;            // guarded by mutex_
  std::atomic<bool> cancelled_{false};  // read by running transfers, to end them early
  std::vector<std::thread> workers_;
};

}  // namespace zemlor::server

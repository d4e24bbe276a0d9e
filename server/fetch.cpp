/*
 * Performs queued HTTPS requests on a small pool of threads. fetch() appends a job under mutex_
 * and wakes a worker; work() takes the oldest one, has perform() run it and posts the answer to
 * done_. A full queue is reported through done_ too.
 */
#include "fetch.h"

#include "common/http.h"

#include <boost/asio/post.hpp>

namespace zemlor::server {

namespace {

constexpr int kWorkers = 2;  // one slow provider answer does not hold up every other sign-in

}  // namespace

Fetcher::Fetcher(boost::asio::any_io_executor done, std::string caFile, Limits limits)
    : done_(std::move(done)), caFile_(std::move(caFile)), limits_(limits) {
  initCurl();
  // Started last, as work() uses the other members at once.
  for (int i = 0; i < kWorkers; ++i) workers_.emplace_back([this] { work(); });
}

Fetcher::~Fetcher() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Queued requests are dropped without running their handlers; one already running still posts
    // its answer.
    jobs_.clear();
  }
  // Otherwise the joins could wait out a transfer's whole time limit.
  cancelled_ = true;
  wake_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void Fetcher::fetch(FetchRequest request, std::function<void(FetchAnswer)> handler) {
  {
    std::lock_guard lock(mutex_);
    // Only waiting jobs count: with maxQueued 64 and both workers busy, 66 requests are pending.
    if (jobs_.size() < limits_.maxQueued) {
      jobs_.push_back({std::move(request), std::move(handler)});
      wake_.notify_one();
      return;
    }
  }
  boost::asio::post(done_, [handler = std::move(handler)] { handler({0, {}, "too many requests waiting"}); });
}

void Fetcher::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs with mutex_ released, so fetch() and the other worker are not held up.
    FetchAnswer answer = perform(job.request);
    boost::asio::post(done_, [handler = std::move(job.handler), answer = std::move(answer)]() mutable {
      handler(std::move(answer));
    });
  }
}

FetchAnswer Fetcher::perform(const FetchRequest& request) {
  HttpRequest call;
  call.url = request.url;
  call.headers = request.headers;
  if (!request.form.empty()) call.post = request.form;
  // Certificates are always verified; a private provider's authority comes from caFile_.
  call.protocols = "https";
  call.caFile = caFile_;
  call.timeLimit = limits_.timeout;
  call.maxBodyBytes = limits_.maxBytes;
  call.longBody = LongBody::refused;
  call.userAgent = "zemlor-server";
  HttpAnswer answer = httpRequest(call, {[this] { return cancelled_.load(); }, {}});
  if (answer.outcome != HttpOutcome::answered) return {0, {}, std::move(answer.problem)};
  return {answer.status, std::move(answer.body), {}};
}

}  // namespace zemlor::server

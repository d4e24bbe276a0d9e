#include "fetch.h"

#include <boost/asio/post.hpp>

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace zemlor::server {

namespace {

constexpr int kWorkers = 2;  // one slow provider answer does not hold up every other sign-in

struct Transfer {
  std::string body;
  std::size_t maxBytes;
  const std::atomic<bool>* cancelled;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* context) {
  auto& transfer = *static_cast<Transfer*>(context);
  std::size_t bytes = size * count;
  if (transfer.body.size() + bytes > transfer.maxBytes) return 0;  // curl ends the transfer with an error
  transfer.body.append(data, bytes);
  return bytes;
}

int progress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(context)->cancelled->load() ? 1 : 0;
}

}  // namespace

Fetcher::Fetcher(boost::asio::any_io_executor done, std::string caFile, Limits limits)
    : done_(std::move(done)), caFile_(std::move(caFile)), limits_(limits) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  for (int i = 0; i < kWorkers; ++i) workers_.emplace_back([this] { work(); });
}

Fetcher::~Fetcher() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    jobs_.clear();
  }
  cancelled_ = true;
  wake_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void Fetcher::fetch(FetchRequest request, std::function<void(FetchAnswer)> handler) {
  {
    std::lock_guard lock(mutex_);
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
    FetchAnswer answer = perform(job.request);
    boost::asio::post(done_, [handler = std::move(job.handler), answer = std::move(answer)]() mutable {
      handler(std::move(answer));
    });
  }
}

FetchAnswer Fetcher::perform(const FetchRequest& request) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return {0, {}, "curl_easy_init failed"};
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  for (const auto& header : request.headers) headers.reset(curl_slist_append(headers.release(), header.c_str()));
  Transfer transfer{{}, limits_.maxBytes, &cancelled_};
  char problem[CURL_ERROR_SIZE] = "";
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  // Certificates are always verified; a private provider's authority comes from caFile_.
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile_.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, caFile_.c_str());
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);  // timeouts must not raise signals in a threaded process
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.timeout.count() * 1000));
  curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits_.maxBytes));
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, problem);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, "zemlor-server");
  if (headers) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  if (!request.form.empty()) curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.form.c_str());

  CURLcode result = curl_easy_perform(handle);
  if (result != CURLE_OK) return {0, {}, *problem ? problem : curl_easy_strerror(result)};
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  return {status, std::move(transfer.body), {}};
}

}  // namespace zemlor::server

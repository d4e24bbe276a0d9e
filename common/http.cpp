/*
 * Runs one transfer on a curl multi handle, so that another thread can interrupt the wait.
 * httpRequest sets up an easy handle through send, trust and limit, and perform drives it while
 * onBody collects the body in a Reading. outcomeOf then weighs curl's result against the Reading's
 * own flag, since a transfer ended on purpose also finishes as a write error. curl keeps pointers
 * into the request, the header list and the Reading, so all of them must outlive perform.
 */
#include "common/http.h"

#include <algorithm>
#include <mutex>

namespace zemlor {

namespace {

// How often the transfer loop asks whether the caller stopped, even without a wake-up.
constexpr int kPollIntervalMs = 200;

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using Multi = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;
using Headers = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// The body as it arrives, kept as the request's KeepBody and limit say.
struct Reading {
  CURL* easy;
  const HttpRequest& request;
  std::string body;
  bool stoppedOnPurpose = false;  // ended by us once there was enough; still an answer

  static size_t onBody(char* data, size_t size, size_t count, void* self) {
    auto& reading = *static_cast<Reading*>(self);
    const size_t bytes = size * count;
    if (!reading.wanted()) return reading.stop();
    // The body never outgrows the limit, so this cannot wrap below zero. With maxBodyBytes 10 and
    // 8 bytes held, room is 2: a block of 5 ends the transfer under LongBody::refused, while
    // LongBody::cut keeps 2 of it and stops.
    const size_t room = reading.request.maxBodyBytes - reading.body.size();
    if (reading.request.longBody == LongBody::refused) {
      if (bytes > room) return 0;  // curl ends the transfer with an error
      reading.body.append(data, bytes);
      return bytes;
    }
    reading.body.append(data, std::min(bytes, room));
    if (bytes >= room) return reading.stop();
    return bytes;
  }
  bool wanted() const {
    if (request.keepBody != KeepBody::of200) return request.keepBody == KeepBody::always;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return status == 200;
  }
  // The flag is what lets outcomeOf tell this write error from a real one.
  size_t stop() {
    stoppedOnPurpose = true;
    return CURL_WRITEFUNC_ERROR;
  }
};

// The result of one transfer run to its end, or until the caller stops.
CURLcode perform(CURL* easy, const HttpStop& stop) {
  Multi multi(curl_multi_init(), &curl_multi_cleanup);
  curl_multi_add_handle(multi.get(), easy);
  // Stays the result when the caller stops first, as no finished message is queued then;
  // httpRequest reports it as noAnswer.
  CURLcode result = CURLE_ABORTED_BY_CALLBACK;
  {
    // Wakes the poll below the moment the caller stops.
    std::shared_ptr<void> wake;
    // The registration is dropped at the end of this block, before the multi handle it captures is
    // cleaned up; a later wake-up would touch freed memory.
    if (stop.onStop) wake = stop.onStop([m = multi.get()] { curl_multi_wakeup(m); });
    int running = 1;
    while (running > 0 && !stop.stopped()) {
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
      if (running > 0) curl_multi_poll(multi.get(), nullptr, 0, kPollIntervalMs, nullptr);
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    }
  }
  curl_multi_remove_handle(multi.get(), easy);
  return result;
}

void trust(CURL* easy, const HttpRequest& request, curl_blob& roots) {
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.pinnedRoots.empty()) {
    // NOCOPY leaves curl reading the caller's own bytes, so pinnedRoots must stay valid until the
    // transfer ends.
    roots = {const_cast<char*>(request.pinnedRoots.data()), request.pinnedRoots.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &roots);
  } else if (!request.caFile.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, request.caFile.c_str());
  }
}

void limit(CURL* easy, const HttpRequest& request) {
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeLimit.count()));
  // A redirect comes back as the answer itself, with its 3xx status; its target is not contacted.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);  // timeouts must not raise signals in a threaded process
  // Catches a declared length early; onBody still counts, as a body may arrive without one.
  if (request.longBody == LongBody::refused)
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBodyBytes));
}

void send(CURL* easy, const HttpRequest& request, Headers& headers) {
  // curl_slist_append returns the head of the list, so ownership is released to it and taken back
  // for each header.
  for (const auto& header : request.headers) headers.reset(curl_slist_append(headers.release(), header.c_str()));
  if (headers) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  if (!request.userAgent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, request.userAgent.c_str());
  if (request.share) curl_easy_setopt(easy, CURLOPT_SHARE, request.share);
  if (!request.post) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    return;
  }
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  // curl does not copy the body here, and the explicit size below lets it contain zero bytes.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.post->c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.post->size()));
}

HttpOutcome outcomeOf(CURLcode result, const Reading& reading) {
  if (result == CURLE_OK || (result == CURLE_WRITE_ERROR && reading.stoppedOnPurpose)) return HttpOutcome::answered;
  if (result == CURLE_PEER_FAILED_VERIFICATION) return HttpOutcome::certificateRejected;
  return HttpOutcome::noAnswer;
}

}  // namespace

void initCurl() {
  static std::once_flag initialised;
  // call_once makes a second thread wait until the first has finished the setup.
  std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpAnswer httpRequest(const HttpRequest& request, const HttpStop& stop) {
  // libcurl reads 0 as "wait for ever".
  if (request.timeLimit.count() <= 0) return {HttpOutcome::notStarted, 0, {}, "no time limit"};
  initCurl();
  Easy easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) return {HttpOutcome::notStarted, 0, {}, "curl_easy_init failed"};
  CURL* h = easy.get();
  if (curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()) != CURLE_OK)
    return {HttpOutcome::notStarted, 0, {}, "Invalid URL"};
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, request.protocols);
  Headers headers(nullptr, &curl_slist_free_all);
  send(h, request, headers);
  curl_blob roots{};
  trust(h, request, roots);
  limit(h, request);
  Reading reading{h, request, {}};
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Reading::onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reading);
  char problem[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, problem);

  const CURLcode result = perform(h, stop);
  HttpAnswer answer{outcomeOf(result, reading), 0, {}, {}};
  if (answer.outcome != HttpOutcome::answered) {
    // The buffer stays empty when curl has no details to give; the general text for the result
    // code then takes its place.
    answer.problem = *problem ? problem : curl_easy_strerror(result);
    return answer;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(reading.body);
  return answer;
}

}  // namespace zemlor

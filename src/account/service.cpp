#include "account/service.h"

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>

#include <boost/json.hpp>

#include "account/origin.h"
#include "link/json_members.h"

namespace zemlor::account {

namespace json = boost::json;

namespace {

constexpr long kCallTimeLimitMs = 8000;
// How often the transfer loop looks at the context even without a wake-up.
constexpr int kPollIntervalMs = 200;

const Error ErrNoConnection("Нет связи с сайтом Zemlor");
const Error ErrNotConfirmed("Сайт Zemlor не смог подтвердить вход");
const Error ErrInvitationInvalid(
    "Приглашение недействительно: оно уже использовано, просрочено или отозвано. Попросите у хозяина сервера новый "
    "файл приглашения.");

// The one HTTP client of the process: a libcurl share of connections, DNS
// answers and TLS sessions, so that calls from several tasks reuse them.
class SharedClient {
 public:
  static SharedClient& get() {
    static SharedClient client;
    return client;
  }
  CURLSH* share() const { return share_; }

 private:
  SharedClient() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedClient::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedClient::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // Lives until the process ends: transfers on other tasks may still use it.
  ~SharedClient() = default;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SharedClient*>(self)->locks_[data % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<SharedClient*>(self)->locks_[data % kLocks].unlock();
  }

  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  std::array<std::mutex, kLocks> locks_;
  CURLSH* share_ = nullptr;
};

// The answer as it arrives: the body is kept only when it will be decoded,
// and never beyond kMaxAnswerBytes.
struct Answer {
  CURL* easy = nullptr;
  bool wantBody = false;
  std::string body;
  bool stoppedOnPurpose = false;  // we ended the transfer once we had enough

  static size_t onBody(char* data, size_t size, size_t count, void* self) {
    auto& answer = *static_cast<Answer*>(self);
    const size_t bytes = size * count;
    long status = 0;
    curl_easy_getinfo(answer.easy, CURLINFO_RESPONSE_CODE, &status);
    if (!answer.wantBody || status != 200) return answer.stop();
    const size_t room = kMaxAnswerBytes - answer.body.size();
    answer.body.append(data, std::min(bytes, room));
    if (bytes >= room) return answer.stop();
    return bytes;
  }
  size_t stop() {
    stoppedOnPurpose = true;
    return CURL_WRITEFUNC_ERROR;
  }
};

struct CurlSlist {
  curl_slist* list = nullptr;
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
  ~CurlSlist() { curl_slist_free_all(list); }
};

enum class Transfer { answered, noAnswer, certificateRejected };

// Runs one transfer to its end, or until the context ends. Answered when an
// answer status line arrived (the transfer may still have been cut short on
// purpose after that).
Transfer perform(const Context& ctx, CURL* easy, const Answer& answer) {
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), &curl_multi_cleanup);
  curl_multi_add_handle(multi.get(), easy);
  CURLcode result = CURLE_ABORTED_BY_CALLBACK;
  {
    // Wakes the poll below the moment the caller cancels.
    auto wake = ctx.onDone([m = multi.get()] { curl_multi_wakeup(m); });
    int running = 1;
    while (running > 0 && !ctx.done()) {
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
      if (running > 0) curl_multi_poll(multi.get(), nullptr, 0, kPollIntervalMs, nullptr);
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    }
  }
  curl_multi_remove_handle(multi.get(), easy);
  if (result == CURLE_OK || (result == CURLE_WRITE_ERROR && answer.stoppedOnPurpose)) return Transfer::answered;
  // The server's certificate did not verify (chain or name).
  if (result == CURLE_PEER_FAILED_VERIFICATION) return Transfer::certificateRejected;
  return Transfer::noAnswer;
}

// Decodes the first JSON value of the body; anything after it is not looked
// at. The token member is matched in any letter case; null leaves it empty.
Error decodeExchange(const std::string& body, ExchangeAnswer& out) {
  const TextMembers read = readTextMembers(body, {{"token"}, false, true});
  if (read.error) return Error(read.error.message());
  out.Token = read.values[0];
  return {};
}

}  // namespace

Error Service::request(const Context& ctx, const std::string& operation, const std::string& token,
                       const std::optional<json::value>& body, ExchangeAnswer* result) const {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) return Error("curl_easy_init failed");
  CURL* h = easy.get();
  const std::string url = origin_ + "/api/desktop/" + operation;

  CurlSlist headers;
  headers.add("Expect:");
  std::string payload;
  if (body) {
    payload = json::serialize(*body);
    headers.add("Content-Type: application/json");
    headers.add("Origin: " + origin_);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  if (!token.empty()) headers.add("Authorization: Bearer " + token);

  Answer answer{h, result != nullptr};
  if (curl_easy_setopt(h, CURLOPT_URL, url.c_str()) != CURLE_OK) return Error("Invalid URL");
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_SHARE, SharedClient::get().share());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kCallTimeLimitMs);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_blob roots{const_cast<char*>(pinnedRoots_.data()), pinnedRoots_.size(), CURL_BLOB_NOCOPY};
  if (!pinnedRoots_.empty()) {
    // Exactly these certificates: neither the system's bundle nor its folder.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &roots);
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Answer::onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);

  switch (perform(ctx, h, answer)) {
    case Transfer::answered:
      break;
    case Transfer::certificateRejected:
      return pinnedRoots_.empty() ? ErrNoConnection : ErrStaleCertificate;
    case Transfer::noAnswer:
      return ErrNoConnection;
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status == 401) return ErrSignInRequired;
  if (status != 200) return ErrNotConfirmed;
  if (!result) return {};
  return decodeExchange(answer.body, *result);
}

Result<std::string> Service::tokenFor(const Context& ctx, const std::string& operation, json::object body,
                                      const Error& refused) const {
  ExchangeAnswer answer;
  Error error = request(ctx, operation, "", json::value(std::move(body)), &answer);
  if (error.is(ErrSignInRequired)) return {"", refused};  // answered 401
  if (!error && answer.Token.empty()) error = ErrSignInRequired;
  return {answer.Token, error};
}

Result<std::string> Service::Exchange(const Context& ctx, const std::string& code, const std::string& verifier,
                                      int port) const {
  // Members in sorted key order.
  json::object body;
  body["code"] = code;
  body["port"] = port;
  body["verifier"] = verifier;
  return tokenFor(ctx, "exchange", std::move(body), ErrSignInRequired);
}

Result<std::string> Service::Redeem(const Context& ctx, const std::string& invitation) const {
  json::object body;
  body["invitation"] = invitation;
  // Refused: spent, expired, revoked or never issued; signing in again cannot help.
  return tokenFor(ctx, "redeem", std::move(body), ErrInvitationInvalid);
}

Error Service::Logout(const Context& ctx, const std::string& token) const {
  return request(ctx, "logout", token, json::value(json::object()), nullptr);
}

}  // namespace zemlor::account

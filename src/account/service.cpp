#include "account/service.h"

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/json.hpp>

#include "account/origin.h"
#include "common/http.h"
#include "link/json_members.h"

namespace zemlor::account {

namespace json = boost::json;

namespace {

constexpr std::chrono::milliseconds kCallTimeLimit{8000};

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
    initCurl();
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

// Ends the call's transfer when the caller's context ends.
HttpStop stopWith(const Context& ctx) {
  return {[&ctx] { return ctx.done(); },
          [&ctx](std::function<void()> wake) { return std::shared_ptr<void>(ctx.onDone(std::move(wake))); }};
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
  HttpRequest call;
  call.url = origin_ + "/api/desktop/" + operation;
  call.protocols = "http,https";
  call.headers.push_back("Expect:");
  if (body) {
    call.post = json::serialize(*body);
    call.headers.push_back("Content-Type: application/json");
    call.headers.push_back("Origin: " + origin_);
  }
  if (!token.empty()) call.headers.push_back("Authorization: Bearer " + token);
  call.timeLimit = kCallTimeLimit;
  // The body is kept only when it will be decoded, and never beyond kMaxAnswerBytes.
  call.keepBody = result ? KeepBody::of200 : KeepBody::never;
  call.maxBodyBytes = kMaxAnswerBytes;
  call.longBody = LongBody::cut;
  call.pinnedRoots = pinnedRoots_;
  call.share = SharedClient::get().share();

  const HttpAnswer answer = httpRequest(call, stopWith(ctx));
  switch (answer.outcome) {
    case HttpOutcome::answered:
      break;
    case HttpOutcome::notStarted:
      return Error(answer.problem);
    case HttpOutcome::certificateRejected:
      return pinnedRoots_.empty() ? ErrNoConnection : ErrStaleCertificate;
    case HttpOutcome::noAnswer:
      return ErrNoConnection;
  }
  if (answer.status == 401) return ErrSignInRequired;
  if (answer.status != 200) return ErrNotConfirmed;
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

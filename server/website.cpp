#include "website.h"

#include "register_page.h"
#include "text.h"

#include <boost/json.hpp>

#include <cmath>

namespace zemlor::server {

namespace json = boost::json;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

namespace {

constexpr std::size_t kMaxPendingCodes = 1000;  // bounds memory against a flood of sign-ins
constexpr std::size_t kSecretLength = 43;       // unpadded base64url of 32 bytes

Response reply(const Request& request, http::status status, std::string_view type, std::string body) {
  Response response{status, request.version()};
  response.set(http::field::content_type, type);
  response.set(http::field::cache_control, "no-store");
  response.set("Referrer-Policy", "no-referrer");
  response.set("X-Content-Type-Options", "nosniff");
  response.keep_alive(request.keep_alive());
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

Response jsonReply(const Request& request, http::status status, const json::object& body) {
  return reply(request, status, "application/json; charset=utf-8", json::serialize(body));
}

Response failure(const Request& request, http::status status, std::string_view text) {
  return jsonReply(request, status, {{"error", text}});
}

// The body as a JSON object, or nothing.
std::optional<json::object> jsonBody(const Request& request) {
  boost::system::error_code ec;
  json::value value = json::parse(request.body(), ec);
  if (ec || !value.is_object()) return std::nullopt;
  return std::move(value.get_object());
}

std::optional<std::string> textMember(const json::object& body, std::string_view key) {
  const json::value* value = body.if_contains(key);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

std::optional<std::int64_t> portMember(const json::object& body) {
  const json::value* value = body.if_contains("port");
  if (!value) return std::nullopt;
  // Range first: converting a double outside the integer range is undefined.
  double port = 0;
  if (value->is_int64()) port = static_cast<double>(value->get_int64());
  else if (value->is_uint64()) port = static_cast<double>(value->get_uint64());
  else if (value->is_double()) port = value->get_double();
  else return std::nullopt;
  if (!(port >= 1 && port <= 65535) || port != std::floor(port)) return std::nullopt;
  return static_cast<std::int64_t>(port);
}

bool validEmail(const std::string& email) {
  auto at = email.find('@');
  if (email.size() > kMaxEmailLength || at == std::string::npos || at == 0 || at + 1 == email.size()) return false;
  return email.find_first_of(" \t\r\n") == std::string::npos;
}

}  // namespace

Website::Website(Hub& hub, std::chrono::seconds codeLifetime, bool devSignIn)
    : hub_(hub), codeLifetime_(codeLifetime), devSignIn_(devSignIn) {}

Response Website::handle(const Request& request) {
  std::string_view target = request.target();
  std::string_view path = target.substr(0, target.find('?'));
  bool get = request.method() == http::verb::get;
  bool post = request.method() == http::verb::post;

  if (devSignIn_ && (path == "/register" || path == "/register.js")) {
    if (!get) return failure(request, http::status::method_not_allowed, "method not allowed");
    Response page = path == "/register"
                        ? reply(request, http::status::ok, "text/html; charset=utf-8", kRegisterHtml)
                        : reply(request, http::status::ok, "text/javascript; charset=utf-8", kRegisterScript);
    page.set("Content-Security-Policy",
             "default-src 'none'; script-src 'self'; style-src 'unsafe-inline'; connect-src 'self'; "
             "form-action 'none'; frame-ancestors 'none'");
    return page;
  }

  bool known = path == "/api/desktop/exchange" || path == "/api/desktop/logout" ||
               (devSignIn_ && path == "/api/dev/signin");
  if (!known) return failure(request, http::status::not_found, "not found");
  if (!post) return failure(request, http::status::method_not_allowed, "method not allowed");
  // Browsers always name the page that sent a POST; only our own pages may.
  if (request[http::field::origin] != origin_) return failure(request, http::status::forbidden, "origin refused");

  try {
    if (path == "/api/dev/signin") return devSignIn(request);
    if (path == "/api/desktop/exchange") return exchange(request);
    return logout(request);
  } catch (const std::exception&) {
    return failure(request, http::status::internal_server_error, "Сервер не смог выполнить запрос");
  }
}

Response Website::devSignIn(const Request& request) {
  auto body = jsonBody(request);
  if (!body) return failure(request, http::status::bad_request, "Некорректный запрос");
  auto email = textMember(*body, "email");
  auto name = textMember(*body, "name");
  auto challenge = textMember(*body, "challenge");
  auto port = portMember(*body);
  if (!email || !challenge || !port || !isBase64url(*challenge, kSecretLength))
    return failure(request, http::status::bad_request, "Некорректный запрос");
  std::string address = lowerAscii(trim(*email));
  if (!validEmail(address)) return failure(request, http::status::bad_request, "Некорректный адрес почты");
  // The name may be left empty; one that is given follows the rule for every name.
  std::string nick;
  if (name && !trim(*name).empty()) {
    auto clean = cleanName(*name);
    if (!clean) return failure(request, http::status::bad_request, "Ник должен содержать от 1 до 32 символов");
    nick = *clean;
  }

  dropExpiredCodes();
  if (codes_.size() >= kMaxPendingCodes)
    return failure(request, http::status::too_many_requests, "Слишком много попыток входа, попробуйте позже");
  AccountId account = hub_.signIn(address, nick);
  std::string code = randomSecret();
  codes_[tokenHash(code)] = {account, *challenge, *port, std::chrono::steady_clock::now() + codeLifetime_};
  return jsonReply(request, http::status::ok, {{"code", code}});
}

Response Website::exchange(const Request& request) {
  auto body = jsonBody(request);
  auto code = body ? textMember(*body, "code") : std::nullopt;
  auto verifier = body ? textMember(*body, "verifier") : std::nullopt;
  auto port = body ? portMember(*body) : std::nullopt;
  if (!code || !verifier || !port) return failure(request, http::status::bad_request, "bad request");

  // A code is spent by its first exchange, right or wrong, so it cannot be guessed at.
  auto found = codes_.find(tokenHash(*code));
  if (found == codes_.end()) return failure(request, http::status::unauthorized, "unknown code");
  PendingCode pending = found->second;
  codes_.erase(found);
  bool valid = std::chrono::steady_clock::now() < pending.expires && pending.port == *port &&
               equalSecrets(base64url(sha256(*verifier)), pending.challenge);
  if (!valid) return failure(request, http::status::unauthorized, "sign-in refused");

  std::string token = randomSecret();
  hub_.addToken(token, pending.account);
  return jsonReply(request, http::status::ok, {{"token", token}});
}

Response Website::logout(const Request& request) {
  std::string_view authorization = request[http::field::authorization];
  constexpr std::string_view kBearer = "Bearer ";
  if (!authorization.starts_with(kBearer) || !hub_.revokeToken(std::string(authorization.substr(kBearer.size()))))
    return failure(request, http::status::unauthorized, "unknown token");
  return jsonReply(request, http::status::ok, {});
}

void Website::dropExpiredCodes() {
  auto now = std::chrono::steady_clock::now();
  std::erase_if(codes_, [&](const auto& entry) { return entry.second.expires <= now; });
}

}  // namespace zemlor::server

#include "website.h"

#include "common/base64.h"
#include "common/html.h"
#include "common/secrets.h"
#include "oidc.h"
#include "register_page.h"
#include "text.h"

#include <boost/json.hpp>
#include <boost/url.hpp>

#include <cmath>

namespace zemlor::server {

namespace json = boost::json;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

namespace {

constexpr std::size_t kMaxPendingCodes = 1000;  // bounds memory against a flood of sign-ins
// 32 bytes are 256 bits, which at 6 bits a character take 43 characters. A SHA-256 challenge has
// the same length, so one constant serves challenges, states and invitations.
constexpr std::size_t kSecretLength = 43;       // unpadded base64url of 32 bytes
constexpr const char* kTooManySignIns = "Слишком много попыток входа, попробуйте позже";
constexpr const char* kOpenFromApp = "Откройте эту страницу из приложения Zemlor.";
constexpr const char* kAccessWithdrawn = "Владелец сервера закрыл вам доступ. Попросите у него новое приглашение.";

// Every answer here is built through this function, so no-store and no-referrer cover codes and
// tokens in bodies and in redirect URLs alike. prepare_payload comes after the body is set because
// it derives the Content-Length from it.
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
  // With an error_code, malformed or empty input is reported instead of thrown; text after the
  // first value is an error too.
  boost::system::error_code ec;
  json::value value = json::parse(request.body(), ec);
  if (ec || !value.is_object()) return std::nullopt;
  return std::move(value.get_object());
}

// A missing member and one of another type, null included, read the same, so callers need a single
// test.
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
  // The negated range also turns away NaN, and the floor test turns away fractions: 8080.0 gives
  // 8080, while 8080.5 and 70000 give nothing.
  if (!(port >= 1 && port <= 65535) || port != std::floor(port)) return std::nullopt;
  return static_cast<std::int64_t>(port);
}

// Only scripts from this server's own origin run, so the page's script needs a path of its own;
// connect-src 'self' lets that script call the API.
constexpr const char* kPageSecurity =
    "default-src 'none'; script-src 'self'; style-src 'unsafe-inline'; connect-src 'self'; "
    "form-action 'none'; frame-ancestors 'none'";

// A sign-in that went wrong, said in a page the person can read.
Response failurePage(const Request& request, unsigned status, std::string_view message) {
  std::string page = kSignInFailureHtml;
  // The message is escaped because it lands in markup. The template must contain the slot: if find
  // returned npos, replace would throw std::out_of_range.
  page.replace(page.find(kFailureSlot), std::string_view(kFailureSlot).size(), escapeHtml(message));
  Response response = reply(request, static_cast<http::status>(status), "text/html; charset=utf-8", std::move(page));
  response.set("Content-Security-Policy", kPageSecurity);
  return response;
}

Response redirect(const Request& request, std::string_view location) {
  Response response = reply(request, http::status::found, "text/plain; charset=utf-8", "");
  response.set(http::field::location, location);
  return response;
}

// The first value of each query member; a missing member reads as empty.
std::map<std::string, std::string> queryOf(const Request& request) {
  std::map<std::string, std::string> members;
  // A target that does not parse gives an empty map, which callers then see as missing members.
  auto target = boost::urls::parse_origin_form(request.target());
  if (!target) return members;
  // The params arrive percent-decoded, and try_emplace keeps the first of duplicates:
  // state=a&state=b reads as a.
  for (auto param : target->params()) members.try_emplace(param.key, param.value);
  return members;
}

}  // namespace

// Refused invitations follow the rate and burst options of failed upgrades, but are counted in
// buckets of their own.
Website::Website(Hub& hub, const Options& options, bool standInForm)
    : hub_(hub),
      codeLifetime_(options.codeLifetime),
      devSignIn_(standInForm),
      refusedInvitations_(options.failedUpgradesPerSecond, options.failedUpgradeBurst) {}

Response Website::handle(const Request& request, const Address& peer) {
  std::string_view target = request.target();
  std::string_view path = target.substr(0, target.find('?'));
  bool get = request.method() == http::verb::get;
  bool post = request.method() == http::verb::post;

  if ((devSignIn_ || provider_) && (path == "/register" || path == "/register.js")) {
    if (!get) return failure(request, http::status::method_not_allowed, "method not allowed");
    Response page = path == "/register"
                        ? reply(request, http::status::ok, "text/html; charset=utf-8",
                                provider_ ? kProviderRegisterHtml : kRegisterHtml)
                        : reply(request, http::status::ok, "text/javascript; charset=utf-8",
                                provider_ ? kProviderRegisterScript : kRegisterScript);
    page.set("Content-Security-Policy", kPageSecurity);
    return page;
  }

  // The form's endpoint is known only while the form is enabled; otherwise it answers 404 like an
  // unknown path, before the method or the origin is looked at.
  bool known = path == "/api/desktop/exchange" || path == "/api/desktop/logout" || path == "/api/desktop/redeem" ||
               (devSignIn_ && path == "/api/dev/signin");
  if (!known) return failure(request, http::status::not_found, "not found");
  if (!post) return failure(request, http::status::method_not_allowed, "method not allowed");
  // Browsers always name the page that sent a POST; only our own pages may.
  if (request[http::field::origin] != origin_) return failure(request, http::status::forbidden, "origin refused");

  // An exception from a handler ends here as a 500, and its text is not passed on to the client.
  try {
    if (path == "/api/dev/signin") return devSignIn(request);
    if (path == "/api/desktop/exchange") return exchange(request);
    if (path == "/api/desktop/redeem") return redeem(request, peer);
    return logout(request);
  } catch (const std::exception&) {
    return failure(request, http::status::internal_server_error, "Сервер не смог выполнить запрос");
  }
}

void Website::handle(const Request& request, const Address& peer, Respond respond) {
  std::string_view target = request.target();
  std::string_view path = target.substr(0, target.find('?'));
  bool providerPath = path == "/oidc/start" || path == "/oidc/callback";
  // Without a provider its paths go to the other overload too, which answers them with 404.
  if (!provider_ || !providerPath) return respond(handle(request, peer));
  if (request.method() != http::verb::get)
    return respond(failure(request, http::status::method_not_allowed, "method not allowed"));
  if (path == "/oidc/start") return startProviderSignIn(request, peer, std::move(respond));
  finishProviderSignIn(request, peer, std::move(respond));
}

// The sign-in page hands over what the desktop client put in the fragment.
void Website::startProviderSignIn(const Request& request, const Address& peer, Respond respond) {
  auto query = queryOf(request);
  // The port stays 0 until its text has passed the checks below.
  OidcSignIn::ClientRequest client{query["challenge"], 0, query["state"]};
  char* end = nullptr;
  long port = std::strtol(query["port"].c_str(), &end, 10);
  // The *end test rejects trailing text, so "80x" fails. A number too large for long is clamped by
  // strtol and then fails the range.
  bool portValid = !query["port"].empty() && *end == '\0' && port >= 1 && port <= 65535;
  if (!isBase64url(client.challenge, kSecretLength) || !isBase64url(client.state, kSecretLength) || !portValid)
    return respond(failurePage(request, 400, kOpenFromApp));
  client.port = port;
  // The outcome may arrive after this call has returned, so the callback holds its own copy of the
  // request and owns the responder.
  provider_->start(std::move(client), peer, [request, respond = std::move(respond)](auto outcome) {
    if (auto* location = std::get_if<std::string>(&outcome)) return respond(redirect(request, *location));
    const auto& failed = std::get<OidcSignIn::Failure>(outcome);
    respond(failurePage(request, failed.status, failed.message));
  });
}

// The provider's answer: on success the browser goes on to the desktop
// client's loopback callback with a one-time code, as after the stand-in form.
void Website::finishProviderSignIn(const Request& request, const Address& peer, Respond respond) {
  auto query = queryOf(request);
  OidcSignIn::ProviderAnswer answer{query["state"], query["code"], query["error"]};
  // The callback captures a bare this, so the Website must outlive an answer that is still
  // pending.
  provider_->finish(answer, peer, [this, request, respond = std::move(respond)](auto outcome) {
    if (auto* failed = std::get_if<OidcSignIn::Failure>(&outcome))
      return respond(failurePage(request, failed->status, failed->message));
    const auto& signedIn = std::get<OidcSignIn::SignedIn>(outcome);
    // Access is checked before a code is made, so a withdrawn account takes none of the limited
    // places in codes_.
    if (!hub_.mayEnter(signedIn.account)) return respond(failurePage(request, 403, kAccessWithdrawn));
    auto code = issueCode(signedIn.account, signedIn.client.challenge, signedIn.client.port);
    if (!code) return respond(failurePage(request, 429, kTooManySignIns));
    boost::urls::url back("http://127.0.0.1/callback");
    // The cast loses nothing, since startProviderSignIn lets through only 1 to 65535.
    back.set_port_number(static_cast<std::uint16_t>(signedIn.client.port));
    back.params().append({"code", *code});
    // The client's state goes back unchanged, so it can match this callback to the sign-in it
    // began; append percent-encodes where needed.
    back.params().append({"state", signedIn.client.state});
    respond(redirect(request, back.buffer()));
  });
}

std::optional<std::string> Website::issueCode(AccountId account, const std::string& challenge, std::int64_t port) {
  // Expired codes go first so that they do not count against the limit.
  dropExpiredCodes();
  if (codes_.size() >= kMaxPendingCodes) return std::nullopt;
  std::string code = randomSecret();
  // The map holds only the hash, so exchange must hash the code it is given before the lookup. The
  // steady clock keeps the lifetime independent of changes to the wall clock.
  codes_[tokenHash(code)] = {account, challenge, port, std::chrono::steady_clock::now() + codeLifetime_};
  return code;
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
  // Trimming and lowering the case make one address typed in different ways reach the hub as the
  // same text.
  std::string address = lowerAscii(trim(*email));
  if (!validEmail(address)) return failure(request, http::status::bad_request, "Некорректный адрес почты");
  // The name may be left empty; one that is given follows the rule for every name.
  std::string nick;
  // A name of nothing but blanks counts as not given and leaves nick empty.
  if (name && !trim(*name).empty()) {
    auto clean = cleanName(*name);
    if (!clean) return failure(request, http::status::bad_request, "Ник должен содержать от 1 до 32 символов");
    nick = *clean;
  }

  // The limit is tested before signIn, so a request that could get no code does not reach the
  // hub's accounts.
  dropExpiredCodes();
  if (codes_.size() >= kMaxPendingCodes) return failure(request, http::status::too_many_requests, kTooManySignIns);
  AccountId account = hub_.signIn(address, nick, "stand-in form");
  if (!hub_.mayEnter(account)) return failure(request, http::status::forbidden, kAccessWithdrawn);
  // This repeats the limit test passed above, and nothing in this method adds a code in between,
  // so the dereference below has a value.
  auto code = issueCode(account, *challenge, *port);
  return jsonReply(request, http::status::ok, {{"code", *code}});
}

Response Website::exchange(const Request& request) {
  auto body = jsonBody(request);
  auto code = body ? textMember(*body, "code") : std::nullopt;
  auto verifier = body ? textMember(*body, "verifier") : std::nullopt;
  auto port = body ? portMember(*body) : std::nullopt;
  // A request with missing or mistyped members is turned away before the lookup, so it does not
  // spend a code.
  if (!code || !verifier || !port) return failure(request, http::status::bad_request, "bad request");

  // A code is spent by its first exchange, right or wrong, so it cannot be guessed at.
  auto found = codes_.find(tokenHash(*code));
  if (found == codes_.end()) return failure(request, http::status::unauthorized, "unknown code");
  // Copied first because erase destroys the entry, while the checks below still need its fields.
  PendingCode pending = found->second;
  codes_.erase(found);
  // The challenge is base64url(sha256(verifier)), so a code is of no use without the verifier
  // behind it, and the port must match as well. Expiry is tested here because old entries stay in
  // the map until the next code is issued.
  bool valid = std::chrono::steady_clock::now() < pending.expires && pending.port == *port &&
               equalSecrets(base64url(sha256(*verifier)), pending.challenge);
  // The owner may have revoked the account while the code waited.
  if (!valid || !hub_.mayEnter(pending.account)) return failure(request, http::status::unauthorized, "sign-in refused");

  std::string token = randomSecret();
  // The hub learns the token before the answer carries it, so the client can use it as soon as it
  // arrives.
  hub_.addToken(token, pending.account);
  return jsonReply(request, http::status::ok, {{"token", token}});
}

// A person's invitation from the owner, traded for a sign-in token once.
Response Website::redeem(const Request& request, const Address& peer) {
  // The bucket is only looked at here and charged below on a refusal, so a good invitation costs
  // nothing. Once it is empty, even a good one gets 429.
  TokenBucket& refusals = refusedInvitations_.of(peer);
  if (refusals.empty()) return failure(request, http::status::too_many_requests, kTooManySignIns);
  auto body = jsonBody(request);
  auto invitation = body ? textMember(*body, "invitation") : std::nullopt;
  if (!invitation) return failure(request, http::status::bad_request, "bad request");
  std::string token = randomSecret();
  // The token is made beforehand because the hub takes it together with the invitation. Text of
  // the wrong shape never reaches the hub, yet is charged as a refusal.
  auto account = isBase64url(*invitation, kSecretLength) ? hub_.redeem(*invitation, token) : std::nullopt;
  if (!account) {
    refusals.take();
    return failure(request, http::status::unauthorized, "invitation refused");
  }
  return jsonReply(request, http::status::ok, {{"token", token}});
}

Response Website::logout(const Request& request) {
  std::string_view authorization = request[http::field::authorization];
  constexpr std::string_view kBearer = "Bearer ";
  // A missing header reads as empty and fails the prefix test, which is case-sensitive. The seven
  // characters of the prefix are cut off, and a token the hub does not revoke gives the same 401.
  if (!authorization.starts_with(kBearer) || !hub_.revokeToken(std::string(authorization.substr(kBearer.size()))))
    return failure(request, http::status::unauthorized, "unknown token");
  return jsonReply(request, http::status::ok, {});
}

void Website::dropExpiredCodes() {
  auto now = std::chrono::steady_clock::now();
  // The <= here complements the strict < in exchange, so in both places a code is dead at the very
  // instant it expires.
  std::erase_if(codes_, [&](const auto& entry) { return entry.second.expires <= now; });
}

}  // namespace zemlor::server

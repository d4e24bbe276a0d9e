/*
 * Runs a browser sign-in as a chain of callbacks: start files an attempt under a random state and
 * yields the provider's URL, and finish takes that attempt out again, trades the code for tokens,
 * checks the ID token and settles the account. Discovery and the key set are cached, and callers
 * who arrive during a fetch queue for its result. The attempts map and the per-address counts in
 * waiting_ change together. Nothing here takes a lock, so calls and fetch callbacks must not
 * overlap. The redirect URI has to be set before the first start, since it goes to the provider in
 * both halves.
 */
#include "oidc.h"

#include "common/base64.h"
#include "common/form.h"
#include "common/secrets.h"
#include "text.h"

#include <boost/json.hpp>
#include <boost/url.hpp>


#include <algorithm>
#include <iostream>

namespace zemlor::server {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kDiscoveryLifetime = std::chrono::hours(24);
// "openid" is what makes the provider issue an ID token; the other two ask for the address and the
// names that accountFor reads.
constexpr const char* kScope = "openid email profile";

// What the person reads; the reason in detail goes to the server's log.
constexpr const char* kAttemptUnknown =
    "Эта попытка входа устарела или уже использована. Начните вход в приложении Zemlor ещё раз.";
constexpr const char* kProviderRefused = "Провайдер входа не подтвердил вход.";
constexpr const char* kProviderUnreachable = "Нет связи с провайдером входа. Попробуйте позже.";
constexpr const char* kTokenInvalid = "Провайдер входа прислал недействительное подтверждение входа.";
constexpr const char* kTokenExpired =
    "Подтверждение входа просрочено. Проверьте часы на сервере и начните вход ещё раз.";
// Also shown when the address is verified but cannot be stored; the log tells the two cases apart.
constexpr const char* kEmailUnverified =
    "Провайдер входа не подтвердил ваш адрес почты. Подтвердите его у провайдера и войдите ещё раз.";
constexpr const char* kEmailTaken = "Этот адрес почты уже принадлежит другому аккаунту на сервере.";
// Serves two limits: sign-ins waiting in a room, and token calls under way for an address.
constexpr const char* kTooManyAttempts = "Слишком много попыток входа, попробуйте позже.";
constexpr const char* kServerFailed = "Сервер не смог завершить вход. Попробуйте позже.";

void logProblem(std::string_view what) { std::cerr << "zemlor-server: OpenID sign-in: " << what << "\n"; }

// Text from outside (an error code in the query, a document's member) as it
// may go into the log: short, one line, nothing a terminal would act on.
std::string loggable(std::string_view text) {
  // Counted in bytes, and each byte outside printable ASCII becomes one question mark, so a
  // two-byte Cyrillic letter is logged as two.
  constexpr std::size_t kMaxLength = 100;
  std::string out;
  for (char c : text.substr(0, kMaxLength)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  return out;
}

// A missing member and one of another type both give empty text, so callers need a single check:
// an absent token_endpoint, for instance, fails httpsUrl later.
std::string textMember(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

// Nothing unless the status is 200 and the body is a JSON object. Callers then look at the status
// themselves: zero means no HTTP answer came, and the reason is in the answer's error.
std::optional<json::object> jsonObject(const FetchAnswer& answer) {
  if (answer.status != 200) return std::nullopt;
  boost::system::error_code ec;
  json::value value = json::parse(answer.body, ec);
  if (ec || !value.is_object()) return std::nullopt;
  return std::move(value.get_object());
}

bool httpsUrl(const std::string& text) {
  auto url = boost::urls::parse_absolute_uri(text);
  return url && url->scheme() == "https" && !url->host().empty();
}

// A missing or mistyped list counts as not holding the entry; the choice of client authentication
// in onDiscovery relies on this.
bool listed(const json::object& object, std::string_view key, std::string_view entry) {
  const json::value* list = object.if_contains(key);
  if (!list || !list->is_array()) return false;
  for (const auto& value : list->get_array())
    if (value.is_string() && value.get_string() == entry) return true;
  return false;
}

std::string_view describe(TokenCheck check) {
  switch (check) {
    case TokenCheck::ok: return "ok";
    case TokenCheck::malformed: return "malformed ID token";
    case TokenCheck::unsupportedAlgorithm: return "ID token signed with an algorithm this server refuses";
    case TokenCheck::unknownKey: return "ID token signed by a key the provider does not publish";
    case TokenCheck::badSignature: return "ID token signature does not verify";
    case TokenCheck::wrongIssuer: return "ID token from another issuer";
    case TokenCheck::wrongAudience: return "ID token meant for another client";
    case TokenCheck::expired: return "ID token expired";
    case TokenCheck::wrongNonce: return "ID token for another sign-in (nonce)";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so a compiler can
  // warn when a new result is left out.
  return "unknown";
}

OidcSignIn::Failure failure(unsigned status, const char* message) { return {status, message}; }

}  // namespace

// The options, hub and store are kept by reference and must outlive this object.
OidcSignIn::OidcSignIn(boost::asio::any_io_executor executor, const Options& options, Hub& hub, Store& store)
    : options_(options), hub_(hub), store_(store), fetcher_(std::move(executor), options.oidcCaFile, {}) {}

// ---- start: from the desktop client's request to the provider ---------------

void OidcSignIn::start(ClientRequest client, const Address& peer, Started done) {
  // Expired attempts go first, or they would still count against the room that full() measures.
  dropExpiredAttempts();
  // Looks the room up anew on each call, because the peer's room and its count can change while
  // discovery is awaited. With 20 attempts waiting the next is refused.
  auto full = [this, peer] {
    auto room = waiting_.find(roomOf(peer));
    return room != waiting_.end() && room->second >= kMaxAttemptsPerAddress;
  };
  if (full()) return done(failure(429, kTooManyAttempts));
  withProvider([this, client = std::move(client), peer, full, done = std::move(done)](const Provider* provider) {
    if (!provider) return done(failure(502, kProviderUnreachable));
    // Asked again: several starts from one address may have passed the first check and waited for
    // the same discovery answer.
    if (full()) return done(failure(429, kTooManyAttempts));
    // The first secret is the nonce, the second the PKCE verifier. The room is stored because
    // roomOf may give another answer later, and the count must go down where it went up.
    Attempt attempt{client, randomSecret(), randomSecret(), Clock::now() + kAttemptLifetime, roomOf(peer)};
    // Paired with the decrement in forget; an attempt added or removed without its count would
    // leave the room's limit wrong.
    ++waiting_[attempt.room];
    // This state is the server's own, between it and the provider; the desktop client's state
    // stays inside the attempt and is handed back in SignedIn.
    std::string state = randomSecret();
    boost::urls::url url(provider->authorizationEndpoint);
    url.params().append({"response_type", "code"});
    url.params().append({"client_id", options_.oidcClientId});
    url.params().append({"redirect_uri", redirectUri_});
    url.params().append({"scope", kScope});
    url.params().append({"state", state});
    url.params().append({"nonce", attempt.nonce});
    // Only the hash travels through the browser. The verifier itself is sent in redeem, so a code
    // caught on the way is useless without it.
    url.params().append({"code_challenge", base64url(sha256(attempt.verifier))});
    url.params().append({"code_challenge_method", "S256"});
    attempts_.emplace(std::move(state), std::move(attempt));
    done(std::string(url.buffer()));
  });
}

// ---- finish: from the provider's answer to an account -----------------------

void OidcSignIn::finish(const ProviderAnswer& answer, const Address& peer, Finished done) {
  // An attempt is spent by the first answer that names it, right or wrong,
  // before anything is asked of the provider.
  auto found = attempts_.find(answer.state);
  // The expiry is tested here too, since old attempts are swept only when another sign-in starts.
  if (answer.state.empty() || found == attempts_.end() || found->second.expires <= Clock::now()) {
    if (found != attempts_.end()) forget(found);
    logProblem("an answer for no waiting sign-in (unknown, used or expired state)");
    return done(failure(400, kAttemptUnknown));
  }
  // Taken out before the entry is erased. forget still reads the entry's room afterwards, which
  // works because moving an asio address copies it.
  Attempt attempt = std::move(found->second);
  forget(found);
  if (!answer.error.empty() || answer.code.empty()) {
    logProblem("the provider answered " + (answer.error.empty() ? std::string("without a code") : loggable(answer.error)));
    return done(failure(400, kProviderRefused));
  }
  // Made-up codes for states it started itself would let one address keep
  // the provider calls busy (each one carrying the client secret).
  if (calling_[peer] >= kMaxCallsPerAddress) {
    logProblem("another answer from an address whose last one is still being redeemed");
    return done(failure(429, kTooManyAttempts));
  }
  // From here on the outcome must go through released, or the address would keep its only slot and
  // be refused from then on.
  ++calling_[peer];
  Finished released = [this, peer, done = std::move(done)](std::variant<SignedIn, Failure> outcome) {
    // Erasing at zero keeps the map to addresses with a call under way. The slot is free again
    // before done runs.
    if (--calling_[peer] == 0) calling_.erase(peer);
    done(std::move(outcome));
  };
  withProvider([this, attempt = std::move(attempt), code = answer.code, done = std::move(released)](
                   const Provider* provider) mutable {
    if (!provider) return done(failure(502, kProviderUnreachable));
    redeem(std::move(attempt), std::move(code), *provider, std::move(done));
  });
}

// The provider is read only before the fetch begins and is not captured: a later discovery may
// replace the object behind the reference.
void OidcSignIn::redeem(Attempt attempt, std::string code, const Provider& provider, Finished done) {
  FetchRequest request{provider.tokenEndpoint, {}, {"Accept: application/json"}};
  request.form = "grant_type=authorization_code&code=" + formEncode(code) +
                 "&redirect_uri=" + formEncode(redirectUri_) + "&code_verifier=" + formEncode(attempt.verifier);
  if (provider.secretInBody) {
    request.form += "&client_id=" + formEncode(options_.oidcClientId) +
                    "&client_secret=" + formEncode(options_.oidcClientSecret);
  } else {
    // OAuth 2.0 wants the id and the secret form-encoded each on its own before they are joined
    // with the colon and put in base64.
    request.headers.push_back("Authorization: Basic " +
                              base64(formEncode(options_.oidcClientId) + ":" + formEncode(options_.oidcClientSecret)));
  }
  fetcher_.fetch(std::move(request), [this, attempt = std::move(attempt), done = std::move(done)](
                                         FetchAnswer answer) mutable {
    onTokens(std::move(attempt), std::move(answer), std::move(done));
  });
}

void OidcSignIn::onTokens(Attempt attempt, FetchAnswer answer, Finished done) {
  auto body = jsonObject(answer);
  if (!body) {
    // A 200 whose body is not a JSON object lands here too: it is logged as "answered 200" and
    // shown as a refusal, while status zero is shown as no connection.
    logProblem(answer.status ? "the token endpoint answered " + std::to_string(answer.status)
                             : "the token endpoint: " + answer.error);
    return done(failure(502, answer.status ? kProviderRefused : kProviderUnreachable));
  }
  auto token = parseIdToken(textMember(*body, "id_token"));
  if (!token) {
    logProblem(describe(TokenCheck::malformed));
    return done(failure(502, kTokenInvalid));
  }
  verify(std::move(attempt), std::move(*token), false, std::move(done));
}

// Checks the signature first and the claims after it, as claims mean nothing until the signature
// holds. keysRefreshed limits the repeat to one: a key still unknown after the second fetch ends
// the sign-in.
void OidcSignIn::verify(Attempt attempt, IdToken token, bool keysRefreshed, Finished done) {
  // A key the cached set lacks may be new at the provider: fetch the set once more.
  withKeys(keysRefreshed, [this, attempt = std::move(attempt), token = std::move(token), keysRefreshed,
                           done = std::move(done)](const KeySet* keys) mutable {
    if (!keys) return done(failure(502, kProviderUnreachable));
    TokenCheck check = verifySignature(token, *keys);
    if (check == TokenCheck::unknownKey && !keysRefreshed)
      return verify(std::move(attempt), std::move(token), true, std::move(done));
    if (check == TokenCheck::ok)
      check = checkClaims(token, {options_.oidcIssuer, options_.oidcClientId, attempt.nonce,
                                  std::chrono::system_clock::now()});
    // Expiry has its own message because a wrong clock on the server can cause it, which the owner
    // can put right.
    if (check != TokenCheck::ok) {
      logProblem(describe(check));
      return done(failure(400, check == TokenCheck::expired ? kTokenExpired : kTokenInvalid));
    }
    accept(std::move(attempt), token, std::move(done));
  });
}

void OidcSignIn::accept(Attempt attempt, const IdToken& token, Finished done) {
  auto identity = identityOf(token);
  if (!identity) {
    logProblem("ID token without a usable subject");
    return done(failure(400, kTokenInvalid));
  }
  // Starts out as the failure, so an exception from the store or the hub leaves a 500 for the
  // person and its text in the log.
  std::variant<AccountId, Failure> account = failure(500, kServerFailed);
  try {
    account = accountFor(*identity);
  } catch (const std::exception& problem) {
    logProblem(problem.what());
  }
  // done is called outside the try block, so an exception it throws is not taken for a failure to
  // settle the account.
  if (auto* failed = std::get_if<Failure>(&account)) return done(std::move(*failed));
  done(SignedIn{std::get<AccountId>(account), std::move(attempt.client)});
}

// A person known to this issuer signs in to their account whatever their
// e-mail address is now. A new one needs an address the provider verified:
// friends find each other by it. An account with that address that no one
// from this issuer holds yet (made before the provider was configured) is
// theirs; one another subject holds is not.
std::variant<AccountId, OidcSignIn::Failure> OidcSignIn::accountFor(const Identity& identity) {
  const std::string& issuer = options_.oidcIssuer;
  // The lookup goes by issuer and subject together, as a subject is unique only within its issuer.
  if (auto account = store_.identityAccount(issuer, identity.subject)) return *account;
  if (!identity.verifiedEmail) {
    logProblem("no verified e-mail address for a new account");
    return failure(400, kEmailUnverified);
  }
  // Trimmed and lowercased before the lookup, so that differences in case or outer spaces do not
  // lead to a second account.
  std::string email = lowerAscii(trim(*identity.verifiedEmail));
  if (email.size() > kMaxEmailLength || email.find('@') == std::string::npos || !validUtf8(email)) {
    logProblem("an e-mail address this server cannot keep");
    return failure(400, kEmailUnverified);
  }
  auto existing = store_.accountByEmail(email);
  // An existing account without an identity from this issuer passes on and is linked below; one
  // that has such an identity must belong to another subject, as this subject was not found above.
  if (existing && store_.hasIdentity(issuer, *existing)) {
    logProblem("the e-mail address belongs to another subject of the issuer");
    return failure(409, kEmailTaken);
  }
  // A known account keeps the name its owner chose.
  std::string name = existing ? std::string() : cleanName(identity.name).value_or(cleanName(identity.username).value_or(""));
  AccountId account = hub_.signIn(email, name, "OpenID " + issuer);
  // With the link stored, this person's next sign-in returns at the first lookup, even if the
  // address has changed.
  store_.addIdentity(issuer, identity.subject, account);
  return account;
}

// The address's own room, unless kMaxAddresses others have sign-ins waiting:
// then the room all later addresses share, under the unspecified address,
// which no browser has.
OidcSignIn::Address OidcSignIn::roomOf(const Address& peer) const {
  // An address that already has a room keeps it even when the table is full. With 1000 rooms
  // taken, a new address gets the shared one, which makes 1001 rooms at most and, at 20 each,
  // 20020 waiting sign-ins.
  if (waiting_.contains(peer) || waiting_.size() < kMaxAddresses) return peer;
  return Address();
}

// The room is found through the attempt, so the erase comes last. Every attempt in the map has a
// counted room, which is why the lookup is not checked.
void OidcSignIn::forget(std::map<std::string, Attempt>::iterator attempt) {
  auto room = waiting_.find(attempt->second.room);
  if (--room->second == 0) waiting_.erase(room);
  attempts_.erase(attempt);
}

void OidcSignIn::dropExpiredAttempts() {
  auto now = Clock::now();
  for (auto attempt = attempts_.begin(); attempt != attempts_.end();) {
    // Taken beforehand, because forget erases the entry and invalidates its iterator; other map
    // iterators stay valid.
    auto next = std::next(attempt);
    if (attempt->second.expires <= now) forget(attempt);
    attempt = next;
  }
}

// ---- the provider's documents, fetched once and shared by every waiter ------

void OidcSignIn::withProvider(std::function<void(const Provider*)> use) {
  // With a fresh document the callback runs at once, before this method returns; otherwise it runs
  // when the fetch ends. It gets null when no document has ever been accepted.
  if (provider_ && Clock::now() - provider_->fetched < kDiscoveryLifetime) return use(&*provider_);
  providerWaiters_.push_back(std::move(use));
  if (providerWaiters_.size() > 1) return;  // a fetch is under way
  std::string issuer = options_.oidcIssuer;
  // Avoids a double slash in the discovery address. Only this copy is trimmed: the issuer
  // comparison in onDiscovery uses the option exactly as given.
  if (issuer.ends_with('/')) issuer.pop_back();
  fetcher_.fetch({issuer + "/.well-known/openid-configuration", {}, {"Accept: application/json"}},
                 [this](FetchAnswer answer) { onDiscovery(std::move(answer)); });
}

void OidcSignIn::onDiscovery(FetchAnswer answer) {
  auto document = jsonObject(answer);
  Provider provider;
  if (document) {
    // The secret goes in the body only when the list offers client_secret_post without
    // client_secret_basic. With both, or with no list at all, Basic is used.
    provider = {textMember(*document, "authorization_endpoint"), textMember(*document, "token_endpoint"),
                textMember(*document, "jwks_uri"),
                !listed(*document, "token_endpoint_auth_methods_supported", "client_secret_basic") &&
                    listed(*document, "token_endpoint_auth_methods_supported", "client_secret_post"),
                Clock::now()};
  }
  if (!document) {
    logProblem(answer.status ? "discovery answered " + std::to_string(answer.status) : "discovery: " + answer.error);
  } else if (textMember(*document, "issuer") != options_.oidcIssuer) {
    // A document for another issuer would send people, and trust, elsewhere.
    logProblem("discovery names the issuer " + loggable(textMember(*document, "issuer")));
  } else if (!httpsUrl(provider.authorizationEndpoint) || !httpsUrl(provider.tokenEndpoint) ||
             !httpsUrl(provider.jwksUri)) {
    logProblem("discovery lacks https endpoints");
  } else {
    // The cached keys came from the old address, so they are dropped and the next verify fetches
    // from the new one.
    if (provider_ && provider_->jwksUri != provider.jwksUri) keys_.reset();
    provider_ = std::move(provider);
  }
  // A failed refresh keeps serving the document fetched before.
  const Provider* usable = provider_ ? &*provider_ : nullptr;
  // The list is emptied before the callbacks run, so one that asks again starts a new fetch
  // instead of changing the list being walked. After a failed refresh the old fetch time stands,
  // so the next sign-in tries discovery again.
  for (auto& waiter : std::exchange(providerWaiters_, {})) waiter(usable);
}

// Cached keys have no lifetime: they are replaced when a token names an unknown key, or dropped
// when discovery gives another key address. A refresh asked for during a fetch shares that fetch.
void OidcSignIn::withKeys(bool refresh, std::function<void(const KeySet*)> use) {
  if (keys_ && !refresh) return use(&*keys_);
  keysWaiters_.push_back(std::move(use));
  if (keysWaiters_.size() > 1) return;
  // Only reached after discovery, which the sign-in's start needed.
  fetcher_.fetch({provider_->jwksUri, {}, {"Accept: application/json"}},
                 [this](FetchAnswer answer) { onKeys(std::move(answer)); });
}

void OidcSignIn::onKeys(FetchAnswer answer) {
  // A 200 that does not parse as a key set counts as a failure, and the keys held before stay in
  // use.
  std::optional<KeySet> keys = answer.status == 200 ? KeySet::parse(answer.body) : std::nullopt;
  if (keys) {
    keys_ = std::move(keys);
  } else {
    logProblem(answer.status ? "the key set answered " + std::to_string(answer.status) + " or is no JWKS"
                             : "the key set: " + answer.error);
  }
  const KeySet* usable = keys_ ? &*keys_ : nullptr;
  // Emptying the list first matters here: a waiter that meets an unknown key calls withKeys again
  // from inside this loop, and its request must open a new round.
  for (auto& waiter : std::exchange(keysWaiters_, {})) waiter(usable);
}

}  // namespace zemlor::server

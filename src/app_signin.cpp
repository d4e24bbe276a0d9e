// The sign-in half of App: HasSession, Login, Logout and the change of
// server. It knows the App record's sign-in state and in what order a
// sign-in, a sign-out and a running connection give way to each other; not
// how the browser sign-in, the invitation or the website's answers work
// (signin/login.h, account/service.h), nor where tokens are kept
// (signin/token_store.h).
#include <optional>
#include <utility>

#include "account/origin.h"
#include "account/service.h"
#include "app.h"
#include "signin/login.h"
#include "signin/token_store.h"

namespace zemlor {
namespace {

const Error ErrLoginCancelled("Вход отменён");
const Error ErrNotSaved("Не удалось сохранить вход для текущего пользователя");

}  // namespace

bool App::HasSession() {
  std::lock_guard lock(mu);
  return !token.empty();
}

Error App::Login() {
  auto site = account::CurrentSite();
  if (site.error) return site.error;
  const std::string& origin = site.value.origin;

  std::optional<Context> attempt;
  Context::CancelFn cancelAttempt;
  std::uint64_t generation;
  {
    std::lock_guard lock(mu);
    if (loginCancel) loginCancel();  // the running sign-in ends with "Вход отменён"
    generation = ++authVersion;
    auto [signIn, cancel] = Context::withTimeout(ctx, loginTimeLimit);
    attempt = signIn;
    cancelAttempt = cancel;
    loginCancel = cancel;
  }

  auto signedIn = signIn(*attempt, site.value, [this](const std::string& url) { host.openUrl(url); });

  Error outcome = [&] {
    std::lock_guard lock(mu);
    // Overtaken: loginCancel and token belong to the newer operation.
    if (authVersion != generation) return ErrLoginCancelled;
    loginCancel = nullptr;
    if (signedIn.error) return signedIn.error;
    if (tokens.storeToken(origin, signedIn.value)) return ErrNotSaved;
    token = signedIn.value;
    return Error();
  }();
  cancelAttempt();  // frees the time limit; only after mu is released
  return outcome;
}

Error App::Logout() {
  auto site = account::CurrentSite();
  if (site.error) return site.error;
  const std::string& origin = site.value.origin;

  std::string previous;
  Error deleted;
  Context hostContext = Context::background();
  {
    std::lock_guard lock(mu);
    ++authVersion;
    if (loginCancel) {
      loginCancel();
      loginCancel = nullptr;
    }
    previous = std::exchange(token, std::string());
    if (ws) {
      // Once ws no longer names it, its reader ends without telling the page.
      ws->closeNetwork();
      ws.reset();
    }
    deleted = tokens.storeToken(origin, "");
    hostContext = ctx;
  }
  if (deleted) return deleted;
  if (previous.empty()) return {};
  // Signed out locally already; a failure here only means the website was not told.
  return account::Service(origin, site.value.pinnedRoots).Logout(hostContext, previous);
}

void App::ConnectionFileReplaced() {
  auto origin = account::Website();
  const std::string stored = origin.error ? "" : tokens.loadToken(origin.value);
  std::lock_guard lock(mu);
  ++authVersion;  // a sign-in or dial still running was for the old server
  if (loginCancel) {
    loginCancel();
    loginCancel = nullptr;
  }
  token = stored;
  if (ws) {
    // Once ws no longer names it, its reader ends without telling the page.
    ws->closeNetwork();
    ws.reset();
  }
}

}  // namespace zemlor

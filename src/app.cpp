#include "app.h"

#include <system_error>
#include <thread>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "account/origin.h"
#include "link/config.h"
#include "link/dial.h"
#include "link/json_check.h"
#include "signin/token_store.h"

namespace zemlor {
namespace {

const char* const kInvalidMessage = "Некорректное сообщение";
const char* const kNotConnected = "Нет соединения с сервером";
const char* const kOfflineEvent = R"({"type":"offline"})";

bool isCurrent(App& app, const Connection& connection) {
  std::lock_guard lock(app.mu);
  return app.ws.get() == &connection;
}

// Hands one message to the page, waiting while the page is behind. Once
// Connect, Logout or shutdown has closed the connection it is no longer the
// page's, and the wait ends at once. A connection closed by a failed Send is
// still current: what it read before still goes, ahead of its "offline".
// emitWhenRoom takes the message over only when it emits, so the second
// try still has it after a refused first.
bool relay(App& app, const Connection& connection, const std::string& session, std::string& message) {
  if (app.host.emitWhenRoom(connection.closing(), kEventChannel, session, std::move(message))) return true;
  return isCurrent(app, connection) &&
         app.host.emitWhenRoom(Context::background(), kEventChannel, session, std::move(message));
}

// The reader task of one connection: relays every message as it came, and
// when the connection ends on its own (it is still the current one), tells
// the page once. mu is never held while reading or emitting.
void read(App& app, std::shared_ptr<Connection> connection, std::string session) {
  std::string message;
  while (connection->read(message) && isValidJson(message) && relay(app, *connection, session, message)) {
  }

  connection->closeNetwork();
  bool wasCurrent = false;
  {
    std::lock_guard lock(app.mu);
    if (app.ws == connection) {
      app.ws.reset();
      wasCurrent = true;
    }
  }
  // ws no longer names the connection, so no Send can reach it any more.
  connection->finish();
  if (wasCurrent) app.host.emitWhenRoom(Context::background(), kEventChannel, session, kOfflineEvent);
}

// False when no thread could be started for it.
bool startReader(App& app, std::shared_ptr<Connection> connection, const std::string& session) {
  return app.readers.start([&app, connection = std::move(connection), session] { read(app, connection, session); });
}

// The server refused the sign-in token: forget it, unless a newer sign-in
// state has replaced it during the dial.
void forgetRefusedToken(App& app, std::uint64_t authVersion) {
  std::lock_guard lock(app.mu);
  if (app.authVersion != authVersion) return;
  app.token.clear();
  auto origin = account::Website();
  if (!origin.error) app.tokens.storeToken(origin.value, "");
}

}  // namespace

bool ReaderThreads::start(std::function<void()> task) {
  for (std::thread& done : takeEnded()) done.join();
  std::lock_guard lock(mu_);
  try {
    // The new thread waits for mu_ before it can report its end, so it is
    // in threads_ by then.
    std::thread reader([this, task = std::move(task)]() mutable {
      std::exchange(task, nullptr)();  // what the task holds goes before it counts as ended
      ended();
    });
    threads_.emplace(reader.get_id(), std::move(reader));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void ReaderThreads::joinAll() {
  std::map<std::thread::id, std::thread> all;
  {
    std::lock_guard lock(mu_);
    all.swap(threads_);
    ended_.clear();
  }
  for (auto& [id, reader] : all) reader.join();
}

bool ReaderThreads::waitUntilRunning(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return threads_.size() - ended_.size() == n; });
}

void ReaderThreads::ended() {
  std::lock_guard lock(mu_);
  if (threads_.count(std::this_thread::get_id()) == 0) return;  // joinAll has it already
  ended_.push_back(std::this_thread::get_id());
  changed_.notify_all();
}

// The threads whose task is done, for joining outside the lock.
std::vector<std::thread> ReaderThreads::takeEnded() {
  std::lock_guard lock(mu_);
  std::vector<std::thread> done;
  for (std::thread::id id : ended_) {
    if (auto found = threads_.find(id); found != threads_.end()) {
      done.push_back(std::move(found->second));
      threads_.erase(found);
    }
  }
  ended_.clear();
  return done;
}

App::~App() {
  std::shared_ptr<Connection> current;
  {
    std::lock_guard lock(mu);
    current = std::move(ws);
  }
  if (current) current->closeNetwork();
  // Every other connection was closed when it stopped being the current one.
  readers.joinAll();
}

Error App::Connect(const std::string& session, const std::string& name) {
  auto settings = config();
  if (settings.error) return settings.error;
  if (Error split = account::OneServer(settings.value)) return split;

  Context hostContext = Context::background();
  std::string signInToken;
  std::uint64_t version;
  {
    std::lock_guard lock(mu);
    hostContext = ctx;
    signInToken = token;
    version = authVersion;
  }
  if (signInToken.empty()) return account::ErrSignInRequired;

  const serverConfig& server = settings.value;
  auto dialed = dial(hostContext, server.URL, server.Token, server.Certificate, name, signInToken, deadlines);
  // Either way the held token is dead: kept, it would be refused on every attempt.
  if (dialed.error.is(account::ErrSignInRequired) || dialed.error.is(ErrAccessWithdrawn)) {
    forgetRefusedToken(*this, version);
    return dialed.error;
  }
  if (dialed.error) return dialed.error;

  std::shared_ptr<Connection> connection = dialed.value;
  {
    std::lock_guard lock(mu);
    if (authVersion == version) {
      if (ws) ws->closeNetwork();
      ws = connection;
      this->session = session;
    } else {
      connection = nullptr;
    }
  }
  if (!connection) {
    // Signed in or out during the dial: this connection belongs to nobody.
    dialed.value->closeNetwork();
    dialed.value->finish();
    return account::ErrSignInRequired;
  }
  if (!startReader(*this, connection, session)) {
    // Nobody would read it: the new connection ends before the page saw it.
    {
      std::lock_guard lock(mu);
      if (ws == connection) ws.reset();
    }
    connection->closeNetwork();
    connection->finish();
    return Error(kDialFailed);
  }
  return {};
}

Error App::Send(const std::string& session, const std::string& json) {
  if (json.size() > kMaxOutgoingMessage || !isValidJson(json)) return Error(kInvalidMessage);

  // Held across the write, so messages go out one at a time; the write is
  // bounded by its deadline.
  std::lock_guard lock(mu);
  if (!ws || session != this->session) return Error(kNotConnected);
  if (!ws->write(json)) {
    // The reader notices the closed connection, clears ws and tells the page.
    ws->closeNetwork();
    return Error(kLinkInterrupted);
  }
  return {};
}

Result<std::string> App::Server() {
  auto settings = config();
  if (settings.error) return {"", settings.error};
  auto url = boost::urls::parse_uri(settings.value.URL);
  boost::json::object summary;
  summary["host"] = url ? url->host_address() : std::string();
  summary["invitation"] = !settings.value.Invitation.empty();
  summary["provider"] = settings.value.Provider;
  return {boost::json::serialize(summary), {}};
}

Error App::OpenLink(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  const bool web = parsed && (parsed->scheme_id() == boost::urls::scheme::http ||
                              parsed->scheme_id() == boost::urls::scheme::https);
  if (!web || parsed->encoded_host().empty()) return Error(kLinkRefused);
  // A user part goes: in "http://bank.example.com:pass@127.0.0.1/" the part
  // before "@" reads as the place, while the browser goes to the host after it.
  boost::urls::url link(*parsed);
  link.remove_userinfo();
  host.openUrl(std::string(link.buffer()));
  return {};
}

void App::startup(Context hostContext) {
  std::uint64_t version;
  {
    std::lock_guard lock(mu);
    ctx = hostContext;
    version = authVersion;
  }
  auto origin = account::Website();
  if (origin.error) return;
  std::string stored = tokens.loadToken(origin.value);
  std::lock_guard lock(mu);
  if (authVersion == version) token = stored;  // a sign-in meanwhile is newer
}

void App::shutdown() {
  Context::CancelFn cancelLogin;
  {
    std::lock_guard lock(mu);
    cancelLogin = loginCancel;
    if (ws) {
      ws->closeNetwork();
      ws.reset();
    }
  }
  // Outside mu: the sign-in's own clean-up may need the lock.
  if (cancelLogin) cancelLogin();
}

}  // namespace zemlor

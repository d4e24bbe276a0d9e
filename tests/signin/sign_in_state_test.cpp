// The sign-in state of App: Login, Logout and HasSession with a test browser,
// a test website on loopback and, for the server link, a loopback WebSocket
// server.

#include <gtest/gtest.h>

#include <future>

#include "account/origin.h"
#include "app.h"
#include "signin/login.h"
#include "test_support.h"
#include "signin/token_store.h"
#include "website.h"
#include "ws_test_server.h"

namespace zemlor::test {
namespace {

using namespace std::chrono_literals;
using zemlor::testing::ScopedEnv;
using zemlor::testing::TempDir;
using zemlor::testing::WsTestServer;

const std::string kCancelled = "Вход отменён";
const std::string kEnded = "Вход завершён. Начните ещё раз";
const std::string kCode(43, 'c');

// The desktop shell as far as sign-in sees it: records the URLs it is asked
// to open, and the events emitted to the page.
class BrowserHost : public Host {
 public:
  void emit(const std::string&, const std::string&, const std::string& json) override {
    std::lock_guard lock(mu_);
    events_.push_back(json);
  }
  void openUrl(const std::string& url) override {
    std::lock_guard lock(mu_);
    urls_.push_back(url);
    changed_.notify_all();
  }
  // The n-th URL opened (from 0), waiting for it within a bound.
  std::string url(std::size_t n) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, 10s, [&] { return urls_.size() > n; })) return "";
    return urls_[n];
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> urls_;
  std::vector<std::string> events_;
};

// Stands in for the platform store (tested on its own) so that writes can be
// made to fail.
class TestStore : public TokenStore {
 public:
  std::string loadToken(const std::string& origin) override {
    std::lock_guard lock(mu_);
    return tokens_.count(origin) ? tokens_[origin] : "";
  }
  Error storeToken(const std::string& origin, const std::string& token) override {
    std::lock_guard lock(mu_);
    ++writes_;
    if (failWrites_) return Error("store failed");
    if (token.empty())
      tokens_.erase(origin);
    else
      tokens_[origin] = token;
    return {};
  }
  void failWrites() {
    std::lock_guard lock(mu_);
    failWrites_ = true;
  }
  int writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> tokens_;
  bool failWrites_ = false;
  int writes_ = 0;
};

class SignInState : public ::testing::Test {
 protected:
  SignInState() { loginTimeLimit = 20s; }
  ~SignInState() override {
    exchangeGate.open();
    loginTimeLimit = std::chrono::seconds(300);
  }

  // Starts with this token already stored.
  void signedInAs(const std::string& token) {
    store.storeToken(site.origin(), token);
    app.startup(Context::background());
  }

  std::future<Error> login() {
    return std::async(std::launch::async, [this] { return app.Login(); });
  }

  // Plays the browser for the n-th sign-in: a valid callback to its server.
  int callBack(std::size_t n) {
    auto members = fragmentMembers(host.url(n));
    const auto port = static_cast<unsigned short>(std::stoi(members["port"]));
    return browse(port, http::verb::get, "/callback?code=" + kCode + "&state=" + members["state"],
                  "127.0.0.1:" + members["port"])
        .status;
  }

  static Error result(std::future<Error>& pending) {
    if (pending.wait_for(20s) != std::future_status::ready) return Error("Login did not return");
    return pending.get();
  }

  // Signs out while the website holds the sign-in's last call (the exchange
  // or the redeem): the sign-in ends as cancelled, and the token the website
  // answers with afterwards is neither kept nor stored.
  void logoutWhileTheWebsiteHolds(std::future<Error>& pending) {
    ASSERT_TRUE(site.waitForRequests(1));
    EXPECT_FALSE(app.Logout());
    EXPECT_EQ(result(pending).text(), kCancelled);
    exchangeGate.open();
    EXPECT_FALSE(app.HasSession());
    EXPECT_EQ(store.loadToken(site.origin()), "");
  }

  std::vector<Request> calls(const std::string& operation) {
    std::vector<Request> found;
    for (auto& req : site.requests())
      if (req.target() == "/api/desktop/" + operation) found.push_back(req);
    return found;
  }

  std::uint64_t generation() {
    std::lock_guard lock(app.mu);
    return app.authVersion;
  }

  // Redeeming an invitation is answered like the browser's exchange.
  Reply respond(const Request& req) {
    if (req.target() == "/api/desktop/exchange" || req.target() == "/api/desktop/redeem") {
      if (holdExchange) exchangeGate.wait();
      return exchangeReply;
    }
    return logoutReply;
  }

  Gate exchangeGate;
  bool holdExchange = false;
  Reply exchangeReply{http::status::ok, R"({"token":"tok-new"})", {}};
  Reply logoutReply{http::status::ok, "", {}};
  TestWebsite site{[this](const Request& req) { return respond(req); }};
  ScopedEnv origin{"ZEMLOR_WEB_ORIGIN", site.origin()};
  BrowserHost host;
  TestStore store;
  App app{host, store};
};

TEST_F(SignInState, LoginSignsInAndStoresTheToken) {
  app.startup(Context::background());
  EXPECT_FALSE(app.HasSession());
  auto pending = login();
  EXPECT_EQ(callBack(0), 200);
  EXPECT_FALSE(result(pending));
  EXPECT_TRUE(app.HasSession());
  EXPECT_EQ(store.loadToken(site.origin()), "tok-new");
  EXPECT_EQ(generation(), 1u);
}

// Neither the time limit nor the callback server can get a thread: Login is
// rejected with its text and the process goes on.
TEST_F(SignInState, NoThreadForTheSignInRejectsLogin) {
  Error error;
  {
    zemlor::testing::NoNewThreads noThreads;
    error = app.Login();
  }
  EXPECT_EQ(error.text(), "Не удалось открыть локальный адрес для входа");
  EXPECT_FALSE(app.HasSession());
}

TEST_F(SignInState, SecondLoginCancelsTheFirst) {
  app.startup(Context::background());
  auto first = login();
  const std::string firstUrl = host.url(0);
  auto second = login();
  EXPECT_EQ(result(first).text(), kCancelled);
  const auto a = fragmentMembers(firstUrl), b = fragmentMembers(host.url(1));
  EXPECT_NE(a.at("port"), b.at("port"));
  EXPECT_NE(a.at("state"), b.at("state"));
  EXPECT_EQ(callBack(0), 0);  // the first attempt's server is closed
  EXPECT_EQ(callBack(1), 200);
  EXPECT_FALSE(result(second));
  EXPECT_TRUE(app.HasSession());
  EXPECT_EQ(calls("exchange").size(), 1u);
}

TEST_F(SignInState, LogoutDuringSignIn) {
  app.startup(Context::background());
  auto pending = login();
  host.url(0);
  EXPECT_FALSE(app.Logout());
  EXPECT_EQ(result(pending).text(), kCancelled);
  EXPECT_TRUE(site.requests().empty());  // no token held: the website is not told
  EXPECT_FALSE(app.HasSession());
}

TEST_F(SignInState, LogoutDuringTheExchange) {
  holdExchange = true;
  app.startup(Context::background());
  auto pending = login();
  EXPECT_EQ(callBack(0), 200);
  logoutWhileTheWebsiteHolds(pending);
}

TEST_F(SignInState, LogoutWhileSignedOut) {
  app.startup(Context::background());
  EXPECT_FALSE(app.Logout());
  EXPECT_EQ(generation(), 1u);
  EXPECT_EQ(store.writes(), 1);  // the stored value is deleted all the same
  EXPECT_TRUE(site.requests().empty());
}

TEST_F(SignInState, LogoutGivesTheTokenUp) {
  signedInAs("tok-old");
  EXPECT_TRUE(app.HasSession());
  EXPECT_FALSE(app.Logout());
  EXPECT_FALSE(app.HasSession());
  EXPECT_EQ(store.loadToken(site.origin()), "");
  const auto logouts = calls("logout");
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(std::string(logouts[0][http::field::authorization]), "Bearer tok-old");
}

TEST_F(SignInState, LogoutWhenTheWebsiteFails) {
  signedInAs("tok-old");
  logoutReply = Reply{http::status::unauthorized, "", {}};
  EXPECT_TRUE(app.Logout().is(account::ErrSignInRequired));
  EXPECT_FALSE(app.HasSession());
  EXPECT_EQ(store.loadToken(site.origin()), "");
}

TEST_F(SignInState, LogoutWithTheWebsiteUnreachable) {
  std::string closedOrigin;
  {
    TestWebsite gone([](const Request&) { return Reply{}; });
    closedOrigin = gone.origin();
  }
  ScopedEnv elsewhere("ZEMLOR_WEB_ORIGIN", closedOrigin);
  store.storeToken(closedOrigin, "tok-old");
  app.startup(Context::background());
  EXPECT_EQ(app.Logout().text(), "Нет связи с сайтом Zemlor");
  EXPECT_FALSE(app.HasSession());
}

TEST_F(SignInState, LogoutWhenTheStoreFails) {
  signedInAs("tok-old");
  store.failWrites();
  EXPECT_EQ(app.Logout().text(), "store failed");
  EXPECT_FALSE(app.HasSession());
  EXPECT_TRUE(calls("logout").empty());
}

TEST_F(SignInState, LoginWhenTheStoreFails) {
  signedInAs("tok-old");
  store.failWrites();
  auto pending = login();
  EXPECT_EQ(callBack(0), 200);
  EXPECT_EQ(result(pending).text(), "Не удалось сохранить вход для текущего пользователя");
  std::lock_guard lock(app.mu);
  EXPECT_EQ(app.token, "tok-old");
  EXPECT_FALSE(app.loginCancel);
}

TEST_F(SignInState, LoginWhileSignedIn) {
  signedInAs("tok-old");
  auto pending = login();
  EXPECT_EQ(callBack(0), 200);
  EXPECT_FALSE(result(pending));
  EXPECT_EQ(store.loadToken(site.origin()), "tok-new");
  EXPECT_TRUE(calls("logout").empty());  // the old token is not given up
}

TEST_F(SignInState, FailedExchangeKeepsTheOldToken) {
  signedInAs("tok-old");
  exchangeReply = Reply{http::status::unauthorized, "", {}};
  auto pending = login();
  EXPECT_EQ(callBack(0), 200);
  EXPECT_TRUE(result(pending).is(account::ErrSignInRequired));
  std::lock_guard lock(app.mu);
  EXPECT_EQ(app.token, "tok-old");
}

TEST_F(SignInState, TimeLimitEndsTheSignInAndTheNextOneWorks) {
  app.startup(Context::background());
  loginTimeLimit = 300ms;
  auto expired = login();
  EXPECT_EQ(result(expired).text(), kEnded);
  loginTimeLimit = 20s;
  auto next = login();
  EXPECT_EQ(callBack(1), 200);
  EXPECT_FALSE(result(next));
  EXPECT_TRUE(app.HasSession());
}

TEST_F(SignInState, ShutdownEndsTheSignIn) {
  app.startup(Context::background());
  auto pending = login();
  host.url(0);
  app.shutdown();
  EXPECT_EQ(result(pending).text(), kEnded);
  EXPECT_FALSE(app.HasSession());
}

TEST_F(SignInState, InvalidWebsiteOriginChangesNothing) {
  app.startup(Context::background());
  ScopedEnv invalid("ZEMLOR_WEB_ORIGIN", "ftp://zemlor.example");
  EXPECT_EQ(app.Login().text(), "Некорректный адрес сайта Zemlor");
  EXPECT_EQ(app.Logout().text(), "Некорректный адрес сайта Zemlor");
  EXPECT_EQ(generation(), 0u);
}

// The server link as sign-in state sees it.
class SignInAndLink : public SignInState {
 protected:
  void useServer(const WsTestServer& server) {
    std::ofstream(config) << R"({"url":")" + server.url() + R"(","token":"key"})";
  }
  TempDir dir;
  std::filesystem::path config = dir.path() / "zemlor-client.json";
  ScopedEnv configEnv{"ZEMLOR_CONFIG", config.string()};
};

TEST_F(SignInAndLink, LogoutClosesTheLinkWithoutOffline) {
  zemlor::testing::ServerOptions options;
  options.script = [](zemlor::testing::Peer& peer) -> boost::asio::awaitable<void> {
    co_await peer.receive();  // until the client goes
  };
  WsTestServer server(options);
  useServer(server);
  signedInAs("tok-old");
  ASSERT_FALSE(app.Connect("session-1", "Анна"));
  EXPECT_FALSE(app.Logout());
  {
    std::lock_guard lock(app.mu);
    EXPECT_FALSE(app.ws);
  }
  EXPECT_TRUE(server.waitForEnded(1));
  EXPECT_FALSE(server.upgrades().empty());
  // No close frame from the host, and no "offline" for the page.
  EXPECT_TRUE(host.events().empty());
}

TEST_F(SignInAndLink, ConnectOvertakenByLogout) {
  zemlor::testing::ServerOptions options;
  options.beforeUpgrade = [this] { app.Logout(); };
  options.script = [](zemlor::testing::Peer& peer) -> boost::asio::awaitable<void> { co_await peer.receive(); };
  WsTestServer server(options);
  useServer(server);
  signedInAs("tok-old");
  EXPECT_TRUE(app.Connect("session-1", "Анна").is(account::ErrSignInRequired));
  std::lock_guard lock(app.mu);
  EXPECT_FALSE(app.ws);
  EXPECT_TRUE(app.token.empty());
}

TEST_F(SignInAndLink, RefusedAtConnectForgetsTheStoredToken) {
  zemlor::testing::ServerOptions options;
  options.refuseWith = 401;
  WsTestServer server(options);
  useServer(server);
  signedInAs("tok-old");
  EXPECT_TRUE(app.Connect("session-1", "Анна").is(account::ErrSignInRequired));
  EXPECT_FALSE(app.HasSession());
  EXPECT_EQ(store.loadToken(site.origin()), "");
}

// A friend's file: the chat server's own website, and an invitation.
class InvitedFriend : public SignInAndLink {
 protected:
  InvitedFriend() {
    const std::string port = site.origin().substr(site.origin().rfind(':') + 1);
    std::ofstream(config) << R"({"url":"ws://127.0.0.1:)" + port + R"(/ws","invitation":"inv-1"})";
  }
  ScopedEnv fileDecides{"ZEMLOR_WEB_ORIGIN", std::nullopt};
};

TEST_F(InvitedFriend, LoginRedeemsTheInvitationWithoutABrowser) {
  app.startup(Context::background());
  EXPECT_FALSE(app.Login());
  EXPECT_TRUE(app.HasSession());
  EXPECT_EQ(store.loadToken(site.origin()), "tok-new");
  const auto redeems = calls("redeem");
  ASSERT_EQ(redeems.size(), 1u);
  EXPECT_EQ(redeems[0].body(), R"({"invitation":"inv-1"})");
  EXPECT_TRUE(calls("exchange").empty());
  std::lock_guard lock(app.mu);
  EXPECT_FALSE(app.loginCancel);
}

TEST_F(InvitedFriend, SpentInvitationKeepsTheOldToken) {
  signedInAs("tok-old");
  exchangeReply = Reply{http::status::unauthorized, "", {}};
  EXPECT_EQ(app.Login().text(),
            "Приглашение недействительно: оно уже использовано, просрочено или отозвано. Попросите у хозяина "
            "сервера новый файл приглашения.");
  std::lock_guard lock(app.mu);
  EXPECT_EQ(app.token, "tok-old");
}

TEST_F(InvitedFriend, LogoutDuringTheRedeem) {
  holdExchange = true;
  app.startup(Context::background());
  auto pending = login();
  logoutWhileTheWebsiteHolds(pending);
}

// A file whose website is one server and whose chat URL is another: the token
// kept for the website must not reach the other server, nor any website call.
TEST_F(SignInAndLink, WebsiteAndChatServerApartSendNoToken) {
  const std::string split =
      "В файле подключения сайт и сервер чата на разных адресах. Попросите у хозяина сервера новый файл приглашения.";
  zemlor::testing::ServerOptions options;
  options.script = [](zemlor::testing::Peer& peer) -> boost::asio::awaitable<void> { co_await peer.receive(); };
  WsTestServer other(options);
  std::ofstream(config) << R"({"url":")" + other.url() + R"(","website":")" + site.origin() + R"("})";
  ScopedEnv fileDecides("ZEMLOR_WEB_ORIGIN", std::nullopt);
  store.storeToken(site.origin(), "tok-site");
  app.startup(Context::background());
  {
    // Held already, as after a sign-in with an earlier file.
    std::lock_guard lock(app.mu);
    app.token = "tok-site";
  }

  EXPECT_EQ(app.Connect("session-1", "Анна").text(), split);
  EXPECT_EQ(app.Login().text(), split);
  EXPECT_EQ(app.Logout().text(), split);
  for (const auto& upgrade : other.upgrades()) EXPECT_EQ(upgrade.headers.count("x-zemlor-session"), 0u);
  EXPECT_TRUE(other.upgrades().empty());
  EXPECT_TRUE(site.requests().empty());
  EXPECT_EQ(store.loadToken(site.origin()), "tok-site");
}

}  // namespace
}  // namespace zemlor::test

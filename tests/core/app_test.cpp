#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include <boost/json.hpp>

#include "account/origin.h"
#include "test_support.h"
#include "ws_test_server.h"

namespace zemlor {
namespace {

using namespace std::chrono_literals;
using testing::Peer;
using testing::ScopedEnv;
using testing::ServerOptions;
using testing::WsTestServer;
namespace asio = boost::asio;

const char* const kOffline = R"({"type":"offline"})";
const char* const kOrigin = "https://zemlor.example";
const char* const kDialFailed = "Не удалось подключиться к серверу. Проверьте сеть и файл подключения";

// What a server script saw, read by the test with bounded waits.
class Mailbox {
 public:
  void put(std::string item) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(item));
    changed_.notify_all();
  }
  std::vector<std::string> waitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, 5s, [&] { return items_.size() >= n; });
    return items_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> items_;
};

std::string closeCodeOf(const Peer& peer) {
  return peer.closeCode() ? std::to_string(*peer.closeCode()) : "no close frame";
}

// An App signed in with "token", short deadlines, and a connection file
// that names the server under test.
class Link : public ::testing::Test {
 protected:
  Link() {
    app_.deadlines.handshake = 2s;
    app_.deadlines.read = 2s;
    app_.deadlines.control = 500ms;
    app_.deadlines.write = 2s;
    app_.token = "token";
    tokens_.storeToken(kOrigin, "token");
  }

  void useServer(const WsTestServer& server) { useFile(R"({"url":")" + server.url() + R"("})"); }

  // Connects to the server while the page takes nothing, and waits until the
  // connection's reader is blocked on the page. Call under ASSERT_NO_FATAL_FAILURE.
  void connectWithThePageHeld(const WsTestServer& server) {
    useServer(server);
    host_.hold();
    ASSERT_FALSE(app_.Connect("s1", "a"));
    ASSERT_TRUE(host_.waitForWaiting(1));
  }
  void useFile(const std::string& contents) { dir_.write("zemlor-client.json", contents); }

  // Checking and handing over megabytes takes a while under sanitizers on a
  // busy machine; tests that move that much wait this long, which only stops
  // a relay that hangs. The others keep the short default, below the
  // server's own waits that they tell apart from the client's deadlines.
  static constexpr std::chrono::milliseconds kBulkLimit = 120s;

  std::vector<testing::Event> waitForEvents(std::size_t n, std::chrono::milliseconds limit = 5s) {
    host_.waitForEvents(n, limit);
    return host_.events();
  }
  bool readersEnded() { return readersDownTo(0); }
  bool readersDownTo(int n) { return app_.readers.waitUntilRunning(n, 5s); }

  testing::RecordingHost host_;
  testing::MemoryTokenStore tokens_;
  testing::TempDir dir_;
  ScopedEnv file_{"ZEMLOR_CONFIG", (dir_.path() / "zemlor-client.json").string()};
  ScopedEnv origin_{"ZEMLOR_WEB_ORIGIN", kOrigin};
  App app_{host_, tokens_};
};

TEST_F(Link, RelaysMessagesUnchangedThenEndsOnNonJson) {
  ServerOptions options;
  options.script = [](Peer& peer) -> asio::awaitable<void> {
    co_await peer.send(R"({"type":"state","rooms":[]})");
    co_await peer.send(" {\"type\":\"binary\",\"a\":1,\"a\":2} \n", true);
    co_await peer.send("not json");
    co_await peer.wait(5s);
  };
  WsTestServer server(options);
  useServer(server);
  ASSERT_FALSE(app_.Connect("s1", "Гость 1A2B"));

  auto events = waitForEvents(3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].channel, "zemlor");
  EXPECT_EQ(events[0].session, "s1");
  EXPECT_EQ(events[0].json, R"({"type":"state","rooms":[]})");
  EXPECT_EQ(events[1].json, " {\"type\":\"binary\",\"a\":1,\"a\":2} \n");
  EXPECT_EQ(events[2].session, "s1");
  EXPECT_EQ(events[2].json, kOffline);
  EXPECT_TRUE(readersEnded());
  EXPECT_EQ(host_.events().size(), 3u);
  EXPECT_EQ(app_.Send("s1", "{}").text(), "Нет соединения с сервером");
}

TEST_F(Link, MessageOverTheReadLimitIsRefusedWith1009) {
  Mailbox closeCodes;
  ServerOptions options;
  options.script = [&](Peer& peer) -> asio::awaitable<void> {
    co_await peer.send("\"" + std::string(2097152 - 2, 'x') + "\"");  // exactly the limit
    co_await peer.send("\"" + std::string(2097152 - 1, 'x') + "\"");
    co_await peer.receive();
    closeCodes.put(closeCodeOf(peer));
  };
  WsTestServer server(options);
  useServer(server);
  ASSERT_FALSE(app_.Connect("s1", "a"));

  auto events = waitForEvents(2, kBulkLimit);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].json.size(), 2097152u);
  EXPECT_EQ(events[1].json, kOffline);
  EXPECT_EQ(closeCodes.waitFor(1), std::vector<std::string>{"1009"});
}

TEST_F(Link, ServerIgnoringThe1009CloseDoesNotHoldTheConnection) {
  app_.deadlines.read = 30s;  // far beyond the bounded wait below
  ServerOptions options;
  options.script = [](Peer& peer) -> asio::awaitable<void> {
    co_await peer.send("\"" + std::string(2097152, 'x') + "\"");
    co_await peer.wait(7s);  // never answers the close frame
  };
  WsTestServer server(options);
  useServer(server);
  ASSERT_FALSE(app_.Connect("s1", "a"));

  auto events = waitForEvents(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].json, kOffline);
}

TEST_F(Link, ServerCloseIsEchoedWithItsCode) {
  Mailbox closeCodes;
  ServerOptions options;
  options.script = [&](Peer& peer) -> asio::awaitable<void> {
    co_await peer.close(1000);
    closeCodes.put(closeCodeOf(peer));
  };
  WsTestServer server(options);
  useServer(server);
  ASSERT_FALSE(app_.Connect("s1", "a"));

  EXPECT_EQ(closeCodes.waitFor(1), std::vector<std::string>{"1000"});
  auto events = waitForEvents(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].json, kOffline);
}

TEST_F(Link, SilencePastTheReadDeadlineEndsTheConnection) {
  app_.deadlines.read = 300ms;
  ServerOptions options;
  options.script = [](Peer& peer) -> asio::awaitable<void> { co_await peer.wait(6s); };
  WsTestServer server(options);
  useServer(server);
  ASSERT_FALSE(app_.Connect("s1", "a"));

  auto events = waitForEvents(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].json, kOffline);
}

TEST_F(Link, PingsKeepASilentConnectionOpen) {
  app_.deadlines.read = 1s;
  ServerOptions options;
  options.script = [](Peer& peer) -> asio::awaitable<void> {
    for (int i = 0; i < 20; ++i) {  // 2 s of pings, twice the read deadline
      co_await peer.ping();
      co_await peer.wait(100ms);
    }
    co_await peer.send(R"({"type":"still here"})");
    co_await peer.wait(6s);
  };
  WsTestServer server(options);
  useServer(server);
  ASSERT_FALSE(app_.Connect("s1", "a"));

  auto events = waitForEvents(1);
  ASSERT_GE(events.size(), 1u);
  EXPECT_EQ(events[0].json, R"({"type":"still here"})");
}

// A server that sends nothing of its own, as one with nobody typing, and
// only answers pings: the client's own pings keep the link alive.
TEST_F(Link, OwnPingsKeepALinkToAServerThatOnlyAnswersThem) {
  app_.deadlines.read = 1s;
  app_.deadlines.ping = 250ms;
  ServerOptions options;
  options.script = [](Peer& peer) -> asio::awaitable<void> {
    auto said = co_await peer.receive();  // answers the client's pings while it waits
    if (said) co_await peer.send(*said);
    co_await peer.wait(6s);
  };
  WsTestServer server(options);
  useServer(server);
  ASSERT_FALSE(app_.Connect("s1", "a"));
  std::this_thread::sleep_for(3s);  // three read deadlines of silence from the server's side

  EXPECT_EQ(app_.Send("s1", R"({"type":"still here"})").text(), "");
  auto events = waitForEvents(1);
  ASSERT_GE(events.size(), 1u);
  EXPECT_EQ(events[0].json, R"({"type":"still here"})");
}

TEST_F(Link, ASecondConnectReplacesTheFirstSilently) {
  Mailbox firstEnd;
  std::atomic<int> connections = 0;
  ServerOptions options;
  options.script = [&](Peer& peer) -> asio::awaitable<void> {
    int number = ++connections;
    co_await peer.send(R"({"connection":)" + std::to_string(number) + "}");
    co_await peer.receive();
    if (number == 1) firstEnd.put(closeCodeOf(peer));
  };
  WsTestServer server(options);
  useServer(server);
  ASSERT_FALSE(app_.Connect("s1", "a"));
  ASSERT_TRUE(host_.waitForEvents(1));
  ASSERT_FALSE(app_.Connect("s2", "a"));

  EXPECT_EQ(firstEnd.waitFor(1), std::vector<std::string>{"no close frame"});
  auto events = waitForEvents(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].session, "s1");
  EXPECT_EQ(events[1].session, "s2");
  EXPECT_EQ(events[1].json, R"({"connection":2})");
  EXPECT_EQ(app_.Send("s1", "{}").text(), "Нет соединения с сервером");
}

TEST_F(Link, SendChecksSizeJsonAndSession) {
  Mailbox received;
  ServerOptions options;
  options.script = [&](Peer& peer) -> asio::awaitable<void> {
    while (auto message = co_await peer.receive()) received.put(*message);
  };
  WsTestServer server(options);
  useServer(server);
  ASSERT_FALSE(app_.Connect("s1", "a"));

  std::string atLimit = "\"" + std::string(65536 - 2, 'x') + "\"";
  std::string cyrillic = "\"";
  for (int i = 0; i < 40000; ++i) cyrillic += "ж";
  cyrillic += "\"";
  EXPECT_EQ(app_.Send("s1", atLimit).text(), "");
  EXPECT_EQ(app_.Send("s1", atLimit + " ").text(), "Некорректное сообщение");
  EXPECT_EQ(app_.Send("s1", cyrillic).text(), "Некорректное сообщение");
  EXPECT_EQ(app_.Send("s1", "{\"type\":").text(), "Некорректное сообщение");
  EXPECT_EQ(app_.Send("other", "{}").text(), "Нет соединения с сервером");
  EXPECT_EQ(app_.Send("s1", " \n{\"type\":\"message\"}\t").text(), "");

  auto messages = received.waitFor(2);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], atLimit);
  EXPECT_EQ(messages[1], " \n{\"type\":\"message\"}\t");
}

TEST_F(Link, FailedWriteInterruptsTheConnection) {
  app_.deadlines.write = 200ms;
  ServerOptions options;
  options.script = [](Peer& peer) -> asio::awaitable<void> {
    peer.stopReading();
    co_await peer.wait(7s);
  };
  WsTestServer server(options);
  useServer(server);
  ASSERT_FALSE(app_.Connect("s1", "a"));

  // Fill the socket buffers until a write cannot finish within its deadline.
  std::string chunk = "\"" + std::string(60000, 'x') + "\"";
  Error error;
  for (int i = 0; i < 2000 && !error; ++i) error = app_.Send("s1", chunk);
  EXPECT_EQ(error.text(), "Соединение прервано");
  auto events = waitForEvents(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].json, kOffline);
  EXPECT_EQ(app_.Send("s1", "{}").text(), "Нет соединения с сервером");
}

TEST_F(Link, ShutdownClosesWithoutCloseFrameOrEvent) {
  Mailbox ends;
  ServerOptions options;
  options.script = [&](Peer& peer) -> asio::awaitable<void> {
    co_await peer.receive();
    ends.put(closeCodeOf(peer));
  };
  WsTestServer server(options);
  useServer(server);
  ASSERT_FALSE(app_.Connect("s1", "a"));
  app_.shutdown();

  EXPECT_EQ(ends.waitFor(1), std::vector<std::string>{"no close frame"});
  EXPECT_TRUE(readersEnded());
  EXPECT_TRUE(host_.events().empty());
}

// The App record goes away while its link is open, as at the end of the
// process: its destructor returns only once the connection's I/O thread has
// ended, so nothing of the link runs on into what comes after.
TEST_F(Link, DestroyingTheAppWithAnOpenLinkEndsTheLinksThread) {
  ServerOptions options;
  options.script = [](Peer& peer) -> asio::awaitable<void> { co_await peer.receive(); };
  WsTestServer server(options);
  useServer(server);
  const int before = linkThreadsRunning();
  {
    App app(host_, tokens_);
    app.deadlines = app_.deadlines;
    app.token = "token";
    ASSERT_FALSE(app.Connect("s1", "a"));
    ASSERT_EQ(linkThreadsRunning(), before + 1);
  }
  EXPECT_EQ(linkThreadsRunning(), before);
  EXPECT_TRUE(server.waitForEnded(1));
  EXPECT_TRUE(host_.events().empty());
}

// A page that is behind holds the reader, and through it the server: the
// server runs ahead of the page only by what the sockets buffer, and once
// the page catches up every message arrives, in order.
TEST_F(Link, APageThatIsBehindHoldsTheServerBack) {
  constexpr int kMessages = 24;  // 48 MiB, far beyond what loopback sockets buffer
  std::atomic<int> sent = 0;
  ServerOptions options;
  options.script = [&](Peer& peer) -> asio::awaitable<void> {
    for (int n = 0; n < kMessages; ++n) {
      std::string head = R"({"n":)" + std::to_string(n) + R"(,"pad":")";
      co_await peer.send(head + std::string(2097152 - head.size() - 2, 'x') + "\"}");
      ++sent;
    }
    co_await peer.wait(5s);
  };
  WsTestServer server(options);
  ASSERT_NO_FATAL_FAILURE(connectWithThePageHeld(server));
  std::this_thread::sleep_for(500ms);  // time for the server to push all it can
  EXPECT_LT(sent.load(), kMessages / 2);

  host_.release();
  auto events = waitForEvents(kMessages, kBulkLimit);
  ASSERT_GE(events.size(), std::size_t(kMessages));
  for (int n = 0; n < kMessages; ++n) {
    EXPECT_EQ(events[n].json.size(), 2097152u);
    EXPECT_EQ(events[n].json.rfind(R"({"n":)" + std::to_string(n) + ",", 0), 0u) << "event " << n;
  }
}

// How the wait of a reader whose page is behind ends: a connection that is
// no longer the page's stops waiting at once and stays silent; one closed by
// a failed write is still current, so its message goes, then "offline".
struct EndWhileWaiting {
  std::string name;
  std::function<void(App&)> end;
  int readersLeft;                           // while the page is still behind
  std::vector<std::string> sessionOneLater;  // s1's events once the page catches up
};

class ReaderWaitingForThePage : public Link, public ::testing::WithParamInterface<EndWhileWaiting> {};

TEST_P(ReaderWaitingForThePage, Ends) {
  ServerOptions options;
  options.script = [](Peer& peer) -> asio::awaitable<void> {
    co_await peer.send(R"({"n":0})");
    co_await peer.wait(5s);
  };
  WsTestServer server(options);
  ASSERT_NO_FATAL_FAILURE(connectWithThePageHeld(server));

  GetParam().end(app_);
  EXPECT_TRUE(readersDownTo(GetParam().readersLeft));

  host_.release();
  host_.waitForEvents(GetParam().sessionOneLater.size() + 1, 1s);
  std::vector<std::string> sessionOne;
  for (const auto& event : host_.events())
    if (event.session == "s1") sessionOne.push_back(event.json);
  EXPECT_EQ(sessionOne, GetParam().sessionOneLater);
}

INSTANTIATE_TEST_SUITE_P(
    Link, ReaderWaitingForThePage,
    ::testing::Values(
        EndWhileWaiting{"Connect", [](App& app) { ASSERT_FALSE(app.Connect("s2", "a")); }, 1, {}},
        EndWhileWaiting{"shutdown", [](App& app) { app.shutdown(); }, 0, {}},
        EndWhileWaiting{"FailedSend",
                        [](App& app) {
                          std::lock_guard lock(app.mu);  // as Send does when its write fails
                          app.ws->closeNetwork();
                        },
                        1, {R"({"n":0})", kOffline}}),
    [](const auto& info) { return info.param.name; });

// While the page is behind, the connection stops reading once it has read
// ahead its share; that pause is the page's, not the server's, and must not
// count as silence against the read deadline.
TEST_F(Link, APageBehindForLongerThanTheReadDeadlineKeepsTheConnection) {
  app_.deadlines.read = 300ms;
  const std::string big = "\"" + std::string(1500000, 'x') + "\"";  // more than is read ahead
  ServerOptions options;
  options.script = [&](Peer& peer) -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) co_await peer.send(big);
    for (int i = 0; i < 20; ++i) {  // then pings only, as a live server sends
      co_await peer.ping();
      co_await peer.wait(100ms);
    }
    co_await peer.send(R"({"type":"last"})");
    co_await peer.wait(5s);
  };
  WsTestServer server(options);
  ASSERT_NO_FATAL_FAILURE(connectWithThePageHeld(server));
  std::this_thread::sleep_for(1s);  // the page is behind for over three read deadlines
  host_.release();

  auto events = waitForEvents(4);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].json, big);
  EXPECT_EQ(events[2].json, big);
  EXPECT_EQ(events[3].json, R"({"type":"last"})");
}

// Refused, or withdrawn by the server's owner: either way the token is dead.
TEST_F(Link, RefusedSignInTokenIsForgotten) {
  struct Case {
    std::map<std::string, std::string> headers;
    const Error& expected;
  } cases[] = {
      {{}, account::ErrSignInRequired},
      {{{"X-Zemlor-Refusal", "withdrawn"}}, ErrAccessWithdrawn},
  };
  for (const Case& c : cases) {
    ServerOptions options;
    options.refuseWith = 401;
    options.refusalHeaders = c.headers;
    WsTestServer server(options);
    useServer(server);
    app_.token = "token";
    tokens_.storeToken(kOrigin, "token");

    Error error = app_.Connect("s1", "a");
    EXPECT_TRUE(error.is(c.expected)) << error.text();
    EXPECT_EQ(app_.token, "");
    EXPECT_EQ(tokens_.loadToken(kOrigin), "");
  }
}

TEST_F(Link, SignInChangeDuringTheDialDropsTheConnection) {
  ServerOptions options;
  options.beforeUpgrade = [this] {
    std::lock_guard lock(app_.mu);
    ++app_.authVersion;
    app_.token = "newer";
  };
  options.script = [](Peer& peer) -> asio::awaitable<void> { co_await peer.receive(); };
  WsTestServer server(options);
  useServer(server);

  Error error = app_.Connect("s1", "a");
  EXPECT_TRUE(error.is(account::ErrSignInRequired));
  EXPECT_EQ(app_.ws, nullptr);
  EXPECT_EQ(app_.token, "newer");
  EXPECT_TRUE(server.waitForEnded(1));
  EXPECT_TRUE(host_.events().empty());
}

TEST_F(Link, ConnectFailuresInOrder) {
  WsTestServer server(ServerOptions{});
  useFile("{\"url\": 5}");
  app_.token.clear();
  EXPECT_EQ(app_.Connect("s1", "a").text(), "Повреждён файл подключения");  // the file before the token
  useServer(server);
  EXPECT_TRUE(app_.Connect("s1", "a").is(account::ErrSignInRequired));
  EXPECT_TRUE(server.upgrades().empty());
  app_.token = "token";
  useFile("{}");
  EXPECT_EQ(app_.Connect("s1", "a").text(), "Некорректный адрес сервера");
  useFile(R"({"url":"ws://localhost:1/ws"})");
  EXPECT_EQ(app_.Connect("s1", "a").text(), "Для удалённого сервера требуется WSS");
}

// Out of threads before the dial (no I/O thread for the connection) or
// during it (no reader once the handshake is done): Connect is rejected with
// the dial's text, nothing stays open and the process goes on.
TEST_F(Link, NoThreadForTheConnectionRejectsConnect) {
  for (bool duringTheDial : {false, true}) {
    std::mutex mu;
    std::optional<testing::NoNewThreads> noThreads;
    auto stopThreads = [&] {
      std::lock_guard lock(mu);
      noThreads.emplace();
    };
    ServerOptions options;
    if (duringTheDial) options.beforeUpgrade = stopThreads;
    options.script = [](Peer& peer) -> asio::awaitable<void> { co_await peer.receive(); };
    WsTestServer server(options);
    useServer(server);
    if (!duringTheDial) stopThreads();

    EXPECT_EQ(app_.Connect("s1", "a").text(), kDialFailed) << duringTheDial;
    {
      std::lock_guard lock(mu);
      noThreads.reset();
    }
    EXPECT_EQ(app_.ws, nullptr);
    if (duringTheDial) EXPECT_TRUE(server.waitForEnded(1));
    EXPECT_TRUE(host_.events().empty());
  }
}

// The resolver's answer is used when it comes in time; a resolver that
// hangs is cut off by the handshake limit.
TEST_F(Link, NameResolutionCountsTowardTheHandshakeLimit) {
  testing::TestCa ca("Zemlor test CA");
  ServerOptions options;
  options.tls = ca.issue({"DNS:chat.example"});
  WsTestServer server(options);
  const std::string url = "wss://chat.example:" + std::to_string(server.port()) + "/ws";
  boost::json::object file{{"url", url}, {"certificate", ca.certificatePem()}};
  useFile(boost::json::serialize(file));
  app_.deadlines.handshake = 500ms;

  for (bool hangs : {false, true}) {
    // A hanging resolver answers only once released, well after the limit.
    std::promise<void> release;
    auto released = release.get_future().share();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    app_.deadlines.resolve = [hangs, released, answered](const std::string& host, const std::string&) {
      if (hangs) released.wait_for(10s);
      answered->store(true);
      return host == "chat.example" ? std::vector<std::string>{"127.0.0.1"} : std::vector<std::string>{};
    };
    const Error error = app_.Connect("s1", "a");
    EXPECT_EQ(error.text(), hangs ? kDialFailed : "") << hangs;
    // Cut off by the limit while the resolver still hangs, not after it gave up.
    EXPECT_EQ(answered->load(), !hangs);
    release.set_value();
  }
}

// However often the page retries while the system's lookup hangs, one
// lookup runs at a time: the retries wait their turn instead of piling up a
// thread each, and each Connect still gives up at its own handshake limit.
TEST_F(Link, RetriesWhileALookupHangsDoNotPileUpLookups) {
  useFile(R"({"url":"wss://chat.example:9/ws"})");
  app_.deadlines.handshake = 300ms;
  std::promise<void> release;
  auto released = release.get_future().share();
  auto lookups = std::make_shared<std::atomic<int>>(0);
  app_.deadlines.resolve = [released, lookups](const std::string&, const std::string&) {
    ++*lookups;
    released.wait_for(10s);
    return std::vector<std::string>{};
  };
  for (int attempt = 0; attempt < 3; ++attempt) EXPECT_EQ(app_.Connect("s1", "a").text(), kDialFailed) << attempt;
  EXPECT_LE(lookups->load(), 1);
  release.set_value();
}

TEST_F(Link, ServerNamesTheChatHostTheInvitationAndTheProvider) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"url":"wss://Chat.Example.org:8443/ws","invitation":"i-1"})",
       R"({"host":"Chat.Example.org","invitation":true,"provider":""})"},
      {R"({"url":"wss://[::1]:8443/ws","invitation":null,"provider":"Google"})",
       R"({"host":"::1","invitation":false,"provider":"Google"})"},
      {"{}", R"({"host":"","invitation":false,"provider":""})"},
      {R"({"invitation":5})", "Повреждён файл подключения"},
      {R"({"provider":["Google"]})", "Повреждён файл подключения"},
  };
  for (const auto& [file, expected] : cases) {
    useFile(file);
    auto server = app_.Server();
    EXPECT_EQ(server.error ? server.error.text() : server.value, expected) << file;
  }
}

TEST_F(Link, StartupLoadsTheStoredToken) {
  app_.token.clear();
  app_.startup(Context::background());
  EXPECT_EQ(app_.token, "token");
  {
    ScopedEnv broken("ZEMLOR_WEB_ORIGIN", "http://localhost");
    app_.token.clear();
    app_.startup(Context::background());
    EXPECT_EQ(app_.token, "");
  }
}

// A link from a message reaches the browser only as a web address, without a user part.
TEST_F(Link, OnlyWebAddressesAreOpened) {
  struct Case {
    const char* url;
    bool opened;
    const char* opensAs = nullptr;  // when not as given
  } cases[] = {
      {"https://example.org/a?b=1#c", true},
      {"http://example.org", true},
      {"HTTPS://EXAMPLE.ORG/", true},
      // The part before "@" would pass for the place the link goes to.
      {"http://bank.example.com:pass@127.0.0.1:9/login", true, "http://127.0.0.1:9/login"},
      {"https://user@example.org/x", true, "https://example.org/x"},
      {"https://:@example.org/", true, "https://example.org/"},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"zemlor://app/index.html", false},
      {"mailto:a@example.org", false},
      {"https:///no-host", false},
      {"https://", false},
      {"/relative/path", false},
      {"not a url at all", false},
      {"", false},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    Error error = app_.OpenLink(c.url);
    EXPECT_EQ(error.text(), c.opened ? "" : kLinkRefused) << c.url;
    if (c.opened) expected.push_back(c.opensAs ? c.opensAs : c.url);
  }
  EXPECT_EQ(host_.opened(), expected);
}

}  // namespace
}  // namespace zemlor

// The whole browser sign-in: a test browser reads the URL handed to the
// opener and calls the callback server; the exchange goes to a test website.

#include "common/base64.h"
#include "common/secrets.h"
#include "signin/login.h"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/json.hpp>
#include <future>
#include <regex>
#include <thread>

#include "website.h"

namespace zemlor::test {
namespace {

using namespace std::chrono_literals;

const std::string kSignedIn = "Вход выполнен Вернитесь в Zemlor, чтобы продолжить. Эту вкладку можно закрыть.";
const std::string kInvalid = "Invalid login request\n";
// 43 characters is the length the callback server accepts; the refusal test tries 42 and 44.
const std::string kCode(43, 'c');

// The token is pasted into the JSON unescaped, so it must hold no quotes or backslashes.
Reply tokenReply(const std::string& token = "the-token") {
  return Reply{http::status::ok, R"({"token":")" + token + R"("})", {}};
}

// What a person sees of a hand-back page: its title, and its body's text
// with the markup taken out, the spaces between elements made single.
struct Seen {
  std::string title;
  std::string text;
  std::string style;  // the one inline style block
};

Seen seenOf(const std::string& html) {
  Seen seen;
  std::smatch match;
  if (std::regex_search(html, match, std::regex("<title>([^<]*)</title>"))) seen.title = match[1];
  if (std::regex_search(html, match, std::regex("<style>([^<]*)</style>"))) seen.style = match[1];
  // Matches only a body tag without attributes; when there is none, the text stays empty while
  // title and style are kept.
  const std::size_t body = html.find("<body>");
  if (body == std::string::npos) return seen;
  // Each tag becomes a space, not nothing, so words of neighbouring elements do not run together:
  // "<h1>A</h1><p>B</p>" ends up as " A B " once runs of spaces are made single.
  std::string text = std::regex_replace(html.substr(body), std::regex("<[^>]*>"), " ");
  text = std::regex_replace(text, std::regex(" +"), " ");
  // Trims both ends: in " A B " the first other character is at 1 and the last at 3, so 3 - 1 + 1
  // = 3 characters are kept.
  seen.text = text.substr(text.find_first_not_of(' '), text.find_last_not_of(' ') - text.find_first_not_of(' ') + 1);
  return seen;
}

// One running browserLogin and what its opener was given.
struct Attempt {
  // Comes from std::async, so destroying an Attempt whose result was not taken waits until
  // browserLogin returns.
  std::future<Result<std::string>> result;
  std::string url;
  unsigned short port = 0;
  std::string state;
  std::string challenge;

  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  std::string callback(const std::string& code, const std::string& state) const {
    return "/callback?code=" + code + "&state=" + state;
  }
  // Sends a callback with this attempt's own state and Host, so only the code varies. The tests
  // read status 0 as no answer at all, as when the port is closed.
  BrowserAnswer call(const std::string& code) const {
    return browse(port, http::verb::get, callback(code, state), host());
  }
  // Call it once for each attempt, since get() leaves the future empty. The wait is bounded so
  // that a browserLogin that hangs is reported as an error.
  Result<std::string> finish() {
    if (result.wait_for(20s) != std::future_status::ready) return {"", Error("browserLogin did not return")};
    return result.get();
  }
};

// Runs browserLogin on another thread and returns once its opener has been handed the URL. By then
// the port, state and challenge are known and the callback can be called.
Attempt start(const Context& ctx, const std::string& origin) {
  // Shared because std::function needs a copyable callable and a promise can only be moved; it
  // also keeps the promise alive if the opener is called after this function has given up waiting.
  auto opened = std::make_shared<std::promise<std::string>>();
  Attempt attempt;
  attempt.result = std::async(std::launch::async, [ctx, origin, opened] {
    return browserLogin(ctx, {origin}, [opened](const std::string& url) { opened->set_value(url); });
  });
  auto url = opened->get_future();
  // On a timeout the attempt goes back with port 0 and empty strings, and the test is already
  // marked as failed.
  if (url.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the opener was not called";
    return attempt;
  }
  attempt.url = url.get();
  auto members = fragmentMembers(attempt.url);
  attempt.port = static_cast<unsigned short>(std::stoi(members["port"]));
  attempt.state = members["state"];
  attempt.challenge = members["challenge"];
  return attempt;
}

// Recomputes the challenge from the verifier sent to the website. If it equals the one in the
// browser's URL, both halves of the sign-in came from the same secret.
std::string challengeOf(const Request& exchange) {
  return challengeFor(std::string(boost::json::parse(exchange.body()).at("verifier").as_string()));
}

// 43 is the unpadded base64url length of 32 bytes: 256 bits at 6 a character fill 42 characters
// and part of one more.
TEST(Secret, Is43UnpaddedBase64UrlCharactersAndFresh) {
  const std::regex form("[A-Za-z0-9_-]{43}");
  const std::string a = randomSecret(), b = randomSecret();
  EXPECT_TRUE(std::regex_match(a, form));
  EXPECT_TRUE(std::regex_match(b, form));
  EXPECT_NE(a, b);
}

// A fixed pair is needed here because challengeOf uses challengeFor itself, so a wrong digest
// could agree with itself in the other tests. The characters are hashed as they stand, not decoded
// first.
TEST(Secret, ChallengeIsS256OfTheVerifierText) {
  EXPECT_EQ(challengeFor("zemlor-verifier-0123456789_abcdefghijklmnop"), "JMEzUc7B3UzcUHSYyNE7u319AlakwPo36XLQqPYsfNE");
}

TEST(BrowserLogin, SignsInThroughTheBrowser) {
  TestWebsite site([](const Request&) { return tokenReply(); });
  Attempt attempt = start(Context::background(), site.origin());

  // Fixes the order of the members as well as their form. They follow "#", and browsers do not
  // send a fragment to the website in the page request.
  const std::regex form("(.*)/register#challenge=([A-Za-z0-9_-]{43})&port=([0-9]+)&state=([A-Za-z0-9_-]{43})");
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(attempt.url, parts, form)) << attempt.url;
  EXPECT_EQ(parts[1], site.origin());
  EXPECT_EQ(parts[3], std::to_string(attempt.port));

  BrowserAnswer answer = attempt.call(kCode);
  EXPECT_EQ(answer.status, 200);
  const Seen page = seenOf(answer.body);
  EXPECT_EQ(page.title, "Zemlor");
  EXPECT_EQ(page.text, kSignedIn);
  EXPECT_EQ(answer.headers["Content-Type"], "text/html; charset=utf-8");
  EXPECT_EQ(answer.headers["Cache-Control"], "no-store");
  EXPECT_EQ(answer.headers["Referrer-Policy"], "no-referrer");
  EXPECT_EQ(answer.headers["X-Content-Type-Options"], "nosniff");
  // Nothing may load or run; only the page's own style block, named by its digest, applies.
  EXPECT_EQ(answer.headers["Content-Security-Policy"],
            "default-src 'none'; style-src 'sha256-" + base64(sha256(page.style)) +
                "'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  EXPECT_EQ(answer.body.find("<script"), std::string::npos);

  auto [token, error] = attempt.finish();
  EXPECT_FALSE(error) << error.text();
  EXPECT_EQ(token, "the-token");

  // Read after finish(), when the exchange is over, so the count is final: one callback makes
  // exactly one request.
  const auto requests = site.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto body = boost::json::parse(requests[0].body()).as_object();
  EXPECT_EQ(body.at("code").as_string(), kCode);
  EXPECT_EQ(body.at("port").as_int64(), attempt.port);
  EXPECT_EQ(body.at("verifier").as_string().size(), 43u);
  EXPECT_EQ(challengeOf(requests[0]), attempt.challenge);
}

// One request the callback server must refuse. With localhost set only the Host header changes;
// the connection still goes to the same port.
struct BadCallback {
  const char* name;
  http::verb method;
  std::string target;  // "{code}" and "{state}" stand for the valid values
  bool localhost;
  int status;
};

// All cases share one attempt, so each refusal must leave it waiting; the valid callback at the
// end shows that it still was.
TEST(BrowserLogin, RefusesBadCallbacksAndKeepsWaiting) {
  const std::vector<BadCallback> cases = {
      {"host localhost", http::verb::get, "/callback?code={code}&state={state}", true, 400},
      {"missing state", http::verb::get, "/callback?code={code}", false, 400},
      {"other state", http::verb::get, "/callback?code={code}&state=x{state}", false, 400},
      {"code of 42 bytes", http::verb::get, "/callback?code=" + std::string(42, 'c') + "&state={state}", false, 400},
      {"code of 44 bytes", http::verb::get, "/callback?code=" + std::string(44, 'c') + "&state={state}", false, 400},
      {"HEAD reaches the handler", http::verb::head, "/callback?code={code}", false, 400},
      {"POST", http::verb::post, "/callback?code={code}&state={state}", false, 405},
      {"trailing slash", http::verb::get, "/callback/?code={code}&state={state}", false, 404},
      {"other path", http::verb::get, "/other?code={code}&state={state}", false, 404},
  };
  TestWebsite site([](const Request&) { return tokenReply(); });
  Attempt attempt = start(Context::background(), site.origin());
  for (const BadCallback& c : cases) {
    // Filled in only now because the state is new for each attempt. "state=x{state}" becomes the
    // right state with an x before it, which must not match.
    std::string target = std::regex_replace(c.target, std::regex("\\{code\\}"), kCode);
    target = std::regex_replace(target, std::regex("\\{state\\}"), attempt.state);
    const std::string host = c.localhost ? "localhost:" + std::to_string(attempt.port) : attempt.host();
    BrowserAnswer answer = browse(attempt.port, c.method, target, host);
    EXPECT_EQ(answer.status, c.status) << c.name;
    // An answer to HEAD carries no body, and the text is checked only for status 400, not for 404
    // or 405.
    if (c.status == 400 && c.method == http::verb::get) EXPECT_EQ(answer.body, kInvalid) << c.name;
  }
  // Checked before the valid callback, which makes an exchange request of its own.
  EXPECT_TRUE(site.requests().empty());
  EXPECT_EQ(attempt.call(kCode).status, 200);
  EXPECT_FALSE(attempt.finish().error);
}

namespace net = boost::asio;

// Sends a request as raw bytes (more may follow on the open socket) and
// returns the answer's status, or 0 when the connection ended without one.
// Bounded in time.
class RawClient {
 public:
  // A failed connect is not reported here; the write and read in send() then fail too, and it
  // returns 0.
  RawClient(unsigned short port) : socket_(io_) {
    boost::system::error_code ec;
    socket_.connect(net::ip::tcp::endpoint(net::ip::address_v4::loopback(), port), ec);
  }
  int send(const std::string& request) {
    int status = 0;
    // The write's error is ignored so that an answer is still read when the server refuses a
    // request before taking all of it, as it may with oversized headers.
    net::async_write(socket_, net::buffer(request), [&](boost::system::error_code, std::size_t) {
      http::async_read_header(socket_, buffer_, parser_, [&](boost::system::error_code ec, std::size_t) {
        if (!ec) status = parser_.get().result_int();
      });
    });
    // A context that has run out of work stays stopped, so it must be restarted before it can run
    // again.
    io_.restart();
    io_.run_for(10s);
    return status;
  }

 private:
  // Declared before the socket, which uses it: members are built in this order and destroyed in
  // reverse.
  net::io_context io_;
  net::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  http::response_parser<http::empty_body> parser_;
};

TEST(BrowserLogin, CallbackRequestLimits) {
  TestWebsite site([](const Request&) { return tokenReply(); });
  Attempt attempt = start(Context::background(), site.origin());
  // Left without the blank line that ends the headers, so each case can add its own. The callback
  // itself is valid, which leaves the added part as the only reason for a refusal.
  const std::string head = "GET " + attempt.callback(kCode, attempt.state) + " HTTP/1.1\r\nHost: " + attempt.host() + "\r\n";
  const struct {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"headers over 16 KiB", head + "Cookie: " + std::string(17 * 1024, 'c') + "\r\n\r\n", 431},
      {"a body", head + "Content-Length: 1\r\n\r\nx", 413},
      {"a body that never comes", head + "Content-Length: 10\r\n\r\n", 413},
      {"a chunked body", head + "Transfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n", 413},
  };
  // The announced body that never arrives must get its 413 from the headers alone; a server that
  // waited for the 10 bytes would not answer in time.
  for (const auto& c : cases) EXPECT_EQ(RawClient(attempt.port).send(c.request), c.status) << c.name;
  EXPECT_TRUE(site.requests().empty());

  // The other side of the header limit: 9 KiB passes where 17 KiB did not. Beast's parser stops at
  // 8 KiB by default, so this also needs a raised limit.
  EXPECT_EQ(RawClient(attempt.port).send(head + "Cookie: " + std::string(9 * 1024, 'c') + "\r\n\r\n"), 200);
  EXPECT_FALSE(attempt.finish().error);
}

TEST(BrowserLogin, AtMost16ConnectionsAtOnce) {
  TestWebsite site([](const Request&) { return tokenReply(); });
  Attempt attempt = start(Context::background(), site.origin());
  const std::string callback =
      "GET " + attempt.callback(kCode, attempt.state) + " HTTP/1.1\r\nHost: " + attempt.host() + "\r\n\r\n";
  // Held by pointer because a RawClient, with its io_context, can be neither copied nor moved.
  // They send nothing and only occupy connections.
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 16; ++i) idle.push_back(std::make_unique<RawClient>(attempt.port));
  EXPECT_EQ(RawClient(attempt.port).send(callback), 0);  // the 17th is closed unanswered
  EXPECT_TRUE(site.requests().empty());

  // Destroying the client closes its socket, which gives one place back.
  idle.pop_back();
  int status = 0;
  // Until the place is free each try is closed unanswered and gives 0. The pauses add up to at
  // most 50 x 100 ms = 5 s.
  for (int i = 0; i < 50 && status == 0; ++i) {  // the server notices the closed one on its own time
    status = RawClient(attempt.port).send(callback);
    if (status == 0) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status, 200);
  EXPECT_FALSE(attempt.finish().error);
}

TEST(BrowserLogin, ExchangesOnlyTheFirstOfTwoCodes) {
  // Declared before the site, whose handler refers to it, so it is destroyed after the site.
  Gate exchangeMayAnswer;
  TestWebsite site([&](const Request&) {
    exchangeMayAnswer.wait();
    return tokenReply();
  });
  Attempt attempt = start(Context::background(), site.origin());
  const std::string second(43, 'd');
  // The page arrives while the gate still holds the exchange, so the callback is answered without
  // waiting for the website. The held exchange also keeps the server open for the second code.
  EXPECT_EQ(seenOf(attempt.call(kCode).body).text, kSignedIn);
  EXPECT_EQ(seenOf(attempt.call(second).body).text, kSignedIn);
  exchangeMayAnswer.open();
  EXPECT_FALSE(attempt.finish().error);
  const auto requests = site.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(boost::json::parse(requests[0].body()).at("code").as_string(), kCode);
}

TEST(BrowserLogin, TimeLimitEndsTheAttemptAndFreesThePort) {
  TestWebsite site([](const Request&) { return tokenReply(); });
  // The time starts before browserLogin does, so the 300 ms cover opening the port and calling the
  // opener too.
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 300ms);
  Attempt attempt = start(ctx, site.origin());
  EXPECT_EQ(attempt.finish().error.text(), "Вход завершён. Начните ещё раз");
  EXPECT_EQ(attempt.call(kCode).status, 0);  // nobody listens any more
  EXPECT_TRUE(site.requests().empty());
}

TEST(BrowserLogin, FailingExchangeIsReturnedAndTheServerClosed) {
  TestWebsite site([](const Request&) { return Reply{http::status::internal_server_error, "", {}}; });
  Attempt attempt = start(Context::background(), site.origin());
  // The browser gets its page whatever the exchange brings; the failure goes only to
  // browserLogin's caller.
  EXPECT_EQ(attempt.call(kCode).status, 200);
  EXPECT_EQ(attempt.finish().error.text(), "Сайт Zemlor не смог подтвердить вход");
  EXPECT_EQ(attempt.call(kCode).status, 0);
}

TEST(BrowserLogin, CancelDuringTheExchange) {
  Gate exchangeMayAnswer;
  TestWebsite site([&](const Request&) {
    exchangeMayAnswer.wait();
    return tokenReply();
  });
  auto [ctx, cancel] = Context::withCancel(Context::background());
  Attempt attempt = start(ctx, site.origin());
  EXPECT_EQ(attempt.call(kCode).status, 200);
  // Without this wait the cancel could come before the exchange begins, and the error would be the
  // one for an attempt ended while waiting for a callback.
  ASSERT_TRUE(site.waitForRequests(1));
  cancel();
  EXPECT_EQ(attempt.finish().error.text(), "Нет связи с сайтом Zemlor");
  // The site's handler may still be blocked in wait(); this lets it return.
  exchangeMayAnswer.open();
}

TEST(BrowserLogin, NoLoopbackListener) {
  // Use up every file descriptor the process may have, so no socket opens.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Only the soft limit is lowered. The hard one stays, so the process may raise the soft limit
  // back afterwards.
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  // Descriptors are numbered from 0 and must stay below 64. With 0 to 2 open, 61 copies succeed
  // and the next fails, so 64 rounds are enough.
  for (int i = 0; i < 64; ++i) {
    const int fd = dup(STDERR_FILENO);
    if (fd < 0) break;
    taken.push_back(fd);
  }
  bool opened = false;
  // Called directly, without start(): with no listener it has to return by itself, and the opener
  // must not be called.
  auto result = browserLogin(Context::background(), {"http://127.0.0.1:9"}, [&](const std::string&) { opened = true; });
  // Descriptors and limit are given back before the checks, so that reporting and later tests can
  // open files again.
  for (int fd : taken) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(result.error.text(), "Не удалось открыть локальный адрес для входа");
  EXPECT_FALSE(opened);
}

TEST(BrowserLogin, ClientSlowWithItsHeadersIsCutOff) {
  TestWebsite site([](const Request&) { return tokenReply(); });
  auto [ctx, cancel] = Context::withCancel(Context::background());
  Attempt attempt = start(ctx, site.origin());
  net::io_context io;
  net::ip::tcp::socket socket(io);
  socket.connect(net::ip::tcp::endpoint(net::ip::address_v4::loopback(), attempt.port));
  // Stops in the middle of the Host line, so the server keeps waiting for the end of the headers.
  net::write(socket, net::buffer(std::string("GET /callback HTTP/1.1\r\nHost: ")));
  char byte;
  // Starts as an error other than eof, so the check fails if the server has not closed the
  // connection when run_for ends.
  boost::system::error_code ended = net::error::timed_out;
  socket.async_read_some(net::buffer(&byte, 1), [&](boost::system::error_code ec, std::size_t) { ended = ec; });
  io.run_for(20s);  // the server's 5 s limit must come first
  EXPECT_EQ(ended, net::error::eof);
  // Cutting off one client does not end the attempt, which still waits for a callback and has to
  // be cancelled.
  cancel();
  EXPECT_EQ(attempt.finish().error.text(), "Вход завершён. Начните ещё раз");
}

}  // namespace
}  // namespace zemlor::test

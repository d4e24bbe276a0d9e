// The sign-in website: the page, the one-time code, the PKCE exchange and logout.
#include "harness.h"

#include <gtest/gtest.h>

using namespace ztest;

namespace {

// Sent both at sign-in and at the exchange, which must name the same port: a code issued for 50123
// and exchanged with 50124 gets 401.
constexpr std::int64_t kCallbackPort = 50123;

// Holds one server and the steps of a sign-in: issueCode() gives a code bound to the challenge,
// exchangeCode() trades it with the matching verifier for a token, and chat() and logout() use
// that token. GoogleTest builds a new fixture for each test, so spent codes and revoked tokens
// don't carry over.
class WebsiteTest : public ::testing::Test {
 protected:
  // A fresh one-time code for `pkce`, as the sign-in page gets it.
  std::string issueCode(const Pkce& pkce, const std::string& email = "eve@example.com") {
    Reply reply = devSignIn(server.port(), server.origin(),
                            {{"email", email}, {"name", "Ева"}, {"challenge", pkce.challenge}, {"port", kCallbackPort}});
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns a
    // string.
    EXPECT_EQ(reply.status, 200u) << reply.body;
    return std::string(json::parse(reply.body).at("code").as_string());
  }
  // The port is a parameter so that a test can name another one than the code was issued for.
  Reply exchangeCode(const std::string& code, const std::string& verifier, std::int64_t port = kCallbackPort) {
    return exchange(server.port(), server.origin(), exchangeBody(code, port, verifier));
  }
  Reply logout(const std::string& token, const std::string& origin) {
    return httpRequest(server.port(), http::verb::post, "/api/desktop/logout", "{}",
                       {{"Origin", origin}, {"Authorization", "Bearer " + token}});
  }
  // The name in the query is left empty, so a name the server reports must come from the sign-in.
  Client::Handshake chat(const std::string& token) {
    return Client::open(server.port(), "/ws/account?name=", {{"X-Zemlor-Session", token}});
  }

  RunningServer server{testOptions()};
};

TEST_F(WebsiteTest, ServesTheSignInPageAndItsScript) {
  Reply page = httpRequest(server.port(), http::verb::get, "/register");
  EXPECT_EQ(page.status, 200u);
  EXPECT_TRUE(page.contentType.starts_with("text/html"));
  EXPECT_NE(page.body.find("/register.js"), std::string::npos);
  Reply script = httpRequest(server.port(), http::verb::get, "/register.js");
  EXPECT_EQ(script.status, 200u);
  // Looks only for text in the script; nothing here runs it.
  for (const char* part : {"location.hash", "challenge", "/api/dev/signin", "http://127.0.0.1:", "/callback"})
    EXPECT_NE(script.body.find(part), std::string::npos) << part;
}

TEST_F(WebsiteTest, FullRoundTripSignsInAndLogoutRevokes) {
  Pkce pkce = makePkce("round-trip");
  std::string code = issueCode(pkce);
  // 43 characters is what 32 bytes take in unpadded base64url: 256 bits at 6 bits each, rounded
  // up.
  EXPECT_EQ(code.size(), 43u);
  // npos means that no character falls outside the URL-safe alphabet, so the code needs no
  // escaping in an address.
  EXPECT_EQ(code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);

  Reply reply = exchangeCode(code, pkce.verifier);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  std::string token(json::parse(reply.body).at("token").as_string());

  auto open = chat(token);
  // Stops the test here on a refused handshake, since the lines below dereference the client.
  ASSERT_TRUE(open.client);
  auto state = open.client->next();
  EXPECT_EQ(text(state, "email"), "eve@example.com");
  EXPECT_EQ(text(state, "name"), "Ева");

  // The connection is opened before the logout, so the test covers a live connection as well as
  // later uses of the token: a new handshake and a second logout both get 401.
  EXPECT_EQ(logout(token, server.origin()).status, 200u);
  EXPECT_TRUE(open.client->closedByServer());  // the revoked token's connection ends
  EXPECT_EQ(chat(token).status, 401u);
  EXPECT_EQ(logout(token, server.origin()).status, 401u);
}

TEST_F(WebsiteTest, ExchangeRefusesWrongProofs) {
  // A well-formed exchange with a wrong proof expects 401; a body with no verifier, or one that
  // isn't JSON, expects 400.
  struct Case {
    const char* what;
    std::function<Reply(const std::string& code, const Pkce&)> attempt;
    unsigned status;
  } cases[] = {
      {"wrong verifier", [&](auto& code, auto&) { return exchangeCode(code, makePkce("other").verifier); }, 401},
      {"wrong port", [&](auto& code, auto& pkce) { return exchangeCode(code, pkce.verifier, kCallbackPort + 1); }, 401},
      {"unknown code", [&](auto&, auto& pkce) { return exchangeCode(std::string(43, 'A'), pkce.verifier); }, 401},
      {"no verifier", [&](auto& code, auto&) {
         // Built by hand because exchangeBody() takes a verifier, which this body must lack.
         return exchange(server.port(), server.origin(), json::serialize(json::object{{"code", code}, {"port", kCallbackPort}}));
       }, 400},
      {"not json", [&](auto&, auto&) { return exchange(server.port(), server.origin(), "code="); }, 400},
  };
  for (const auto& c : cases) {
    Pkce pkce = makePkce(c.what);
    // Each case needs its own code, since a refusal spends it and would make the next case fail
    // for the wrong reason.
    std::string code = issueCode(pkce);
    EXPECT_EQ(c.attempt(code, pkce).status, c.status) << c.what;
  }

  // A refused attempt spends the code: it cannot be tried again.
  Pkce pkce = makePkce("spent");
  std::string code = issueCode(pkce);
  // The wrong verifier goes first. The right one then gets 401 too, which can only come from the
  // code being spent.
  EXPECT_EQ(exchangeCode(code, makePkce("guess").verifier).status, 401u);
  EXPECT_EQ(exchangeCode(code, pkce.verifier).status, 401u);
}

TEST_F(WebsiteTest, CodeWorksOnlyOnce) {
  Pkce pkce = makePkce("once");
  std::string code = issueCode(pkce);
  EXPECT_EQ(exchangeCode(code, pkce.verifier).status, 200u);
  EXPECT_EQ(exchangeCode(code, pkce.verifier).status, 401u);
}

TEST_F(WebsiteTest, PostsFromOtherOriginsAreRefused) {
  Pkce pkce = makePkce("origin");
  std::string code = issueCode(pkce);
  // The empty string stands for a request with no Origin header at all. The last entry shows that
  // a loopback host name alone isn't enough.
  for (const std::string origin : {"", "http://evil.example", "http://localhost:47931"}) {
    Headers headers;
    if (!origin.empty()) headers.push_back({"Origin", origin});
    // The body is a valid exchange, so the origin is the only reason for the 403.
    EXPECT_EQ(httpRequest(server.port(), http::verb::post, "/api/desktop/exchange",
                          exchangeBody(code, kCallbackPort, pkce.verifier), headers).status, 403u) << origin;
    // An empty object would be bad input, so 403 instead of 400 shows that the origin is judged
    // before the body.
    EXPECT_EQ(httpRequest(server.port(), http::verb::post, "/api/dev/signin", "{}", headers).status, 403u) << origin;
  }
  EXPECT_EQ(exchangeCode(code, pkce.verifier).status, 200u);  // refused requests did not touch the code
}

TEST_F(WebsiteTest, SignInPageRefusesBadInput) {
  Pkce pkce = makePkce("input");
  // Each row spoils one field and keeps the others valid. The ports probe number conversion: 70000
  // cut to 16 bits would pass as 4464, 80.5 truncated would pass as 80, and 9.3e18 lies just above
  // the int64 maximum of about 9.22e18.
  struct Case {
    const char* what;
    json::object body;
  } cases[] = {
      {"no e-mail address", {{"email", "nobody"}, {"challenge", pkce.challenge}, {"port", 1}}},
      {"short challenge", {{"email", "a@b.c"}, {"challenge", "abc"}, {"port", 1}}},
      {"port out of range", {{"email", "a@b.c"}, {"challenge", pkce.challenge}, {"port", 70000}}},
      {"port far past any integer", {{"email", "a@b.c"}, {"challenge", pkce.challenge}, {"port", 1e300}}},
      {"port far below any integer", {{"email", "a@b.c"}, {"challenge", pkce.challenge}, {"port", -1e300}}},
      {"port just past int64", {{"email", "a@b.c"}, {"challenge", pkce.challenge}, {"port", 9.3e18}}},
      {"largest uint64 port", {{"email", "a@b.c"}, {"challenge", pkce.challenge}, {"port", UINT64_MAX}}},
      {"fractional port", {{"email", "a@b.c"}, {"challenge", pkce.challenge}, {"port", 80.5}}},
      {"name too long", {{"email", "a@b.c"}, {"name", std::string(33, 'x')}, {"challenge", pkce.challenge}, {"port", 1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(devSignIn(server.port(), server.origin(), c.body).status, 400u) << c.what;
}

TEST_F(WebsiteTest, UnknownPathsAndMethods) {
  EXPECT_EQ(httpRequest(server.port(), http::verb::get, "/nothing").status, 404u);
  // The path exists for POST, hence 405 and not 404.
  EXPECT_EQ(httpRequest(server.port(), http::verb::get, "/api/desktop/exchange").status, 405u);
}

// The stand-in form signs anyone in as anyone: it is served only where the
// public origin itself is plain http on loopback, never behind a public origin
// that a proxy or a tunnel forwards to a loopback port.
TEST(Website, TheStandInFormIsServedOnlyForALoopbackOrigin) {
  struct Case {
    const char* origin;  // empty: the server's own
    unsigned status;
  } cases[] = {{"", 200}, {"https://chat.example.org", 404}, {"https://127.0.0.1:8443", 404}};
  for (const auto& c : cases) {
    auto options = testOptions();
    // Must be set before the server is built from these options, so each case starts a server of
    // its own.
    options.origin = c.origin;
    RunningServer server(options);
    Pkce pkce = makePkce("proxy");
    Reply signIn = devSignIn(server.port(), server.origin(),
                             {{"email", "mallory@example.com"}, {"name", "M"}, {"challenge", pkce.challenge}, {"port", 40000}});
    EXPECT_EQ(signIn.status, c.status) << c.origin << ": " << signIn.body;
    EXPECT_EQ(httpRequest(server.port(), http::verb::get, "/register").status, c.status) << c.origin;
  }
}

TEST(Website, ExpiredCodeIsRefused) {
  auto options = testOptions();
  // With no lifetime a code is expired as soon as it is issued, so the test needs no waiting.
  options.codeLifetime = std::chrono::seconds(0);
  RunningServer server(options);
  Pkce pkce = makePkce("late");
  Reply issued = devSignIn(server.port(), server.origin(),
                           {{"email", "late@example.com"}, {"challenge", pkce.challenge}, {"port", kCallbackPort}});
  // Issuing still succeeds; only the exchange below may refuse, although its port and verifier are
  // right.
  ASSERT_EQ(issued.status, 200u);
  std::string code(json::parse(issued.body).at("code").as_string());
  EXPECT_EQ(exchange(server.port(), server.origin(), exchangeBody(code, kCallbackPort, pkce.verifier)).status, 401u);
}

}  // namespace

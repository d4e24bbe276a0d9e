// The website client against a real website on loopback.

#include "account/service.h"

#include <gtest/gtest.h>

#include <future>

#include "account/origin.h"
#include "website.h"
#include "ws_test_server.h"

namespace zemlor::test {
namespace {

using account::Service;
using namespace std::chrono_literals;

// The tests compare these texts byte for byte, so rewording either one in the client must be
// matched here. The first is expected where no usable answer arrived: a refused port, a passed
// deadline, a cancelled context or a TLS failure with nothing pinned. The second is expected where
// the website did answer, but with a status such as 302, 403 or 500.
const std::string kNoConnection = "Нет связи с сайтом Zemlor";
const std::string kNotConfirmed = "Сайт Zemlor не смог подтвердить вход";

Reply answerWith(http::status status, std::string body = "", std::map<std::string, std::string> headers = {}) {
  return Reply{status, std::move(body), std::move(headers)};
}

// One canned answer and what Exchange must make of it. decoderError is looked at first, so rows
// that set it leave token and error empty and neither is compared. A row with an error text has
// its token ignored.
struct ExchangeCase {
  const char* name;
  Reply reply;
  std::string token;         // expected on success
  std::string error;         // expected error text; empty for success
  bool decoderError = false; // any error text other than the fixed ones
};

// Test names print the case's name, not its bytes.
void PrintTo(const ExchangeCase& c, std::ostream* out) { *out << c.name; }

class ExchangeAnswers : public ::testing::TestWithParam<ExchangeCase> {};

// Each row gets its own website that repeats the row's reply. The port 4242 is just a number to
// send; nothing listens on it here.
TEST_P(ExchangeAnswers, GiveTokenOrError) {
  const ExchangeCase& c = GetParam();
  TestWebsite site([&](const Request&) { return c.reply; });
  auto [token, error] = Service(site.origin()).Exchange(Context::background(), "the-code", "the-verifier", 4242);
  if (c.decoderError) {
    ASSERT_TRUE(error);
    // An unreadable 200 answer must stay distinct from a refused sign-in and from the two fixed
    // texts. The decoder's own wording is left open, provided it is not empty.
    EXPECT_FALSE(error.is(account::ErrSignInRequired));
    EXPECT_NE(error.text(), kNoConnection);
    EXPECT_NE(error.text(), kNotConfirmed);
    EXPECT_FALSE(error.text().empty());
  } else if (c.error.empty()) {
    EXPECT_FALSE(error) << error.text();
    EXPECT_EQ(token, c.token);
  } else {
    ASSERT_TRUE(error);
    EXPECT_EQ(error.text(), c.error);
    // Equal text is not enough: callers recognise this error through is(), so its identity is
    // checked as well.
    if (c.error == account::ErrSignInRequired.text()) EXPECT_TRUE(error.is(account::ErrSignInRequired));
  }
}

const std::string kSignIn = "Требуется вход через Google";
// Spaces are legal both after a JSON value and inside a string, so the padding itself is never a
// syntax error. After a complete value it pushes "junk" out of reach and the token still counts.
// Inside "pad" it pushes the closing quote out of reach and decoding fails.
const std::string kPadding(20000, ' ');

// An empty, null or missing token, or a bare null, reads as sign-in required, while a token of the
// wrong type is a decoder error that a later valid "Token" does not repair. The 401 and 500 rows
// carry a token to show that the status wins over the body. The size rows bracket the read limit:
// the deep body has 7 + 10000 + 15 = 10022 bytes and must be read whole, the cut one has 8 + 20000
// + 14 = 20022 and must not. Case names become test names, so keep them unique, with letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Service, ExchangeAnswers,
    ::testing::Values(
        ExchangeCase{"token", answerWith(http::status::ok, R"({"token":"t-1","other":1})"), "t-1", ""},
        ExchangeCase{"capitals", answerWith(http::status::ok, R"({"Token":"t-2"})"), "t-2", ""},
        ExchangeCase{"more_bytes_after_value", answerWith(http::status::ok, R"({"token":"t-3"})" + kPadding + "junk"),
                     "t-3", ""},
        ExchangeCase{"empty_token", answerWith(http::status::ok, R"({"token":""})"), "", kSignIn},
        ExchangeCase{"null_token", answerWith(http::status::ok, R"({"token":null})"), "", kSignIn},
        ExchangeCase{"missing_token", answerWith(http::status::ok, R"({"name":"x"})"), "", kSignIn},
        ExchangeCase{"json_null", answerWith(http::status::ok, "null"), "", kSignIn},
        ExchangeCase{"empty_body", answerWith(http::status::ok), "", "", true},
        ExchangeCase{"malformed", answerWith(http::status::ok, "{\"token\":"), "", "", true},
        ExchangeCase{"cut_by_limit", answerWith(http::status::ok, R"({"pad":")" + kPadding + R"(","token":"t"})"), "",
                     "", true},
        ExchangeCase{"token_not_text", answerWith(http::status::ok, R"({"token":5})"), "", "", true},
        ExchangeCase{"not_an_object", answerWith(http::status::ok, R"(["t"])"), "", "", true},
        ExchangeCase{"deep_other_member",
                     answerWith(http::status::ok, R"({"pad":)" + std::string(5000, '[') + std::string(5000, ']') +
                                                      R"(,"token":"t-4"})"),
                     "t-4", ""},
        ExchangeCase{"token_not_text_then_text", answerWith(http::status::ok, R"({"token":5,"Token":"t"})"), "", "",
                     true},
        ExchangeCase{"unauthorized", answerWith(http::status::unauthorized, R"({"token":"t"})"), "", kSignIn},
        ExchangeCase{"redirect", answerWith(http::status::found, "", {{"Location", "/api/desktop/elsewhere"}}), "",
                     kNotConfirmed},
        ExchangeCase{"forbidden", answerWith(http::status::forbidden), "", kNotConfirmed},
        ExchangeCase{"server_error", answerWith(http::status::internal_server_error, R"({"token":"t"})"), "",
                     kNotConfirmed}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Service, ExchangeSendsCodePortAndVerifierInOrder) {
  TestWebsite site([](const Request&) { return answerWith(http::status::ok, R"({"token":"t"})"); });
  auto result = Service(site.origin()).Exchange(Context::background(), "the-code", "the-verifier", 4242);
  ASSERT_FALSE(result.error);
  const auto requests = site.requests();
  // Stops the test before requests[0] would index an empty list.
  ASSERT_EQ(requests.size(), 1u);
  const Request& req = requests[0];
  EXPECT_EQ(req.method(), http::verb::post);
  EXPECT_EQ(std::string(req.target()), "/api/desktop/exchange");
  // Compared as text, not as parsed JSON, so member order, spacing and the unquoted port are all
  // part of the expectation.
  EXPECT_EQ(req.body(), R"({"code":"the-code","port":4242,"verifier":"the-verifier"})");
  EXPECT_EQ(std::string(req[http::field::content_type]), "application/json");
  EXPECT_EQ(std::string(req[http::field::origin]), site.origin());
  // The exchange is what obtains a token, so the request must carry no credentials beyond its
  // body.
  EXPECT_EQ(req.count(http::field::authorization), 0u);
  EXPECT_EQ(req.count(http::field::cookie), 0u);
}

// Redeem's wording for a 401. The same status from Exchange or Logout gives kSignIn instead.
const std::string kInvitationInvalid =
    "Приглашение недействительно: оно уже использовано, просрочено или отозвано. Попросите у хозяина сервера новый "
    "файл приглашения.";

TEST(Service, RedeemTradesTheInvitationForAToken) {
  TestWebsite site([](const Request&) { return answerWith(http::status::ok, R"({"token":"t-friend"})"); });
  auto [token, error] = Service(site.origin()).Redeem(Context::background(), "the-invitation");
  EXPECT_FALSE(error) << error.text();
  EXPECT_EQ(token, "t-friend");
  const auto requests = site.requests();
  ASSERT_EQ(requests.size(), 1u);
  const Request& req = requests[0];
  EXPECT_EQ(req.method(), http::verb::post);
  EXPECT_EQ(std::string(req.target()), "/api/desktop/redeem");
  EXPECT_EQ(req.body(), R"({"invitation":"the-invitation"})");
  EXPECT_EQ(std::string(req[http::field::content_type]), "application/json");
  EXPECT_EQ(std::string(req[http::field::origin]), site.origin());
  EXPECT_EQ(req.count(http::field::authorization), 0u);
}

TEST(Service, RedeemRefusals) {
  // The last row is a 200 with an empty token: the invitation was not refused, so the general
  // sign-in text is expected rather than kInvitationInvalid.
  const std::vector<std::pair<Reply, std::string>> cases = {
      {answerWith(http::status::unauthorized), kInvitationInvalid},
      {answerWith(http::status::bad_request), kNotConfirmed},
      {answerWith(http::status::too_many_requests), kNotConfirmed},
      {answerWith(http::status::ok, R"({"token":""})"), kSignIn},
  };
  for (const auto& [reply, text] : cases) {
    // The init-capture copies the reply into the handler under a name of its own, because before
    // C++20 a lambda cannot capture a structured binding directly.
    TestWebsite site([reply = reply](const Request&) { return reply; });
    auto redeemed = Service(site.origin()).Redeem(Context::background(), "inv");
    EXPECT_EQ(redeemed.error.text(), text) << static_cast<int>(reply.status);
    EXPECT_EQ(redeemed.value, "");
  }
}

// Location points back at this same website, so a client that followed it would show up as a
// second request. The result of the call does not matter here.
TEST(Service, RedirectIsNotFollowed) {
  TestWebsite site([](const Request&) {
    return answerWith(http::status::found, "", {{"Location", "/api/desktop/exchange-again"}});
  });
  Service(site.origin()).Exchange(Context::background(), "c", "v", 1);
  EXPECT_EQ(site.requests().size(), 1u);
}

TEST(Service, LogoutGivesTheTokenUp) {
  // Logout goes by the status alone: a 200 whose body is not JSON still counts as success.
  TestWebsite site([](const Request&) { return answerWith(http::status::ok, "not even json"); });
  EXPECT_FALSE(Service(site.origin()).Logout(Context::background(), "tok-1"));
  const auto requests = site.requests();
  ASSERT_EQ(requests.size(), 1u);
  const Request& req = requests[0];
  EXPECT_EQ(req.method(), http::verb::post);
  EXPECT_EQ(std::string(req.target()), "/api/desktop/logout");
  EXPECT_EQ(req.body(), "{}");
  // The token travels in the header, and the JSON body stays an empty object.
  EXPECT_EQ(std::string(req[http::field::authorization]), "Bearer tok-1");
  EXPECT_EQ(std::string(req[http::field::origin]), site.origin());
}

TEST(Service, LogoutStatuses) {
  const std::vector<std::pair<http::status, std::string>> cases = {
      {http::status::unauthorized, kSignIn},
      {http::status::forbidden, kNotConfirmed},
      {http::status::internal_server_error, kNotConfirmed},
  };
  for (const auto& [status, text] : cases) {
    TestWebsite site([status = status](const Request&) { return answerWith(status); });
    Error error = Service(site.origin()).Logout(Context::background(), "tok");
    EXPECT_EQ(error.text(), text) << static_cast<int>(status);
  }
}

TEST(Service, NoWebsiteMeansNoConnection) {
  // Declared outside the block so that the address outlives the website that held it.
  std::string origin;
  {
    TestWebsite site([](const Request&) { return Reply{}; });
    origin = site.origin();
  }  // closed: the port refuses connections now
  EXPECT_EQ(Service(origin).Logout(Context::background(), "tok").text(), kNoConnection);
}

TEST(Service, SlowAnswerPastTheCallersLimit) {
  // Declared before the website, so it is destroyed after it; the handler holds a reference to the
  // gate.
  Gate gate;
  TestWebsite site([&](const Request&) {
    gate.wait();
    return answerWith(http::status::ok, R"({"token":"late"})");
  });
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 200ms);
  auto result = Service(site.origin()).Exchange(ctx, "c", "v", 1);
  // Opened once the result is in, so the late token cannot have been what ended the call. It also
  // lets the held handler finish before the website is torn down.
  gate.open();
  // Cancelling after Exchange has returned leaves the 200 ms limit as the cause of the error.
  cancel();
  EXPECT_EQ(result.error.text(), kNoConnection);
}

TEST(Service, CancelDuringExchange) {
  Gate gate;
  TestWebsite site([&](const Request&) {
    gate.wait();
    return answerWith(http::status::ok, R"({"token":"late"})");
  });
  auto [ctx, cancel] = Context::withCancel(Context::background());
  // Exchange blocks, so it runs on its own thread while this one cancels. The context is copied
  // in; the website is used by reference and outlives the future.
  auto pending = std::async(std::launch::async, [&, ctx = ctx] {
    return Service(site.origin()).Exchange(ctx, "c", "v", 1);
  });
  // Waits until the request has arrived, so the cancel lands in the middle of the exchange and not
  // before it.
  ASSERT_TRUE(site.waitForRequests(1));
  cancel();
  // The gate is still closed here, so a ready result can only come from the cancel, not from the
  // website's answer.
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  gate.open();
  EXPECT_EQ(pending.get().error.text(), kNoConnection);
}

TEST(Service, CancelledBeforeTheCall) {
  // The website would hand out a valid token, so an error shows that the cancelled context was
  // honoured.
  TestWebsite site([](const Request&) { return answerWith(http::status::ok, R"({"token":"t"})"); });
  auto [ctx, cancel] = Context::withCancel(Context::background());
  cancel();
  EXPECT_EQ(Service(site.origin()).Exchange(ctx, "c", "v", 1).error.text(), kNoConnection);
}

}  // namespace
}  // namespace zemlor::test

namespace zemlor::test {
namespace {

// A website over TLS that answers 401 to everything: reaching that answer
// shows the certificate was trusted. Pinned certificates that the website's
// no longer matches (it was set up anew) say so.
TEST(PinnedWebsite, TrustsExactlyThePinnedCertificates) {
  const std::string stale =
      "Сертификат сервера не совпадает с файлом приглашения. Попросите у хозяина сервера новый файл приглашения.";
  testing::TestCa root("Pinned website root");
  testing::TestCa stranger("Unrelated root");
  testing::ServerOptions options;
  options.tls = root.issue({"IP:127.0.0.1"});
  options.refuseWith = 401;
  testing::WsTestServer site(options);
  // Copied after refuseWith is set, so this server also answers 401 and differs only in the name
  // on its certificate. Its root is the pinned one, which isolates the name check.
  testing::ServerOptions misnamed = options;
  misnamed.tls = root.issue({"DNS:elsewhere.example"});
  testing::WsTestServer otherName(misnamed);
  const std::string origin = "https://127.0.0.1:" + std::to_string(site.port());
  // expected is Logout's text. With nothing pinned, the test root is unknown to the system and the
  // result is the plain connection error; the stale-file text is kept for origins that have a pin.
  struct Case {
    const char* what;
    std::string origin;
    std::string pinned;
    std::string expected;
  } cases[] = {
      {"the website's root pinned", origin, root.certificatePem(), account::ErrSignInRequired.text()},
      {"another root pinned", origin, stranger.certificatePem(), stale},
      {"the root pinned, a certificate for another name",
       "https://127.0.0.1:" + std::to_string(otherName.port()), root.certificatePem(), stale},
      {"nothing pinned: the system's roots", origin, "", kNoConnection},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Service(c.origin, c.pinned).Logout(Context::background(), "tok").text(), c.expected) << c.what;
    // A 401 is worded per call, so where Logout expects the sign-in text Redeem expects
    // kInvitationInvalid. Failures before any answer read the same for both.
    EXPECT_EQ(Service(c.origin, c.pinned).Redeem(Context::background(), "inv").error.text(),
              c.expected == account::ErrSignInRequired.text() ? kInvitationInvalid : c.expected)
        << c.what;
  }
}

}  // namespace
}  // namespace zemlor::test

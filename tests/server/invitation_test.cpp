// Invitations from the server's owner, traded once for a sign-in token, and
// the owner's people and revoke beside a running server (another connection
// to the same data file, as the commands open it).
#include "address_buckets.h"
#include "admin.h"
#include "harness.h"
#include "store.h"
#include "common/secrets.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <future>
#include <set>

using namespace ztest;
using zemlor::server::Options;
using zemlor::server::Store;

namespace {

using Clock = std::chrono::system_clock;
constexpr auto kOwnerWaits = std::chrono::seconds(5);

class InvitationTest : public ::testing::Test {
 protected:
  Options options(std::vector<std::pair<std::string, std::string>> devTokens = {}) {
    Options options = testOptions(data);
    options.devTokens = std::move(devTokens);
    return options;
  }

  // What `invite --person` stores, with any expiry: one already past too.
  std::string invite(const std::string& email, const std::string& name = "",
                     Clock::time_point expires = Clock::now() + std::chrono::days(7)) {
    Store owner(data, kOwnerWaits, Store::Claim::shared);
    std::string secret = zemlor::randomSecret();
    owner.addInvitation(zemlor::tokenHash(secret), email, name, expires);
    return secret;
  }

  Reply redeem(unsigned short port, const std::string& origin, const std::string& body,
               const std::string& from = "127.0.0.1") {
    return httpRequest(port, http::verb::post, "/api/desktop/redeem", body, {{"Origin", origin}}, from);
  }
  Reply redeem(const RunningServer& server, const std::string& secret, const std::string& from = "127.0.0.1") {
    return redeem(server.port(), server.origin(), json::serialize(json::object{{"invitation", secret}}), from);
  }

  static std::string tokenOf(const Reply& reply) {
    if (reply.status != 200) throw std::runtime_error("redeem refused: " + reply.body);
    return std::string(json::parse(reply.body).at("token").as_string());
  }

  static std::unique_ptr<Client> chat(const RunningServer& server, const std::string& token) {
    return Client::open(server.port(), "/ws/account?name=", {{"X-Zemlor-Session", token}}).client;
  }

  // The owner's list of accounts (before the invitations), one line a person.
  std::string person(const std::string& email) {
    std::string list = zemlor::server::listPeople(options());
    list = list.substr(0, list.find("\n\n"));
    auto start = list.find("\n" + email + "\t");
    if (start == std::string::npos) return "";
    return list.substr(start + 1, list.find('\n', start + 1) - start - 1);
  }

  TempFolder folder;
  std::string data = folder.file("chat.sqlite");
};

TEST_F(InvitationTest, EachInvitationSignsItsPersonInOnce) {
  RunningServer server(options());
  std::string first = invite("ann@example.com", "Анна"), second = invite("ann@example.com", "Другое имя");
  std::string expired = invite("old@example.com", "", Clock::now() - std::chrono::hours(1));
  std::string withdrawn = invite("gone@example.com");
  ASSERT_TRUE(zemlor::server::revokePerson(options(), "gone@example.com"));
  std::string misdirected = invite("eve@example.com", "Ева");

  struct Case {
    const char* what;
    std::string secret;
    std::string origin;  // empty: the server's own
    unsigned status;
    std::string email;   // whose account a token opens
    std::string name;
  } cases[] = {
      {"an invitation", first, "", 200, "ann@example.com", "Анна"},
      {"the same again", first, "", 401},
      {"a second invitation for one address (another device) keeps the name", second, "", 200, "ann@example.com", "Анна"},
      {"the second again", second, "", 401},
      {"expired", expired, "", 401},
      {"unknown", zemlor::randomSecret(), "", 401},
      {"withdrawn by revoke", withdrawn, "", 401},
      {"from another origin", misdirected, "https://evil.example.org", 403},
      {"the same from the right origin: nothing was lost", misdirected, "", 200, "eve@example.com", "Ева"},
  };
  for (const auto& c : cases) {
    Reply reply = redeem(server.port(), c.origin.empty() ? server.origin() : c.origin,
                         json::serialize(json::object{{"invitation", c.secret}}));
    ASSERT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
    if (c.status == 401) EXPECT_EQ(json::parse(reply.body), (json::object{{"error", "invitation refused"}})) << c.what;
    if (c.status != 200) continue;
    auto client = chat(server, tokenOf(reply));
    ASSERT_TRUE(client) << c.what;
    json::object state = client->next("state");
    EXPECT_EQ(text(state, "email"), c.email) << c.what;
    EXPECT_EQ(text(state, "name"), c.name) << c.what;
  }

  for (std::string body : {"not json", R"({"invitation":5})", R"({"code":"x"})"})
    EXPECT_EQ(redeem(server.port(), server.origin(), body).status, 400u) << body;
  EXPECT_TRUE(person("ann@example.com").starts_with("ann@example.com\tАнна\tinvitation\t")) << person("ann@example.com");
}

TEST_F(InvitationTest, GuessingIsSlowedPerAddress) {
  Options slow = options();
  slow.failedUpgradeBurst = 2;
  slow.failedUpgradesPerSecond = 0.01;
  RunningServer server(slow);
  for (unsigned expected : {401u, 401u, 429u})
    EXPECT_EQ(redeem(server, zemlor::randomSecret()).status, expected);
  EXPECT_EQ(redeem(server, invite("fay@example.com"), "127.0.0.2").status, 200u);  // another address
}

// Two redeems of one secret at the same moment, on two connections the
// server reads in one go: exactly one gets a token.
TEST_F(InvitationTest, ARaceOfTwoRedeemsHasOneWinner) {
  RunningServer server(options());
  std::string secret = invite("gil@example.com");
  std::string body = json::serialize(json::object{{"invitation", secret}});
  std::vector<std::future<unsigned>> answers;
  for (int i = 0; i < 2; ++i)
    answers.push_back(std::async(std::launch::async, [&] { return redeem(server.port(), server.origin(), body).status; }));
  std::multiset<unsigned> statuses;
  for (auto& answer : answers) statuses.insert(answer.get());
  EXPECT_EQ(statuses, (std::multiset<unsigned>{200u, 401u}));
}

// A data file that fails while the token is written (here a trigger, as a
// full disk would) must not cost the friend the invitation.
TEST_F(InvitationTest, AFailureWhileRedeemingLeavesTheInvitationToTryAgain) {
  RunningServer server(options());
  std::string secret = invite("joy@example.com", "Джой");
  auto owner = [&](const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(data.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  };
  owner("CREATE TRIGGER full_disk BEFORE INSERT ON tokens BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  EXPECT_EQ(redeem(server, secret).status, 500u);
  EXPECT_EQ(person("joy@example.com"), "");  // no half-made account either
  owner("DROP TRIGGER full_disk");

  auto joy = chat(server, tokenOf(redeem(server, secret)));
  ASSERT_TRUE(joy);
  EXPECT_EQ(text(joy->next("state"), "name"), "Джой");
}

TEST_F(InvitationTest, RevokeEndsTheLiveConnectionAndEveryWayInUntilANewInvitation) {
  const std::string kDevToken = "token-hal-0123456789abcdef0123456789";
  std::string token;
  {
    RunningServer server(options({{"hal@example.com", kDevToken}}));
    token = tokenOf(redeem(server, invite("hal@example.com", "Хэл")));
    std::string pending = invite("hal@example.com");
    auto live = chat(server, token);
    ASSERT_TRUE(live);
    live->next("state");
    // The dev token made the account at start: it keeps the name it got then.
    EXPECT_EQ(person("hal@example.com"), "hal@example.com\thal\tinvitation\tonline");

    ASSERT_TRUE(zemlor::server::revokePerson(options(), "Hal@Example.com"));
    EXPECT_TRUE(live->closedByServer());  // the server looks for the owner's changes every second
    EXPECT_EQ(Client::open(server.port(), "/ws/account", {{"X-Zemlor-Session", token}}).status, 401u);
    EXPECT_EQ(Client::open(server.port(), "/ws/account", {{"X-Zemlor-Session", kDevToken}}).status, 401u);
    EXPECT_EQ(redeem(server, pending).status, 401u);
    Pkce pkce = makePkce("hal");
    Reply form = devSignIn(server.port(), server.origin(),
                           {{"email", "hal@example.com"}, {"name", ""}, {"challenge", pkce.challenge}, {"port", 40000}});
    EXPECT_EQ(form.status, 403u) << form.body;
    EXPECT_TRUE(person("hal@example.com").starts_with("hal@example.com\thal\trevoked\t20")) << person("hal@example.com");
  }
  {
    // A restart hands the dev token out again only to those not revoked.
    RunningServer server(options({{"hal@example.com", kDevToken}}));
    EXPECT_EQ(Client::open(server.port(), "/ws/account", {{"X-Zemlor-Session", kDevToken}}).status, 401u);
    auto back = chat(server, tokenOf(redeem(server, invite("hal@example.com", "Другое имя"))));
    ASSERT_TRUE(back);
    EXPECT_EQ(text(back->next("state"), "name"), "hal");
    EXPECT_EQ(Client::open(server.port(), "/ws/account", {{"X-Zemlor-Session", token}}).status, 401u);  // the old one stays dead
  }
  EXPECT_FALSE(zemlor::server::revokePerson(options(), "nobody@example.com"));
}

// The refusal tells a revoked person's old token apart from a token that was
// never given or was signed out: only the first is told its access is gone.
// A new invitation lets the person in with a new token; the old stays withdrawn.
TEST_F(InvitationTest, ARevokedPersonsOldTokenIsRefusedAsWithdrawn) {
  RunningServer server(options());
  std::string revoked = tokenOf(redeem(server, invite("kim@example.com", "Ким")));
  std::string signedOut = tokenOf(redeem(server, invite("lea@example.com", "Лея")));
  ASSERT_EQ(httpRequest(server.port(), http::verb::post, "/api/desktop/logout", "{}",
                        {{"Origin", server.origin()}, {"Authorization", "Bearer " + signedOut}})
                .status,
            200u);
  ASSERT_TRUE(zemlor::server::revokePerson(options(), "kim@example.com"));

  struct Case {
    const char* what;
    std::string token;
    unsigned status;
    std::string refusal;
  };
  auto expect = [&](const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      Client::Handshake answer = Client::open(server.port(), "/ws/account?name=", {{"X-Zemlor-Session", c.token}});
      EXPECT_EQ(answer.status, c.status) << c.what;
      EXPECT_EQ(answer.refusal, c.refusal) << c.what;
    }
  };
  expect({{"the revoked person's token", revoked, 401u, "withdrawn"},
          {"a token never given", "token-never-given-0123456789abcdef0123", 401u, ""},
          {"a signed-out token", signedOut, 401u, ""},
          {"no token", "", 401u, ""}});

  std::string renewed = tokenOf(redeem(server, invite("kim@example.com")));
  expect({{"the new invitation's token", renewed, 101u, ""},
          {"the old token after the new invitation", revoked, 401u, "withdrawn"}});
}

// The owner sees who is still to come, and can withdraw an invitation that
// went astray before anyone redeems it; an account the address already has
// keeps its access (taking that away is revoke's).
TEST_F(InvitationTest, PeopleListsOpenInvitationsAndUninviteWithdrawsOne) {
  using namespace std::chrono;
  const Clock::time_point expires = sys_days{2030y / 1 / 2} + hours(3) + minutes(4) + seconds(5);
  RunningServer server(options());
  std::string vera = tokenOf(redeem(server, invite("vera@example.org", "Вера")));
  std::string anya = invite("anya@example.org", "Аня", expires);
  std::string boris = invite("boris@example.org", "", expires + days(1));
  invite("old@example.org", "", Clock::now() - hours(1));
  std::string veraSecondDevice = invite("vera@example.org", "", expires);

  std::string list = zemlor::server::listPeople(options());
  EXPECT_TRUE(list.ends_with("\ninvitations not used yet\naddress\tname\texpires\n"
                             "anya@example.org\tАня\t2030-01-02T03:04:05Z\n"
                             "boris@example.org\t\t2030-01-03T03:04:05Z\n"
                             "vera@example.org\t\t2030-01-02T03:04:05Z\n"))
      << list;

  EXPECT_TRUE(zemlor::server::uninvitePerson(options(), " Anya@Example.org "));
  Reply refused = redeem(server, anya);
  EXPECT_EQ(refused.status, 401u) << refused.body;
  EXPECT_EQ(json::parse(refused.body), (json::object{{"error", "invitation refused"}}));
  EXPECT_FALSE(zemlor::server::uninvitePerson(options(), "anya@example.org"));  // nothing left to withdraw
  EXPECT_FALSE(zemlor::server::uninvitePerson(options(), "nobody@example.org"));
  EXPECT_EQ(zemlor::server::listPeople(options()).find("anya@example.org"), std::string::npos);

  ASSERT_TRUE(zemlor::server::uninvitePerson(options(), "vera@example.org"));
  EXPECT_EQ(redeem(server, veraSecondDevice).status, 401u);
  auto stillIn = chat(server, vera);
  ASSERT_TRUE(stillIn);
  EXPECT_EQ(text(stillIn->next("state"), "name"), "Вера");

  EXPECT_EQ(redeem(server, boris).status, 200u);  // another person's invitation is untouched
  EXPECT_EQ(zemlor::server::listPeople(options()).find("invitations not used yet"), std::string::npos);
}

// A data file from before invitations keeps its accounts and gains the new columns.
TEST_F(InvitationTest, AnOlderDataFileIsUpgradedInPlace) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(data.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE accounts (id INTEGER PRIMARY KEY, email TEXT NOT NULL UNIQUE, name TEXT NOT NULL);"
                         "CREATE TABLE tokens (hash TEXT PRIMARY KEY, account INTEGER NOT NULL REFERENCES accounts(id));"
                         "INSERT INTO accounts (email, name) VALUES ('ida@example.com', 'Ида');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  RunningServer server(options({{"ida@example.com", "token-ida-0123456789abcdef0123456789"}}));
  auto ida = chat(server, "token-ida-0123456789abcdef0123456789");
  ASSERT_TRUE(ida);
  EXPECT_EQ(text(ida->next("state"), "name"), "Ида");
  EXPECT_EQ(person("ida@example.com"), "ida@example.com\tИда\tdev token\tonline");
}

// Past the limit the table forgets addresses with nothing against them, and
// the pass over it that does so is not made for every new address.
TEST(AddressBuckets, ForgettingIsAmortisedAndMemoryBounded) {
  constexpr std::size_t kLimit = 100;
  zemlor::server::AddressBuckets buckets(0.01, 2, kLimit);
  auto address = [](std::size_t i) {
    return asio::ip::make_address_v4(asio::ip::address_v4::uint_type(0x7F000000u + i + 1));
  };
  std::size_t largest = 0;
  for (std::size_t i = 0; i < 10 * kLimit; ++i) {
    auto& bucket = buckets.of(address(i));
    if (i % 2 == 0) bucket.take();  // every other address has a failure against it
    largest = std::max(largest, buckets.size());
  }
  EXPECT_LE(largest, 2 * kLimit);
  EXPECT_LT(buckets.sweeps(), kLimit);
  // The first address, with a failure against it, is still remembered.
  EXPECT_FALSE(buckets.of(address(0)).full());
}

}  // namespace

/*
 * Checks how a server address, pinned certificates and a sign-in token become a connection or an
 * exact error text. Table cases first run serverEndpoint() and readCertificates() without any
 * network. The rest dial a WsTestServer started inside the test process, mostly through dialTo(),
 * and outcome() reduces the result to "connected" or the error text while closing what was opened.
 * The server's options decide how it answers: a refusal status, a delay, or a TLS certificate from
 * a CA made for the test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "account/origin.h"
#include "link/dial.h"
#include "test_support.h"
#include "ws_test_server.h"

namespace zemlor {
namespace {

using namespace std::chrono_literals;
using testing::KeyPair;
using testing::ServerOptions;
using testing::TestCa;
using testing::WsTestServer;

// These texts are compared whole, so a change of wording in the client must be repeated here.
// FailedDialsLeaveNothingOpen spells out the sign-in text once more.
const char* const kInvalidAddress = "Некорректный адрес сервера";
const char* const kWssRequired = "Для удалённого сервера требуется WSS";
const char* const kInvalidCertificate = "Некорректный сертификат сервера";
const char* const kKeyRejected = "Сервер отклонил ключ подключения";
const char* const kCannotConnect = "Не удалось подключиться к серверу. Проверьте сеть и файл подключения";
const char* const kSignInRequired = "Требуется вход через Google";
const char* const kWithdrawn = "Доступ к этому серверу отозван. Попросите у хозяина сервера новое приглашение.";
const char* const kStale =
    "Сертификат сервера не совпадает с файлом приглашения. Попросите у хозяина сервера новый файл приглашения.";

struct EndpointCase {
  std::string url;
  std::string name;
  std::string expected;  // "host port target", or the error text
};
// GoogleTest finds PrintTo through the argument's namespace, so it has to stay beside the struct.
// Without it a failing case would be shown as raw bytes.
void PrintTo(const EndpointCase& c, std::ostream* os) { *os << testing::label(c.url); }

class ServerAddress : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(ServerAddress, GivesEndpointOrError) {
  DialTarget target = serverEndpoint(GetParam().url, GetParam().name);
  const Endpoint& e = target.endpoint;
  // One string holds the whole endpoint, so a single comparison covers every part. After an error
  // the endpoint's fields are ignored.
  std::string got = target.error ? target.error.text()
                                 : (e.tls ? "tls " : "") + e.host + " " + e.port + " " + e.hostHeader + " " + e.target;
  EXPECT_EQ(got, GetParam().expected) << GetParam().url;
}

INSTANTIATE_TEST_SUITE_P(
    Urls, ServerAddress,
    ::testing::Values(
        EndpointCase{"ws://127.0.0.1:47931/ws", "Гость 1A2B",
                     "127.0.0.1 47931 127.0.0.1:47931 /ws/account?name=%D0%93%D0%BE%D1%81%D1%82%D1%8C+1A2B"},
        EndpointCase{"ws://[::1]:47931/ws/", "", "::1 47931 [::1]:47931 /ws/account?name="},
        EndpointCase{"ws://[::ffff:127.0.0.1]:1/", "a", "::ffff:127.0.0.1 1 [::ffff:127.0.0.1]:1 /account?name=a"},
        EndpointCase{"ws://127.3.2.1", "a", "127.3.2.1 80 127.3.2.1 /account?name=a"},
        EndpointCase{"WSS://chat.example/ws?x=1&name=old#frag", "Bob & Co",
                     "tls chat.example 443 chat.example /ws/account?name=Bob+%26+Co&x=1"},
        EndpointCase{"wss://chat.example:9443/a//?b=2&a=1&a=0&%zz=1&c&d=%41+x", "~n-_.",
                     "tls chat.example 9443 chat.example:9443 /a//account?a=1&a=0&b=2&c=&d=A+x&name=~n-_."},
        EndpointCase{"wss://chat.example?name=a&name=b", "x", "tls chat.example 443 chat.example /account?name=x"},
        EndpointCase{"ws://localhost:47931/ws", "a", kWssRequired},
        EndpointCase{"ws://10.0.0.1/ws", "a", kWssRequired}, EndpointCase{"ws://[::2]/ws", "a", kWssRequired},
        EndpointCase{"https://chat.example/ws", "a", kWssRequired},
        EndpointCase{"http://127.0.0.1/ws", "a", kWssRequired},
        EndpointCase{"ws://@127.0.0.1:1/ws", "a", kInvalidAddress},
        EndpointCase{"wss://user:pw@chat.example/ws", "a", kInvalidAddress},
        EndpointCase{"", "a", kInvalidAddress}, EndpointCase{"ws:///ws", "a", kInvalidAddress},
        EndpointCase{"wss://:443/ws", "a", kInvalidAddress}, EndpointCase{"ws://127.0.0.1:x/", "a", kInvalidAddress},
        EndpointCase{"not a url", "a", kInvalidAddress}, EndpointCase{"ftp://@/", "a", kInvalidAddress},
        // Encoded characters that no host name holds: the NUL would cut the
        // name that the certificate is checked against.
        EndpointCase{"wss://chat.example%00.evil/ws", "a", kInvalidAddress},
        EndpointCase{"wss://chat%0a.example/ws", "a", kInvalidAddress},
        EndpointCase{"wss://chat%20example/ws", "a", kInvalidAddress},
        EndpointCase{"wss://chat%7f.example/ws", "a", kInvalidAddress}));

TEST(Certificates, ReadsEveryCertificateBlockAndSkipsTheRest) {
  TestCa ca("Zemlor test CA");
  KeyPair server = ca.issue({"IP:127.0.0.1"});
  std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  // The base64 in the broken block decodes, but to three zero bytes, which are no certificate.
  // With the junk and the private key skipped as well, the CA's and the server's certificates
  // remain, hence 2.
  EXPECT_EQ(readCertificates(broken + "junk\n" + server.keyPem + ca.certificatePem() + server.certificatePem).size(), 2u);
  EXPECT_TRUE(readCertificates(server.keyPem + broken).empty());
  EXPECT_TRUE(readCertificates("not a certificate").empty());
}

TEST(Certificates, ReadingGoesOnAfterADamagedBlock) {
  TestCa ca("Zemlor test CA");
  const std::string good = ca.certificatePem();
  const std::string damaged[] = {
      "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n",  // not base64
      "-----BEGIN CERTIFICATE-----\nAAAA\n",                              // never ends
      "-----BEGIN CERTIFICATE-----\nAAAA\n-----END PRIVATE KEY-----\n",  // ends as another type
  };
  for (const std::string& bad : damaged) {
    // A damaged block must not swallow the one after it, even when its own end line is missing.
    // The next line puts the damage between two good blocks, so both sides have to survive.
    EXPECT_EQ(readCertificates(bad + good).size(), 1u) << bad;
    EXPECT_EQ(readCertificates(good + bad + good).size(), 2u) << bad;
  }
}

// An empty certificate pins nothing, and an empty key sends no authorization header. The sign-in
// token is the same for every call.
Result<std::shared_ptr<Connection>> dialTo(const std::string& url, const std::string& certificate = "",
                                           const std::string& key = "", const std::string& name = "Гость 1A2B") {
  // Only the handshake limit is shortened; the other deadlines keep their defaults.
  LinkDeadlines fast;
  fast.handshake = 2s;
  return dial(Context::background(), url, key, certificate, name, "sign-in-token", fast);
}

// The connection is closed again at once; dial's caller owns it.
std::string outcome(const Result<std::shared_ptr<Connection>>& dialed) {
  // The connection pointer is followed only once an error has been ruled out.
  if (dialed.error) return dialed.error.text();
  dialed.value->closeNetwork();
  dialed.value->finish();
  return "connected";
}

TEST(Dial, CertificateTextWithoutCertificateFailsEvenForWs) {
  // Nothing needs to listen on port 1: the certificate text is judged before connecting, otherwise
  // this would end as kCannotConnect.
  EXPECT_EQ(outcome(dialTo("ws://127.0.0.1:1/ws", "no certificate here")), kInvalidCertificate);
  EXPECT_EQ(outcome(dialTo("ws://localhost:1/ws", "no certificate here")), kWssRequired);  // scheme first
}

TEST(Dial, SendsTheUpgradeRequest) {
  WsTestServer server(ServerOptions{});
  EXPECT_EQ(outcome(dialTo(server.url("/ws"))), "connected");
  EXPECT_EQ(outcome(dialTo(server.url("/ws"), "", "install-key", "Анна")), "connected");
  // Both connections must have ended before the recorded upgrades are read, so that the list holds
  // two entries in the order of the dials.
  ASSERT_TRUE(server.waitForEnded(2));
  auto seen = server.upgrades();
  ASSERT_EQ(seen.size(), 2u);
  // The name travels as percent-encoded UTF-8 with a space as "+": the first letter, U+0413,
  // becomes %D0%93.
  EXPECT_EQ(seen[0].target, "/ws/account?name=%D0%93%D0%BE%D1%81%D1%82%D1%8C+1A2B");
  EXPECT_EQ(seen[0].headers["x-zemlor-session"], "sign-in-token");
  // Absence is tested with count(), because operator[] would insert the missing header.
  EXPECT_EQ(seen[0].headers.count("authorization"), 0u);
  EXPECT_EQ(seen[0].headers["host"], "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(seen[0].headers.count("sec-websocket-protocol"), 0u);
  EXPECT_EQ(seen[0].headers.count("sec-websocket-extensions"), 0u);
  EXPECT_EQ(seen[0].headers.count("cookie"), 0u);
  EXPECT_EQ(seen[1].headers["authorization"], "Bearer install-key");
  EXPECT_EQ(seen[1].target, "/ws/account?name=%D0%90%D0%BD%D0%BD%D0%B0");
}

TEST(Dial, PlainWsOverIpv6Loopback) {
  ServerOptions options;
  options.address = "::1";
  WsTestServer server(options);
  EXPECT_EQ(outcome(dialTo(server.url("/"))), "connected");
}

struct RefusalCase {
  unsigned status;
  std::string expected;
  std::string reason;  // the refusal header's value; empty: none sent
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.status << " " << c.reason; }

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, MapsTheStatus) {
  ServerOptions options;
  options.refuseWith = GetParam().status;
  // With an empty reason the header is left out altogether, which is not the same as sending it
  // empty.
  if (!GetParam().reason.empty()) options.refusalHeaders = {{"X-Zemlor-Refusal", GetParam().reason}};
  WsTestServer server(options);
  auto dialed = dialTo(server.url());
  EXPECT_EQ(outcome(dialed), GetParam().expected);
  // The text is for the user, while callers tell errors apart by identity, so these two refusals
  // are checked both ways.
  if (GetParam().expected == kSignInRequired) EXPECT_TRUE(dialed.error.is(account::ErrSignInRequired));
  if (GetParam().expected == kWithdrawn) EXPECT_TRUE(dialed.error.is(ErrAccessWithdrawn));
}

// The reason counts only together with 401: "withdrawn" on a 403 still means a rejected key, and
// an unknown reason on a 401 falls back to the sign-in error. A 200 fails too, since a WebSocket
// upgrade is accepted only with 101.
INSTANTIATE_TEST_SUITE_P(Statuses, Refusal,
                         ::testing::Values(RefusalCase{401, kSignInRequired}, RefusalCase{401, kWithdrawn, "withdrawn"},
                                           RefusalCase{401, kSignInRequired, "something else"},
                                           RefusalCase{403, kKeyRejected}, RefusalCase{403, kKeyRejected, "withdrawn"},
                                           RefusalCase{404, kCannotConnect},
                                           RefusalCase{500, kCannotConnect}, RefusalCase{200, kCannotConnect}));

TEST(Dial, HandshakeSlowerThanTheLimitFails) {
  ServerOptions options;
  options.upgradeDelay = 3s;
  WsTestServer server(options);
  LinkDeadlines fast;
  // The server answers after 3 s, so the 300 ms limit has to end the dial. dialTo() fixes 2 s,
  // hence the direct call.
  fast.handshake = 300ms;
  auto dialed = dial(Context::background(), server.url(), "", "", "a", "t", fast);
  EXPECT_EQ(outcome(dialed), kCannotConnect);
}

TEST(Dial, NothingListening) {
  std::uint16_t port;
  {
    // The server lives only inside this block. Its port number outlasts it, which gives an address
    // where nobody listens any more.
    WsTestServer gone(ServerOptions{});
    port = gone.port();
  }
  EXPECT_EQ(outcome(dialTo("ws://127.0.0.1:" + std::to_string(port) + "/ws")), kCannotConnect);
}

// GoogleTest builds a new fixture for each test, so no CA is shared between tests.
class Tls : public ::testing::Test {
 protected:
  TestCa ca_{"Zemlor test CA"};
  TestCa otherCa_{"Another CA"};
};

TEST_F(Tls, PinnedRootAndLoopbackAddresses) {
  for (std::string address : {"127.0.0.1", "::1"}) {
    ServerOptions options;
    options.address = address;
    options.tls = ca_.issue({"IP:127.0.0.1", "IP:::1"});
    WsTestServer server(options);
    EXPECT_EQ(outcome(dialTo(server.url(), ca_.certificatePem())), "connected") << address;
    // Only the three letters of the scheme are replaced; substr(3) keeps everything from "://" on.
    std::string upper = "WSS" + server.url().substr(3);
    EXPECT_EQ(outcome(dialTo(upper, ca_.certificatePem())), "connected") << upper;
  }
}

// What the pinned certificates do not cover says that the file is stale.
TEST_F(Tls, RefusesWhatItCannotVerify) {
  ServerOptions forOtherHost;
  // The pinned CA did sign this certificate, so only the mismatch with the dialled address can
  // cause the refusal.
  forOtherHost.tls = ca_.issue({"DNS:chat.example", "IP:127.0.0.2"});
  WsTestServer wrongName(forOtherHost);
  EXPECT_EQ(outcome(dialTo(wrongName.url(), ca_.certificatePem())), kStale);

  ServerOptions options;
  options.tls = ca_.issue({"IP:127.0.0.1"});
  WsTestServer server(options);
  EXPECT_EQ(outcome(dialTo(server.url(), otherCa_.certificatePem())), kStale);  // pinned root differs
  EXPECT_EQ(outcome(dialTo(server.url())), kCannotConnect);  // not among the system's roots
  // One matching certificate among several pinned ones is enough, wherever it stands in the text.
  EXPECT_EQ(outcome(dialTo(server.url(), otherCa_.certificatePem() + ca_.certificatePem())), "connected");
}

// Whatever certificate is pinned is trusted as it is, self-signed or not.
TEST_F(Tls, PinnedCertificatesOfAChain) {
  const TestCa intermediate = ca_.intermediate("Zemlor test intermediate");
  ServerOptions options;
  options.tls = intermediate.issue({"IP:127.0.0.1"});  // the server sends leaf and intermediate
  WsTestServer server(options);
  const struct {
    const char* pinned;
    std::string pem;
    const char* expected;
  } cases[] = {
      {"self-signed root", ca_.certificatePem(), "connected"},
      {"intermediate only", intermediate.certificatePem(), "connected"},
      {"leaf and intermediate", options.tls->certificatePem, "connected"},
      {"an unrelated root", otherCa_.certificatePem(), kStale},
  };
  // One server serves all the cases, so the pinned text alone decides the result.
  for (const auto& c : cases) EXPECT_EQ(outcome(dialTo(server.url(), c.pem)), c.expected) << c.pinned;
}

std::size_t openDescriptors() {
  // Listing the folder opens a descriptor of its own, which is counted too. Each count includes
  // it, so comparisons between two counts still hold.
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator()));
}

TEST_F(Tls, FailedDialsLeaveNothingOpen) {
  ServerOptions refusing;
  refusing.refuseWith = 401;
  WsTestServer refused(refusing);
  ServerOptions slow;
  slow.upgradeDelay = 3s;
  WsTestServer slowServer(slow);
  ServerOptions tls;
  tls.tls = ca_.issue({"IP:127.0.0.1"});
  WsTestServer tlsServer(tls);
  LinkDeadlines fast;
  fast.handshake = 300ms;

  // Counted after the servers have started, because their sockets belong to this process as well.
  std::size_t before = openDescriptors();
  // Each round fails in three ways: by status, by certificate and by timeout. One descriptor lost
  // per dial would add nine in the end.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(outcome(dialTo(refused.url())), "Требуется вход через Google");
    EXPECT_EQ(outcome(dialTo(tlsServer.url(), otherCa_.certificatePem())), kStale);
    EXPECT_EQ(outcome(dial(Context::background(), slowServer.url(), "", "", "a", "t", fast)), kCannotConnect);
  }
  // Connections end on their own threads; give them a bounded while.
  for (int i = 0; i < 100 && openDescriptors() > before; ++i) std::this_thread::sleep_for(50ms);
  // The wait above lasts at most 100 times 50 ms, or 5 s, longer than the slow server's 3 s delay.
  // Fewer descriptors than before are fine.
  EXPECT_LE(openDescriptors(), before);
}

}  // namespace
}  // namespace zemlor

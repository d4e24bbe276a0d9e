// One HTTP request against a loopback server that answers with fixed bytes:
// what each body policy keeps at the edge of its limit, the bodies of
// answers nobody reads, and the scheme rule. The host's website client cuts
// a long body and the server's OpenID fetcher refuses one; a mix-up of the
// two, or a limit off by one byte, shows here.
#include "common/http.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace zemlor {
namespace {

constexpr std::size_t kLimit = 16;
constexpr std::chrono::seconds kTimeLimit{10};

// Answers every connection with `reply`, after reading the request's head.
class FixedServer {
 public:
  explicit FixedServer(std::string reply) : reply_(std::move(reply)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(listener_, 4);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FixedServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::string url(const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + "/";
  }

 private:
  void serve() {
    for (;;) {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      std::string head;
      char chunk[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(client, chunk, sizeof chunk);
        if (n <= 0) break;
        head.append(chunk, static_cast<std::size_t>(n));
      }
      for (std::size_t sent = 0; sent < reply_.size();) {
        const ssize_t n = ::send(client, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::shutdown(client, SHUT_WR);
      while (::read(client, chunk, sizeof chunk) > 0) {
      }
      ::close(client);
    }
  }

  std::string reply_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// An answer with a declared length, or one whose end is the connection's.
std::string answer(int status, const std::string& body, bool declared = true) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n";
  if (declared) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

const HttpStop kNeverStopped{[] { return false; }, {}};

struct BodyCase {
  const char* what;
  std::string reply;
  KeepBody keep;
  LongBody longBody;
  HttpOutcome outcome;
  long status;
  std::string body;
};

TEST(HttpRequest, KeepsWhatTheBodyPolicySays) {
  const std::string fits(kLimit, 'a');
  const std::string over = fits + "b";
  const BodyCase cases[] = {
      {"refused, at the limit", answer(200, fits), KeepBody::always, LongBody::refused, HttpOutcome::answered, 200, fits},
      {"refused, a byte over, declared", answer(200, over), KeepBody::always, LongBody::refused,
       HttpOutcome::noAnswer, 0, ""},
      {"refused, a byte over, undeclared", answer(200, over, false), KeepBody::always, LongBody::refused,
       HttpOutcome::noAnswer, 0, ""},
      {"refused keeps an error's body", answer(404, "gone"), KeepBody::always, LongBody::refused,
       HttpOutcome::answered, 404, "gone"},
      {"cut, at the limit", answer(200, fits), KeepBody::of200, LongBody::cut, HttpOutcome::answered, 200, fits},
      {"cut, a byte over", answer(200, over), KeepBody::of200, LongBody::cut, HttpOutcome::answered, 200, fits},
      {"cut, undeclared and long", answer(200, over + over, false), KeepBody::of200, LongBody::cut,
       HttpOutcome::answered, 200, fits},
      {"of200 drops an error's body", answer(500, "trace"), KeepBody::of200, LongBody::cut, HttpOutcome::answered,
       500, ""},
      {"never keeps a body", answer(200, "token"), KeepBody::never, LongBody::cut, HttpOutcome::answered, 200, ""},
      {"an empty body", answer(204, ""), KeepBody::of200, LongBody::cut, HttpOutcome::answered, 204, ""},
  };
  for (const auto& c : cases) {
    FixedServer server(c.reply);
    HttpRequest request;
    request.url = server.url();
    request.protocols = "http";
    request.keepBody = c.keep;
    request.timeLimit = kTimeLimit;
    request.maxBodyBytes = kLimit;
    request.longBody = c.longBody;
    const HttpAnswer got = httpRequest(request, kNeverStopped);
    EXPECT_EQ(got.outcome, c.outcome) << c.what << ": " << got.problem;
    EXPECT_EQ(got.status, c.status) << c.what;
    EXPECT_EQ(got.body, c.body) << c.what;
  }
}

TEST(HttpRequest, ReachesNoSchemeBeyondTheAllowedOnes) {
  FixedServer server(answer(200, "plain"));
  HttpRequest request;
  request.url = server.url("http");
  request.protocols = "https";
  request.timeLimit = kTimeLimit;
  request.maxBodyBytes = kLimit;
  const HttpAnswer got = httpRequest(request, kNeverStopped);
  EXPECT_EQ(got.outcome, HttpOutcome::noAnswer);
  EXPECT_FALSE(got.problem.empty());
}

TEST(HttpRequest, AStoppedCallerGetsNoAnswer) {
  FixedServer server(answer(200, "late"));
  HttpRequest request;
  request.url = server.url();
  request.protocols = "http";
  request.timeLimit = kTimeLimit;
  request.maxBodyBytes = kLimit;
  const HttpAnswer got = httpRequest(request, {[] { return true; }, {}});
  EXPECT_EQ(got.outcome, HttpOutcome::noAnswer);
  EXPECT_EQ(got.status, 0);
}

TEST(HttpRequest, IsNotSentWithoutATimeLimit) {
  HttpRequest request;
  request.url = "http://127.0.0.1:9/";
  request.protocols = "http";
  const HttpAnswer got = httpRequest(request, kNeverStopped);
  EXPECT_EQ(got.outcome, HttpOutcome::notStarted);
}

}  // namespace
}  // namespace zemlor

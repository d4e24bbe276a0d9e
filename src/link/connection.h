#pragma once
// One client-side WebSocket connection to the chat server. Its network I/O
// runs on a thread of its own, which finish() joins; the blocking calls below
// may come from any thread, so the reader task, Send and a closing
// Connect/Logout/shutdown can use one connection at once. It knows the wire
// and its deadlines; not what the messages say.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "context.h"

namespace zemlor {

inline constexpr std::size_t kMaxIncomingMessage = 2097152;  // counted over all fragments
inline constexpr std::size_t kMaxOutgoingMessage = 65536;

// Turns a host name into the addresses to try (IP address texts); blocking.
using NameResolver = std::function<std::vector<std::string>(const std::string& host, const std::string& port)>;

// Time limits of the server link. The defaults are the product's; tests
// shorten them.
struct LinkDeadlines {
  std::chrono::steady_clock::duration handshake = std::chrono::seconds(8);  // resolve to upgrade
  // A link the server has sent nothing on for this long, not even a pong to
  // our pings, is dead: Wi-Fi gone, a laptop resumed, a NAT that forgot us.
  std::chrono::steady_clock::duration read = std::chrono::seconds(45);
  // We ping on this rhythm, so that a server that only answers pings keeps
  // the link alive, and a dead one is noticed after three missed pongs.
  std::chrono::steady_clock::duration ping = std::chrono::seconds(15);
  std::chrono::steady_clock::duration control = std::chrono::seconds(1);    // close frames we send
  std::chrono::steady_clock::duration write = std::chrono::seconds(5);      // one whole Send
  // The resolver that the handshake deadline also bounds: the system's when
  // empty; tests inject a slow one.
  NameResolver resolve;
};

class Connection {
 public:
  virtual ~Connection() = default;

  // Waits for the next complete data message, text or binary. False when the
  // wait failed (deadline, close frame, read limit, broken network); the
  // connection is then unusable.
  virtual bool read(std::string& message) = 0;

  // Writes one text message within the write deadline. False on failure.
  virtual bool write(std::string_view text) = 0;

  // Closes the network connection at once, without a close frame.
  virtual void closeNetwork() = 0;

  // Ends as soon as closeNetwork is first called, from whichever thread, so
  // a reader waiting for the page on this connection's behalf can stop.
  virtual const Context& closing() const = 0;

  // Called once by the reader task after its last use of the connection:
  // returns once the I/O thread has ended. Never from the I/O thread.
  virtual void finish() = 0;
};

// Where and how dial opens a connection; everything already checked.
struct Endpoint {
  bool tls = false;
  std::string host;        // for resolving and certificate checks: no brackets
  std::string port;
  std::string hostHeader;  // the URL's authority as written, for the Host header
  std::string target;      // path and query
};

struct UpgradeRequest {
  std::string signInToken;    // "X-Zemlor-Session"
  std::string connectionKey;  // "Authorization: Bearer ...", when not empty
};

// Certificates in DER form; empty means the system's trusted roots.
using TrustedRoots = std::vector<std::string>;

struct Opened {
  std::shared_ptr<Connection> connection;  // set on success
  unsigned refusedStatus = 0;              // HTTP status of a refused upgrade, else 0
  bool certificateRejected = false;        // the server's certificate did not verify against the roots
  std::string refusal;                     // the refusal header of a refused upgrade, else empty
};

// How many connections' I/O threads are running in this process; for tests
// that show a closed link leaves none behind.
int linkThreadsRunning();

// Performs the whole opening handshake within deadlines.handshake; on any
// failure nothing stays open.
Opened openConnection(const Context& ctx, const Endpoint& endpoint, const TrustedRoots& roots,
                      const UpgradeRequest& request, const LinkDeadlines& deadlines);

}  // namespace zemlor

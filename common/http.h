#pragma once
// One HTTP request through libcurl, run to its end on the calling thread: the
// host's calls of the website and the chat server's calls of an OpenID
// provider. It knows the transfer and the limits it is handed; not which
// roots to trust, how long to wait, how much to read nor on which thread to
// run (each caller's own policy), and nothing of what an answer means.

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zemlor {

// Which answers' bodies are read; the transfer of any other ends at the
// first byte of its body, and it still counts as answered.
enum class KeepBody { never, of200, always };

// What a body longer than the limit becomes.
enum class LongBody {
  cut,      // its first maxBodyBytes, and the transfer ends there, answered
  refused,  // no answer at all (a declared length over the limit ends it before the body)
};

struct HttpRequest {
  std::string url;
  const char* protocols = "https";   // the schemes the URL may have, as CURLOPT_PROTOCOLS_STR
  std::vector<std::string> headers;  // "Name: value"; "Name:" removes one curl adds
  std::optional<std::string> post;   // the body of a POST; none: a GET
  // The whole request, connecting included; one without a limit is not sent.
  std::chrono::milliseconds timeLimit{0};
  KeepBody keepBody = KeepBody::always;
  std::size_t maxBodyBytes = 0;
  LongBody longBody = LongBody::refused;
  // Certificates are always verified, name included. Roots: pinnedRoots
  // (PEM) alone when given, neither the system's bundle nor its folder; else
  // the authorities of caFile when given; else the system's.
  std::string_view pinnedRoots;
  std::string caFile;
  std::string userAgent;   // none sent when empty
  CURLSH* share = nullptr;  // connections, DNS answers and TLS sessions shared with other requests
};

enum class HttpOutcome {
  answered,
  noAnswer,
  certificateRejected,  // the server's certificate did not verify (chain or name)
  notStarted,           // libcurl could not take the request on; `problem` says why
};

struct HttpAnswer {
  HttpOutcome outcome = HttpOutcome::noAnswer;
  long status = 0;      // the answer's status; 0 when none arrived
  std::string body;     // as KeepBody and the limit leave it
  std::string problem;  // curl's words when there is no answer, for a log
};

// How a caller ends a request early from another thread. `stopped` is asked
// between the transfer's steps, at least every few hundred milliseconds;
// `onStop`, when given, registers `wake` to run the moment the caller stops,
// and what it returns unregisters it when dropped.
struct HttpStop {
  std::function<bool()> stopped;
  std::function<std::shared_ptr<void>(std::function<void()> wake)> onStop;
};

// Once a process, before its first libcurl handle; every user calls it.
void initCurl();

// Runs the request until it is answered, fails, or `stop` ends it.
HttpAnswer httpRequest(const HttpRequest& request, const HttpStop& stop);

}  // namespace zemlor

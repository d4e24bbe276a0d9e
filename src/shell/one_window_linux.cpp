// The front door on Linux: a Unix socket in the user's runtime folder, one
// per profile, open to the user alone (a folder only the user may enter,
// and every caller's user checked). A lock file beside it orders the
// starts: each one either reaches a client that answers or, finding none,
// takes the socket's place before the next start may look.

#include "shell/one_window.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

namespace zemlor::shell {
namespace {

const char* const kNoAnswer = "Zemlor уже запущен, но не отвечает";

// A request is a verb line, then for an import the path as it is; a path
// is at most PATH_MAX (4096) bytes.
constexpr std::size_t kMostRequest = 8192;
const std::string kImport = "import\n";
const std::string kShow = "show\n";
const std::string kTaken = "ok";
// How long either side waits for the other's next bytes: a caller that
// stops mid-request must not hold the door, nor a frozen client the start.
constexpr int kPatienceSeconds = 5;
// A client killed a moment ago may still take a call into its socket's
// queue and drop it as it goes; the next call then finds nobody. Only a
// client that stays silent this many times is reported.
constexpr int kCalls = 3;

// Closes a descriptor when it goes out of scope.
struct Descriptor {
  int fd = -1;
  explicit Descriptor(int fd = -1) : fd(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Descriptor& operator=(Descriptor&&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// The profile's text as a short name that stays the same from build to
// build (unlike std::hash), so that an upgraded client finds the running
// one: 64-bit FNV-1a in hex.
std::string shortName(const std::string& text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return hex;
}

// The doors' folder in the user's runtime folder, made for the user alone;
// none without a runtime folder, or when the folder is not the user's own
// and closed to others.
std::optional<std::string> doorFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || runtime[0] != '/') return std::nullopt;
  const std::string folder = std::string(runtime) + "/zemlor";
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
      (info.st_mode & 077) != 0)
    return std::nullopt;
  return folder;
}

std::optional<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// Held until the descriptor closes; -1 when the lock file cannot be had.
Descriptor takeLock(const std::string& path) {
  Descriptor lock{::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (lock.fd < 0) return lock;
  while (::flock(lock.fd, LOCK_EX) != 0) {
    if (errno != EINTR) return Descriptor{};
  }
  return lock;
}

void bePatient(int fd) {
  const timeval patience{kPatienceSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
}

bool sendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Everything up to the other side's end, or none when it sends more than
// `most` bytes, stops sending for too long, or fails.
std::optional<std::string> receiveAll(int fd, std::size_t most) {
  std::string text;
  char chunk[1024];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(chunk, static_cast<std::size_t>(n));
    if (text.size() > most) return std::nullopt;
  }
}

std::string requestText(const StartRequest& request) {
  return request.importAsked ? kImport + request.file : kShow;
}

std::optional<StartRequest> parseRequest(const std::string& text) {
  if (text == kShow) return StartRequest{};
  if (text.starts_with(kImport)) return StartRequest{true, text.substr(kImport.size())};
  return std::nullopt;
}

enum class Call { taken, noAnswer, nobody };

Call callRunningClient(const sockaddr_un& address, const StartRequest& request) {
  const Descriptor call{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (call.fd < 0) return Call::nobody;
  // Nothing there (ENOENT) or nobody listening (ECONNREFUSED): no client runs.
  if (::connect(call.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return Call::nobody;
  bePatient(call.fd);
  if (!sendAll(call.fd, requestText(request)) || ::shutdown(call.fd, SHUT_WR) != 0) return Call::noAnswer;
  return receiveAll(call.fd, kTaken.size()) == kTaken ? Call::taken : Call::noAnswer;
}

class UnixDoor : public FrontDoor {
 public:
  UnixDoor(Descriptor listening, std::string path, std::string lockPath)
      : listening_(std::move(listening)), path_(std::move(path)), lockPath_(std::move(lockPath)) {}

  // Under the lock, so that a start meanwhile either reaches this door or
  // finds it gone, and never has its own new door unlinked by this one.
  ~UnixDoor() override {
    const Descriptor lock = takeLock(lockPath_);
    ::shutdown(listening_.fd, SHUT_RDWR);  // ends the waiting accept
    if (thread_.joinable()) thread_.join();
    ::unlink(path_.c_str());
  }

  void open(std::function<void(StartRequest)> arrived) override {
    thread_ = std::thread([this, arrived = std::move(arrived)] {
      for (;;) {
        const Descriptor caller{::accept4(listening_.fd, nullptr, nullptr, SOCK_CLOEXEC)};
        if (caller.fd < 0 && (errno == EINTR || errno == ECONNABORTED)) continue;
        if (caller.fd < 0) return;
        if (std::optional<StartRequest> request = take(caller.fd)) arrived(std::move(*request));
      }
    });
  }

 private:
  // The request of a caller running as this user, answered as taken.
  static std::optional<StartRequest> take(int caller) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(caller, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::getuid()) return std::nullopt;
    bePatient(caller);
    const std::optional<std::string> text = receiveAll(caller, kMostRequest);
    std::optional<StartRequest> request = text ? parseRequest(*text) : std::nullopt;
    if (request && !sendAll(caller, kTaken)) return std::nullopt;
    return request;
  }

  const Descriptor listening_;
  const std::string path_;
  const std::string lockPath_;
  std::thread thread_;
};

}  // namespace

Claim claimWindow(const std::string& profile, const StartRequest& request) {
  const std::optional<std::string> folder = doorFolder();
  if (!folder) return {};
  const std::string name = *folder + "/" + shortName(profile);
  const std::string path = name + ".socket";
  const std::optional<sockaddr_un> address = socketAddress(path);
  if (!address) return {};
  Descriptor lock = takeLock(name + ".lock");
  if (lock.fd < 0) return {};

  for (int call = 1;; ++call) {
    const Call answered = callRunningClient(*address, request);
    if (answered == Call::taken) return {.handedOver = true};
    if (answered == Call::nobody) break;
    if (call == kCalls) return {.error = Error(kNoAnswer)};
  }
  // No client answers there: what stands at the path is a crashed client's.
  ::unlink(path.c_str());
  Descriptor listening{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (listening.fd < 0) return {};
  const mode_t before = ::umask(077);  // the socket for the user alone
  const bool bound = ::bind(listening.fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0;
  ::umask(before);
  if (!bound || ::listen(listening.fd, 8) != 0) return {};
  return {.door = std::make_unique<UnixDoor>(std::move(listening), path, name + ".lock")};
}

}  // namespace zemlor::shell

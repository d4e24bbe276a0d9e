// The front door on this platform: a later start of the same profile hands
// its request over, other profiles keep their own door, a caller that sends
// nonsense holds nobody up, and neither a door a killed client left behind
// nor one dying with the call in its queue blocks the next start.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "shell/one_window.h"
#include "test_support.h"

namespace zemlor::shell {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Each request that reaches the door, one at a time.
class Arrivals {
 public:
  void open(FrontDoor& door) {
    door.open([this](StartRequest request) {
      std::lock_guard lock(mu_);
      next_.set_value(std::move(request));
    });
  }
  StartRequest next() {
    StartRequest request = next_.get_future().get();
    std::lock_guard lock(mu_);
    next_ = {};
    return request;
  }

 private:
  std::mutex mu_;
  std::promise<StartRequest> next_;
};

std::filesystem::path onlyDoor(const std::filesystem::path& runtime) {
  std::filesystem::path socket;
  for (const auto& entry : std::filesystem::directory_iterator(runtime / "zemlor"))
    if (entry.path().extension() == ".socket") socket = entry.path();
  return socket;
}

sockaddr_un addressOf(const std::filesystem::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  return address;
}

// Connects to the only door in the runtime folder and sends `bytes`, then
// closes without waiting for an answer.
void strayCall(const std::filesystem::path& runtime, const std::string& bytes) {
  const sockaddr_un address = addressOf(onlyDoor(runtime));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::close(fd);
}

class OneWindow : public ::testing::Test {
 protected:
  TempDir runtime_;
  ScopedEnv env_{"XDG_RUNTIME_DIR", runtime_.path().string()};
};

TEST_F(OneWindow, ALaterStartOfTheSameProfileHandsItsRequestOver) {
  Arrivals arrivals;  // outlives the door, whose thread calls it
  Claim first = claimWindow("profile A", {});
  ASSERT_TRUE(first.door);
  arrivals.open(*first.door);

  const StartRequest cases[] = {{true, "/home/friend/Загрузки/anya.zemlor"}, {false, ""}, {true, ""}, {true, "/a\nb"}};
  for (const StartRequest& c : cases) {
    Claim later = claimWindow("profile A", c);
    EXPECT_TRUE(later.handedOver);
    EXPECT_FALSE(later.door);
    const StartRequest arrived = arrivals.next();
    EXPECT_EQ(arrived.importAsked, c.importAsked);
    EXPECT_EQ(arrived.file, c.file);
  }
}

TEST_F(OneWindow, AnotherProfileHasADoorOfItsOwn) {
  Claim first = claimWindow("profile A", {});
  Claim other = claimWindow("profile B", {});
  EXPECT_TRUE(first.door);
  EXPECT_FALSE(other.handedOver);
  EXPECT_TRUE(other.door);
}

TEST_F(OneWindow, NonsenseFromACallerIsDroppedAndTheNextStartStillGetsThrough) {
  Arrivals arrivals;  // outlives the door, whose thread calls it
  Claim first = claimWindow("profile A", {});
  ASSERT_TRUE(first.door);
  arrivals.open(*first.door);
  for (const std::string& bytes : {std::string("open sesame"), std::string(), std::string(20000, 'x'), std::string("show")})
    strayCall(runtime_.path(), bytes);

  EXPECT_TRUE(claimWindow("profile A", {true, "/friend.zemlor"}).handedOver);
  EXPECT_EQ(arrivals.next().file, "/friend.zemlor");
}

TEST_F(OneWindow, ADoorLeftBehindDoesNotBlockTheNextStart) {
  std::filesystem::path socket;
  {
    Claim first = claimWindow("profile A", {});
    ASSERT_TRUE(first.door);
    socket = onlyDoor(runtime_.path());
  }
  // As a killed client leaves it: the socket file stays, nobody listens.
  const sockaddr_un address = addressOf(socket);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  ASSERT_TRUE(std::filesystem::exists(socket));

  Claim next = claimWindow("profile A", {});
  EXPECT_FALSE(next.handedOver);
  EXPECT_FALSE(next.error);
  EXPECT_TRUE(next.door);
}

TEST_F(OneWindow, AClientThatDiesWithTheCallInItsQueueIsNoReasonToGiveUp) {
  std::filesystem::path socket;
  {
    Claim first = claimWindow("profile A", {});
    ASSERT_TRUE(first.door);
    socket = onlyDoor(runtime_.path());
  }
  // A client killed a moment ago: its socket still takes the call into its
  // queue, and goes without answering.
  const sockaddr_un address = addressOf(socket);
  const int dying = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(::bind(dying, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(dying, 8), 0);
  std::thread death([dying] {
    pollfd waiting{dying, POLLIN, 0};
    ::poll(&waiting, 1, -1);  // a call is in the queue
    ::close(dying);
  });

  Claim next = claimWindow("profile A", {});
  death.join();
  EXPECT_FALSE(next.error) << next.error.text();
  EXPECT_TRUE(next.door);
}

TEST_F(OneWindow, WithoutARuntimeFolderEveryStartIsOnItsOwn) {
  ScopedEnv unset("XDG_RUNTIME_DIR", std::nullopt);
  Claim first = claimWindow("profile A", {});
  EXPECT_FALSE(first.handedOver);
  EXPECT_FALSE(first.door);
}

}  // namespace
}  // namespace zemlor::shell

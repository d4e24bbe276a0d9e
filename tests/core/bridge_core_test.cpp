// The bridge core on its own, as every shell backend uses it: calls given as
// text, replies taken as they come, on the core's real threads.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/bridge_core.h"
#include "test_support.h"

namespace zemlor::shell {
namespace {

using Args = std::vector<std::string>;
using namespace std::chrono_literals;

// Replies as the backend would take them, from any thread.
class Replies {
 public:
  std::function<void(Reply)> sink() {
    return [this](Reply reply) {
      std::lock_guard lock(mu_);
      replies_.push_back(std::move(reply));
      changed_.notify_all();
    };
  }
  // The reply to `id`, waiting (bounded) for it; none when it never came.
  std::optional<Reply> to(const std::string& id, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    std::optional<Reply> found;
    changed_.wait_for(lock, limit, [&] {
      for (const Reply& reply : replies_)
        if (reply.id == id) found = reply;
      return found.has_value();
    });
    return found;
  }
  // The reply to `id` as one text: "ok: ...", "error: ..." or "none".
  std::string said(const std::string& id) {
    auto reply = to(id);
    if (!reply) return "none";
    return (reply->ok ? "ok: " : "error: ") + reply->text;
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return replies_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Reply> replies_;
};

// A gate calls wait at until the test opens it; it counts who waits.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mu_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --waiting_;
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  bool waitForWaiting(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return waiting_ == n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
  int waiting_ = 0;
};

Method echo() {
  return {.arity = 2, .run = [](const Args& a) { return Result<std::string>{"\"" + a[0] + a[1] + "\"", {}}; }};
}

TEST(BridgeCore, RunsACallAndRepliesWithItsResultOrItsError) {
  Settings settings;
  settings.bound["Echo"] = echo();
  settings.bound["Fail"] = {.arity = 0, .run = [](const Args&) { return Result<std::string>{"null", Error("не вышло")}; }};
  Replies replies;
  BridgeCore core(settings, replies.sink());
  core.start();
  core.call("1", "Echo", R"(["a","б"])");
  core.call("2", "Fail", "[]");
  EXPECT_EQ(replies.said("1"), "ok: \"aб\"");
  EXPECT_EQ(replies.said("2"), "error: не вышло");
}

TEST(BridgeCore, RefusesACallItCannotMatchWithoutRunningIt) {
  int runs = 0;
  Settings settings;
  settings.bound["Echo"] = {.arity = 2, .run = [&runs](const Args&) {
                              ++runs;
                              return Result<std::string>{"null", {}};
                            }};
  Replies replies;
  BridgeCore core(settings, replies.sink());
  core.start();
  const std::vector<std::pair<std::string, std::string>> wrong = {
      {"Nobody", R"(["a","b"])"}, {"Echo", R"(["a"])"},    {"Echo", R"(["a","b","c"])"},
      {"Echo", R"(["a",1])"},     {"Echo", R"(["a",null])"}, {"Echo", R"({"0":"a","1":"b"})"},
      {"Echo", R"(["a","b")"},    {"Echo", ""}};
  for (std::size_t i = 0; i < wrong.size(); ++i) {
    const std::string id = std::to_string(i);
    core.call(id, wrong[i].first, wrong[i].second);
    const auto reply = replies.to(id);
    ASSERT_TRUE(reply) << wrong[i].second;
    EXPECT_FALSE(reply->ok) << wrong[i].second;
    EXPECT_FALSE(reply->text.empty());
  }
  core.finish();
  EXPECT_EQ(runs, 0);
}

TEST(BridgeCore, CallsWaitForTheStartHook) {
  Gate startup;
  Settings settings;
  settings.bound["Echo"] = echo();
  settings.startup = [&startup] { startup.pass(); };
  Replies replies;
  BridgeCore core(settings, replies.sink());
  core.start();
  ASSERT_TRUE(startup.waitForWaiting(1));
  core.call("1", "Echo", R"(["a","b"])");
  EXPECT_FALSE(replies.to("1", 200ms));  // still held by the hook
  startup.open();
  const auto reply = replies.to("1");
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->ok);
}

// Sign-ins that wait in the browser hold none of the threads the other
// calls need, and a newer one still finds a thread of its own.
TEST(BridgeCore, CallsWaitingForTheUserDoNotHoldUpTheOthers) {
  Gate browser;
  Settings settings;
  settings.bound["Echo"] = echo();
  settings.bound["Login"] = {.arity = 0,
                             .run = [&browser](const Args&) {
                               browser.pass();
                               return Result<std::string>{"null", {}};
                             },
                             .waitsForUser = true};
  Replies replies;
  BridgeCore core(settings, replies.sink());
  core.start();
  core.call("first", "Login", "[]");
  core.call("second", "Login", "[]");
  ASSERT_TRUE(browser.waitForWaiting(2));
  for (int i = 0; i < 20; ++i) core.call(std::to_string(i), "Echo", R"(["a","b"])");
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(replies.to(std::to_string(i))) << i;
  browser.open();
  EXPECT_TRUE(replies.to("first"));
  EXPECT_TRUE(replies.to("second"));
}

// Finishing waits for the calls that run and drops those not begun, so
// nothing the calls use is touched once it returns.
TEST(BridgeCore, FinishWaitsForRunningCallsAndDropsTheRest) {
  Gate held;
  std::atomic<int> begun = 0;
  Settings settings;
  settings.bound["Login"] = {.arity = 0,
                             .run = [&](const Args&) {
                               ++begun;
                               held.pass();
                               return Result<std::string>{"null", {}};
                             },
                             .waitsForUser = true};
  Replies replies;
  BridgeCore core(settings, replies.sink());
  core.start();
  for (int i = 0; i < 3; ++i) core.call(std::to_string(i), "Login", "[]");
  ASSERT_TRUE(held.waitForWaiting(2));  // the third waits for a thread
  std::atomic<bool> finished = false;
  std::thread finishing([&] {
    core.finish();
    finished = true;
  });
  EXPECT_FALSE(replies.to("0", 200ms));
  EXPECT_FALSE(finished.load());
  held.open();
  finishing.join();
  EXPECT_EQ(begun.load(), 2);
  EXPECT_EQ(replies.count(), 2u);
  core.call("late", "Login", "[]");  // refused, never run
  EXPECT_EQ(begun.load(), 2);
}

TEST(BridgeCore, ACallWithNoThreadIsRefusedWithItsMethodsText) {
  Settings settings;
  settings.bound["Send"] = {.arity = 0, .run = [](const Args&) { return Result<std::string>{"null", {}}; },
                            .refusal = "Соединение прервано"};
  settings.bound["Server"] = {.arity = 0, .run = [](const Args&) { return Result<std::string>{"null", {}}; }};
  Replies replies;
  BridgeCore core(settings, replies.sink());
  {
    zemlor::testing::NoNewThreads noThreads;
    core.start();  // runs the hook here instead
    core.call("send", "Send", "[]");
    core.call("server", "Server", "[]");
  }
  EXPECT_EQ(replies.said("send"), "error: Соединение прервано");
  EXPECT_TRUE(replies.said("server").starts_with("error: ")) << "the shell's own text when a method has none";
  EXPECT_NE(replies.said("server"), "error: ");
}

}  // namespace
}  // namespace zemlor::shell

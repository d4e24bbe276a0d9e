#pragma once
// Small fixtures shared by the core tests: a Host that records events, an
// in-memory token store, environment variables and temporary folders that
// restore themselves.

#include <pthread.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <ostream>
#include <string_view>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app.h"
#include "signin/token_store.h"

namespace zemlor::testing {

// A short, plain-ASCII label for a test parameter, safe inside CTest names.
inline std::string label(std::string_view text) {
  std::string out;
  for (unsigned char c : text.substr(0, 48)) out += std::isalnum(c) || c == '.' || c == ':' || c == '/' ? char(c) : '_';
  return out.empty() ? "empty" : out;
}

struct Event {
  std::string channel;
  std::string session;
  std::string json;
};

class RecordingHost : public Host {
 public:
  void emit(const std::string& channel, const std::string& session, const std::string& json) override {
    std::lock_guard lock(mu_);
    events_.push_back({channel, session, json});
    changed_.notify_all();
  }
  // While held, stands for a page that is behind: the emitting reader waits
  // until release, or gives up when `until` ends.
  bool emitWhenRoom(const Context& until, const std::string& channel, const std::string& session,
                    std::string&& json) override {
    auto wake = until.onDone([this] {
      std::lock_guard lock(mu_);
      changed_.notify_all();
    });
    std::unique_lock lock(mu_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_ || until.done(); });
    --waiting_;
    if (held_) return false;
    events_.push_back({channel, session, std::move(json)});
    changed_.notify_all();
    return true;
  }
  void openUrl(const std::string& url) override {
    std::lock_guard lock(mu_);
    opened_.push_back(url);
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mu_);
    return opened_;
  }

  void hold() { setHeld(true); }
  void release() { setHeld(false); }

  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Waits (bounded) until at least n events have been emitted.
  bool waitForEvents(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return events_.size() >= n; });
  }
  // Waits (bounded) until exactly n emits are held up.
  bool waitForWaiting(int n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return waiting_ == n; });
  }

 private:
  void setHeld(bool held) {
    std::lock_guard lock(mu_);
    held_ = held;
    changed_.notify_all();
  }

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
  std::vector<std::string> opened_;
  bool held_ = false;
  int waiting_ = 0;
};

// Stands in for the platform's secret store, which its own tests cover.
class MemoryTokenStore : public TokenStore {
 public:
  std::string loadToken(const std::string& origin) override {
    std::lock_guard lock(mu_);
    auto found = tokens_.find(origin);
    return found == tokens_.end() ? "" : found->second;
  }
  Error storeToken(const std::string& origin, const std::string& token) override {
    std::lock_guard lock(mu_);
    if (token.empty())
      tokens_.erase(origin);
    else
      tokens_[origin] = token;
    return {};
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> tokens_;
};

class ScopedEnv {
 public:
  // Sets the variable, or unsets it when value is none.
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// While it lives, no new thread of this process can start: the default stack
// of a new thread is made larger than the address space, so creating one
// fails for real (EAGAIN), as it does when a system runs out of resources.
class NoNewThreads {
 public:
  NoNewThreads() { setDefaultStackSize(std::size_t{1} << 48, &saved_); }
  ~NoNewThreads() { setDefaultStackSize(saved_, nullptr); }
  NoNewThreads(const NoNewThreads&) = delete;
  NoNewThreads& operator=(const NoNewThreads&) = delete;

 private:
  static void setDefaultStackSize(std::size_t size, std::size_t* previous) {
    pthread_attr_t attr;
    pthread_getattr_default_np(&attr);
    if (previous) pthread_attr_getstacksize(&attr, previous);
    pthread_attr_setstacksize(&attr, size);
    pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
  }
  std::size_t saved_ = 0;
};

class TempDir {
 public:
  TempDir() {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() / ("zemlor-core-" + std::to_string(random()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::string& name, const std::string& contents) const {
    std::filesystem::path file = path_ / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << contents;
    return file;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace zemlor::testing

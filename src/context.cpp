#include "context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace zemlor {

struct Context::State {
  std::mutex mu;
  bool ended = false;
  unsigned long long nextId = 1;
  std::map<unsigned long long, std::function<void()>> callbacks;
  std::shared_ptr<Context::Subscription> parentLink;  // keeps the child registered with its parent
  // Held while a callback runs, so that unsubscribing waits for it to finish.
  std::recursive_mutex running;

  void end() {
    std::map<unsigned long long, std::function<void()>> toRun;
    {
      std::lock_guard lock(mu);
      if (ended) return;
      ended = true;
      toRun.swap(callbacks);
    }
    std::lock_guard run(running);
    for (auto& [id, f] : toRun) f();
  }

  // Runs f when the state ends, at once if it has: for the state's own
  // clean-up, which no Subscription handle could withdraw without keeping
  // the state alive from inside.
  void atEnd(std::function<void()> f) {
    {
      std::lock_guard lock(mu);
      if (!ended) {
        callbacks.emplace(nextId++, std::move(f));
        return;
      }
    }
    f();
  }
};

namespace {

// The deadlines of every timed context in the process, watched by one
// thread instead of one thread per context. The thread starts when a
// deadline is added and leaves once none is pending; the next deadline joins
// it before starting another, and so does the end of the process. So no
// watcher is left running once the last timed context has ended, and none is
// ever let go unjoined.
class DeadlineWatch {
 public:
  // Ordered by time first: the first entry is the next to pass.
  using Key = std::pair<Context::Clock::time_point, unsigned long long>;

  ~DeadlineWatch() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Throws std::system_error when no watcher thread can be started.
  Key add(Context::Clock::time_point when, std::weak_ptr<Context::State> state) {
    std::lock_guard lock(mu_);
    const Key key{when, nextId_++};
    if (!watching_) {
      if (thread_.joinable()) thread_.join();  // a watcher that found nothing left, already on its way out
      thread_ = std::thread(&DeadlineWatch::watch, this);
      watching_ = true;
    }
    pending_.emplace(key, std::move(state));
    changed_.notify_all();  // the new deadline may be the first to pass
    return key;
  }

  void withdraw(const Key& key) {
    std::lock_guard lock(mu_);
    pending_.erase(key);
  }

 private:
  // Ends each context whose deadline has passed, earliest first, and leaves
  // once none is pending. A context is ended outside the lock, since its
  // callbacks withdraw deadlines.
  void watch() {
    std::unique_lock lock(mu_);
    while (!pending_.empty() && !stopping_) {
      const auto first = pending_.begin();
      if (Context::Clock::now() < first->first.first) {
        changed_.wait_until(lock, first->first.first);
        continue;
      }
      std::weak_ptr<Context::State> due = std::move(first->second);
      pending_.erase(first);
      lock.unlock();
      if (auto state = due.lock()) state->end();
      lock.lock();
    }
    watching_ = false;
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::map<Key, std::weak_ptr<Context::State>> pending_;
  unsigned long long nextId_ = 1;
  bool watching_ = false;  // the thread runs watch() and will see what is added
  bool stopping_ = false;
  std::thread thread_;
};

DeadlineWatch& deadlines() {
  static DeadlineWatch watch;
  return watch;
}

}  // namespace

Context Context::background() { return Context(std::make_shared<State>()); }

std::pair<Context, Context::CancelFn> Context::withCancel(const Context& parent) {
  auto child = std::make_shared<State>();
  std::weak_ptr<State> weak = child;
  auto link = parent.onDone([weak] {
    if (auto s = weak.lock()) s->end();
  });
  child->parentLink = std::shared_ptr<Subscription>(std::move(link));
  CancelFn cancel = [weak] {
    if (auto s = weak.lock()) s->end();
  };
  return {Context(child), cancel};
}

// A parent with an earlier deadline ends this context through its own.
std::pair<Context, Context::CancelFn> Context::withTimeout(const Context& parent, Clock::duration limit) {
  auto [ctx, cancel] = withCancel(parent);
  try {
    const DeadlineWatch::Key key = deadlines().add(Clock::now() + limit, ctx.state_);
    // However the context ends, its deadline is watched no longer.
    ctx.state_->atEnd([key] { deadlines().withdraw(key); });
  } catch (const std::system_error&) {
    // No thread to watch the time limit: end at once rather than run unbounded.
    ctx.state_->end();
  }
  return {ctx, cancel};
}
bool Context::done() const {
  std::lock_guard lock(state_->mu);
  return state_->ended;
}

std::unique_ptr<Context::Subscription> Context::onDone(std::function<void()> f) const {
  unsigned long long id;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->ended) {
      id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(f));
      return std::make_unique<Subscription>(state_, id);
    }
  }
  f();
  return std::make_unique<Subscription>(state_, 0);
}

Context::Subscription::~Subscription() {
  if (id_ == 0) return;
  {
    std::lock_guard lock(state_->mu);
    if (state_->callbacks.erase(id_) > 0) return;
  }
  // Already taken by end(): wait until the callbacks have run.
  std::lock_guard wait(state_->running);
}

}  // namespace zemlor

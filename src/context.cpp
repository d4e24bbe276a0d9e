#include "context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace zemlor {

struct Context::State {
  std::mutex mu;
  std::condition_variable changed;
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
    changed.notify_all();
    std::lock_guard run(running);
    for (auto& [id, f] : toRun) f();
  }
};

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

std::pair<Context, Context::CancelFn> Context::withTimeout(const Context& parent, Clock::duration limit) {
  auto [ctx, cancel] = withCancel(parent);
  auto state = ctx.state_;
  const auto until = Clock::now() + limit;
  // One short-lived watcher per timed context; it leaves as soon as the
  // context ends, so a cancelled attempt frees it at once. A parent with an
  // earlier deadline ends this context through its own watcher.
  try {
    std::thread([state, until] {
      {
        std::unique_lock lock(state->mu);
        state->changed.wait_until(lock, until, [&] { return state->ended; });
      }
      state->end();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to watch the time limit: end at once rather than run unbounded.
    state->end();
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

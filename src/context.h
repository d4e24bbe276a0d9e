#pragma once
// Cancellable operations with time limits. A Context is a cheap handle to
// shared state; deriving one gives a child that ends when its parent ends,
// when its cancel function is called, or when its deadline passes.

#include <chrono>
#include <functional>
#include <memory>

namespace zemlor {

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using CancelFn = std::function<void()>;  // safe to call many times, from any thread
  class Subscription;
  struct State;

  // The root context: no deadline, never cancelled.
  static Context background();
  static std::pair<Context, CancelFn> withCancel(const Context& parent);
  static std::pair<Context, CancelFn> withTimeout(const Context& parent, Clock::duration limit);

  bool done() const;

  // Runs f once when the context ends (at once, on this thread, if it already
  // has). The returned handle unregisters f when destroyed; f never runs after
  // the handle's destructor has returned.
  [[nodiscard]] std::unique_ptr<Subscription> onDone(std::function<void()> f) const;

  class Subscription {
   public:
    Subscription(std::shared_ptr<State> state, unsigned long long id) : state_(std::move(state)), id_(id) {}
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

   private:
    std::shared_ptr<State> state_;
    unsigned long long id_;
  };

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace zemlor

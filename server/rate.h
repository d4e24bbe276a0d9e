// A token bucket: bursts up to `burst`, then `perSecond` on average.
#pragma once

#include <algorithm>
#include <chrono>

namespace zemlor::server {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  TokenBucket(double perSecond, double burst) : perSecond_(perSecond), burst_(burst), tokens_(burst) {}

  // Takes one token; false when none is left.
  bool take() {
    refill();
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }
  bool empty() {
    refill();
    return tokens_ < 1;
  }
  bool full() {
    refill();
    return tokens_ >= burst_;
  }

 private:
  void refill() {
    auto now = Clock::now();
    tokens_ = std::min(burst_, tokens_ + std::chrono::duration<double>(now - last_).count() * perSecond_);
    last_ = now;
  }

  double perSecond_;
  double burst_;
  double tokens_;
  Clock::time_point last_ = Clock::now();
};

}  // namespace zemlor::server

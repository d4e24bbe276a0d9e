#pragma once
// One place in a count of open connections, held for as long as the seat
// lives: the callback server of the browser sign-in and the chat server both
// limit their connections by such counts. It knows the count; not what the
// limit is nor what a connection does.

#include <cstddef>
#include <memory>
#include <utility>

namespace zemlor {

class Seat {
 public:
  // `owner` keeps the count alive while the seat lives; null where the count
  // outlives every seat anyway.
  Seat(std::shared_ptr<void> owner, std::size_t& count) : owner_(std::move(owner)), count_(&count) { ++*count_; }
  explicit Seat(std::size_t& count) : Seat(nullptr, count) {}
  Seat(Seat&& other) noexcept : owner_(std::move(other.owner_)), count_(std::exchange(other.count_, nullptr)) {}
  Seat& operator=(Seat&&) = delete;
  ~Seat() {
    if (count_) --*count_;
  }

 private:
  std::shared_ptr<void> owner_;
  std::size_t* count_;
};

}  // namespace zemlor

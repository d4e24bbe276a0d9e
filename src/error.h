#pragma once
// Host failures carry one fixed Russian sentence meant for the user; there are
// no error codes. A failure that callers must recognise is one shared Error
// value, compared by identity with is().

#include <memory>
#include <string>
#include <utility>

namespace zemlor {

class Error {
 public:
  Error() = default;  // success
  explicit Error(std::string text)
      : text_(std::make_shared<const std::string>(std::move(text))) {}

  explicit operator bool() const { return text_ != nullptr; }  // true on failure
  const std::string& text() const {
    static const std::string none;
    return text_ ? *text_ : none;
  }
  // Identity, not text: a copy of a shared error is that error.
  bool is(const Error& other) const { return text_ && text_ == other.text_; }

 private:
  std::shared_ptr<const std::string> text_;
};

template <class T>
struct Result {
  T value{};
  Error error;
};

}  // namespace zemlor

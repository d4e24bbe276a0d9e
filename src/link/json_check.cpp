#include "link/json_check.h"

#include <array>
#include <bitset>
#include <cstdint>

namespace zemlor {
namespace {

constexpr int kMaxDepth = 10000;

// Bytes that end the fast scan inside a string: the quote, the backslash and
// the control characters, which must be escaped.
constexpr std::array<bool, 256> kStringStop = [] {
  std::array<bool, 256> stop{};
  for (int c = 0; c < 0x20; ++c) stop[c] = true;
  stop['"'] = true;
  stop['\\'] = true;
  return stop;
}();

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

class Checker {
 public:
  explicit Checker(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // Iterative, so a deeply nested message cannot exhaust the stack; one bit
  // per open container says whether it is an object.
  bool valid() {
    for (;;) {
      if (!openValue()) return false;
      if (!closeContainers()) return false;
      if (depth_ == 0) {
        skipSpace();
        return p_ == end_;
      }
    }
  }

 private:
  // Reads one value; an opened container is entered and its first element
  // read, so on return the checker expects what follows a value.
  bool openValue() {
    for (;;) {
      skipSpace();
      if (p_ == end_) return false;
      switch (*p_) {
        case '{':
        case '[': {
          if (depth_ == kMaxDepth) return false;  // an empty container counts as a level too
          bool object = *p_ == '{';
          ++p_;
          skipSpace();
          if (p_ < end_ && *p_ == (object ? '}' : ']')) {
            ++p_;
            return true;
          }
          inObject_[depth_++] = object;
          if (object && !memberName()) return false;
          continue;  // the first element
        }
        case '"':
          return string();
        case 't':
          return literal("true");
        case 'f':
          return literal("false");
        case 'n':
          return literal("null");
        default:
          return number();
      }
    }
  }

  // After a value: closes finished containers; stops after a separator with
  // the checker expecting the next value (or at the top level).
  bool closeContainers() {
    while (depth_ > 0) {
      skipSpace();
      if (p_ == end_) return false;
      bool object = inObject_[depth_ - 1];
      if (*p_ == ',') {
        ++p_;
        return !object || memberName();
      }
      if (*p_ != (object ? '}' : ']')) return false;
      ++p_;
      --depth_;
    }
    return true;
  }

  bool memberName() {
    skipSpace();
    if (p_ == end_ || *p_ != '"' || !string()) return false;
    skipSpace();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    return true;
  }

  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool string() {
    ++p_;  // opening quote
    for (;;) {
      while (p_ < end_ && !kStringStop[static_cast<std::uint8_t>(*p_)]) ++p_;
      if (p_ == end_) return false;
      char c = *p_++;
      if (c == '"') return true;
      if (c != '\\') return false;  // a raw control character
      if (p_ == end_) return false;
      switch (*p_++) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          break;
        case 'u':
          for (int i = 0; i < 4; ++i, ++p_)
            if (p_ == end_ || !isHex(*p_)) return false;
          break;
        default:
          return false;
      }
    }
  }

  bool number() {
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
    }
    return true;
  }

  bool digits() {
    const char* start = p_;
    while (p_ < end_ && isDigit(*p_)) ++p_;
    return p_ != start;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  const char* p_;
  const char* end_;
  int depth_ = 0;
  std::bitset<kMaxDepth> inObject_;
};

}  // namespace

bool isValidJson(std::string_view text) { return Checker(text).valid(); }

}  // namespace zemlor

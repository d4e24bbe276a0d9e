#include "link/json_members.h"

#include <boost/json/error.hpp>
#include <boost/json/parse.hpp>
#include <strings.h>

namespace zemlor {
namespace {

namespace json = boost::json;

bool isScalarByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' ||
         c == '.';
}

// Walks the text once. Tokens are found here; each string, number and
// literal is checked (and a string decoded) by Boost.JSON on its own, where
// no nesting is involved. Containers are tracked on an explicit stack.
class MemberReader {
 public:
  MemberReader(std::string_view text, const MemberRules& rules)
      : p_(text.data()), end_(text.data() + text.size()), rules_(rules) {
    options_.allow_invalid_utf8 = rules.invalidUtf8Allowed;
  }

  TextMembers read() {
    out_.values.resize(rules_.names.size());
    skipSpace();
    if (p_ == end_) return failed(json::error::incomplete);
    if (*p_ == '{') {
      if (!members()) return out_;
    } else {
      // Checked first, so that broken JSON is reported as such.
      json::value top = json::string();
      if (*p_ == 'n' ? !scalar(&top) : !skipValue()) return out_;
      if (!top.is_null()) return failed(json::error::not_object);
    }
    if (!rules_.restIgnored) {
      skipSpace();
      if (p_ != end_) return failed(json::error::extra_data);
    }
    return out_;
  }

 private:
  // The top-level object: named members are taken in order, the rest skipped.
  bool members() {
    ++p_;
    skipSpace();
    if (p_ < end_ && *p_ == '}') return ++p_, true;
    for (;;) {
      std::string name;
      if (!memberName(&name)) return false;
      skipSpace();
      const int field = fieldOf(name);
      if (field < 0) {
        if (!skipValue()) return false;
      } else if (!takeText(out_.values[field])) {
        return false;
      }
      skipSpace();
      if (p_ == end_) return fail(json::error::incomplete);
      const char c = *p_++;
      if (c == '}') return true;
      if (c != ',') return fail(json::error::syntax);
    }
  }

  int fieldOf(const std::string& name) const {
    for (std::size_t i = 0; i < rules_.names.size(); ++i) {
      const std::string_view wanted = rules_.names[i];
      if (name.size() == wanted.size() && strncasecmp(name.data(), wanted.data(), name.size()) == 0)
        return static_cast<int>(i);
    }
    return -1;
  }

  // A named member: text replaces the field, null leaves it, anything else fails.
  bool takeText(std::string& field) {
    if (p_ == end_) return fail(json::error::incomplete);
    json::value value;
    if (*p_ == '"') {
      if (!string(&value)) return false;
    } else if (*p_ == '{' || *p_ == '[' || !scalar(&value)) {
      return fail(json::error::not_string);
    }
    if (value.is_null()) return true;
    if (!value.is_string()) return fail(json::error::not_string);
    field.assign(value.get_string().data(), value.get_string().size());
    return true;
  }

  // One whole value of any depth, checked but not kept.
  bool skipValue() {
    std::string closers;  // the closing bracket of every open container, innermost last
    for (;;) {
      skipSpace();
      if (p_ == end_) return fail(json::error::incomplete);
      if (*p_ == '{' || *p_ == '[') {
        const char closer = *p_ == '{' ? '}' : ']';
        ++p_;
        skipSpace();
        if (p_ < end_ && *p_ == closer) {
          ++p_;
        } else {
          closers += closer;
          if (closer == '}' && !memberName(nullptr)) return false;
          continue;  // its first element
        }
      } else if (!(*p_ == '"' ? string(nullptr) : scalar(nullptr))) {
        return false;
      }
      // After a value: close finished containers, or go on to the next element.
      for (;;) {
        if (closers.empty()) return true;
        skipSpace();
        if (p_ == end_) return fail(json::error::incomplete);
        const char c = *p_++;
        if (c == closers.back()) {
          closers.pop_back();
        } else if (c == ',') {
          if (closers.back() == '}' && !memberName(nullptr)) return false;
          break;
        } else {
          return fail(json::error::syntax);
        }
      }
    }
  }

  // A member name and its colon; the name decoded when asked for.
  bool memberName(std::string* name) {
    skipSpace();
    if (p_ == end_) return fail(json::error::incomplete);
    if (*p_ != '"') return fail(json::error::syntax);
    json::value decoded;
    if (!string(name ? &decoded : nullptr)) return false;
    if (name) name->assign(decoded.get_string().data(), decoded.get_string().size());
    skipSpace();
    if (p_ == end_) return fail(json::error::incomplete);
    if (*p_++ != ':') return fail(json::error::syntax);
    return true;
  }

  bool string(json::value* decoded) {
    const char* start = p_++;
    while (p_ < end_ && *p_ != '"') p_ += *p_ == '\\' && end_ - p_ > 1 ? 2 : 1;
    if (p_ >= end_) return fail(json::error::incomplete);
    ++p_;
    return check({start, static_cast<std::size_t>(p_ - start)}, decoded);
  }

  bool scalar(json::value* decoded) {
    const char* start = p_;
    while (p_ < end_ && isScalarByte(*p_)) ++p_;
    if (p_ == start) return fail(json::error::syntax);
    return check({start, static_cast<std::size_t>(p_ - start)}, decoded);
  }

  bool check(std::string_view token, json::value* decoded) {
    boost::system::error_code ec;
    json::value value = json::parse(token, ec, {}, options_);
    if (ec) return fail(ec);
    if (decoded) *decoded = std::move(value);
    return true;
  }

  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool fail(boost::system::error_code ec) {
    out_.error = ec;
    return false;
  }
  TextMembers failed(boost::system::error_code ec) {
    fail(ec);
    return out_;
  }

  const char* p_;
  const char* end_;
  const MemberRules& rules_;
  json::parse_options options_;
  TextMembers out_;
};

}  // namespace

TextMembers readTextMembers(std::string_view text, const MemberRules& rules) {
  return MemberReader(text, rules).read();
}

}  // namespace zemlor

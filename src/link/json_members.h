#pragma once
// Reads a few text members out of one JSON object without building the
// document, as the connection file and the website's answers are read.
// Members with other names are only checked for syntax, iteratively, so their
// nesting depth is never a reason to refuse the text.

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zemlor {

struct MemberRules {
  std::vector<std::string_view> names;  // matched without regard to letter case (ASCII)
  bool invalidUtf8Allowed = false;      // raw bytes inside strings that are not valid UTF-8
  bool restIgnored = false;             // anything after the value is not looked at; else only white space may follow
};

struct TextMembers {
  // One per name, in the order of the rules: the last text value given under
  // that name; empty when missing or null.
  std::vector<std::string> values;
  // Invalid JSON, a value other than an object or null, or a value under one
  // of the names that is neither text nor null (wherever it comes).
  boost::system::error_code error;
};

// A top-level null gives every value empty.
TextMembers readTextMembers(std::string_view text, const MemberRules& rules);

}  // namespace zemlor

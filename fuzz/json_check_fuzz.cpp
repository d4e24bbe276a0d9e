// The relay's JSON check on any bytes: it never crashes, and it accepts
// whatever Boost.JSON accepts with the same allowances (bytes that are not
// UTF-8 inside strings, nesting up to 10,000 levels).

#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "link/json_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool valid = zemlor::isValidJson(text);

  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;
  options.max_depth = 10000;
  boost::system::error_code ec;
  boost::json::parse(text, ec, {}, options);
  if (!ec) FUZZ_CHECK(valid);
  return 0;
}

// The reader of the connection file and of the website's answers on any
// bytes: it never crashes, and whatever it accepts as a whole text is valid
// JSON by the relay's own check.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "link/json_check.h"
#include "link/json_members.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const zemlor::TextMembers file = zemlor::readTextMembers(text, {{"url", "token", "certificate", "website"}, true, false});
  FUZZ_CHECK(file.values.size() == 4);
  // The relay's check refuses nesting deeper than 10,000 levels; no input this
  // short nests that deep.
  if (!file.error && size < 10000) FUZZ_CHECK(zemlor::isValidJson(text));

  const zemlor::TextMembers answer = zemlor::readTextMembers(text, {{"token"}, false, true});
  FUZZ_CHECK(answer.values.size() == 1);
  return 0;
}

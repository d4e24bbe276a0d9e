#pragma once
// Text written into JSON by the shell: the one escaper the bridge script's
// values and the host events' sources share. It knows nothing of what the
// text means.

#include <string>
#include <string_view>

namespace zemlor::shell {

// A JSON string holding `text`. Control characters are escaped, so none of
// the page's batch separators (U+001D to U+001F) can occur in it raw.
std::string jsonString(std::string_view text);

}  // namespace zemlor::shell

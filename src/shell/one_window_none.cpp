// Where no front door is built yet (a named pipe would serve on Windows):
// every start has a window of its own.

#include "shell/one_window.h"

namespace zemlor::shell {

Claim claimWindow(const std::string&, const StartRequest&) { return {}; }

}  // namespace zemlor::shell

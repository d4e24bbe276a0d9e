// Process entry: the App record bound into the desktop shell's window.

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app.h"
#include "link/config.h"
#include "link/dial.h"
#include "shell/profile.h"
#include "shell/shell.h"
#include "signin/login.h"
#include "signin/token_store.h"

namespace {

using zemlor::Error;
using zemlor::Result;
using zemlor::shell::Method;

// The page files compiled into the executable.
constexpr const char* kPageRoot = ":/frontend/src";

// The one log line the host ever writes, for a start that fails: local time
// and the error's text.
void logFailure(const Error& error) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::fprintf(stderr, "%s %s\n", stamp, error.text().c_str());
  std::fflush(stderr);
}

[[noreturn]] void fatal(const Error& error) {
  logFailure(error);
  std::quick_exit(1);
}

// The connection file to take in before starting: `zemlor --import FILE`, or
// `zemlor FILE`, which is what opening an invite file in a file manager runs
// (the desktop entry's %f).
struct ImportRequest {
  bool asked = false;
  std::string file;  // empty when --import came without one: it cannot be opened
};

ImportRequest importRequest(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "--import") return {true, argc == 3 ? argv[2] : ""};
  if (argc == 2 && argv[1][0] != '-' && argv[1][0] != '\0') return {true, argv[1]};
  return {};
}

Result<std::string> nothing(Error error) { return {"null", std::move(error)}; }

// Each with the text it is refused with when the system has no thread left
// for it: what its own failure to reach the server or to start says. The
// sign-in waits for the person in the browser.
std::map<std::string, Method> boundOperations(zemlor::App& app, zemlor::shell::Shell& shell) {
  using Args = std::vector<std::string>;
  return {
      {"Connect", {.arity = 2, .run = [&app](const Args& a) { return nothing(app.Connect(a[0], a[1])); },
                   .refusal = zemlor::kDialFailed}},
      {"Send", {.arity = 2, .run = [&app](const Args& a) { return nothing(app.Send(a[0], a[1])); },
                .refusal = zemlor::kLinkInterrupted}},
      {"Login", {.arity = 0, .run = [&app](const Args&) { return nothing(app.Login()); },
                 .refusal = zemlor::kNoListener, .waitsForUser = true}},
      {"Logout", {.arity = 0, .run = [&app](const Args&) { return nothing(app.Logout()); }}},
      {"HasSession",
       {.arity = 0, .run = [&app](const Args&) { return Result<std::string>{app.HasSession() ? "true" : "false", {}}; }}},
      {"Server", {.arity = 0, .run = [&app](const Args&) { return app.Server(); }}},
      {"OpenLink", {.arity = 1, .run = [&app](const Args& a) { return nothing(app.OpenLink(a[0])); }}},
      {"Desktop", {.arity = 1, .run = [&shell](const Args& a) { return shell.desktop(a[0]); }}},
  };
}

// The web view opens a debugging port whenever QTWEBENGINE_REMOTE_DEBUGGING
// is set, which may be meant for another program; this client opens one only
// when asked by its own variable (ADDRESS:PORT).
void chooseRemoteDebugging() {
  const char* asked = std::getenv("ZEMLOR_REMOTE_DEBUGGING");
  if (asked && *asked)
    ::setenv("QTWEBENGINE_REMOTE_DEBUGGING", asked, 1);
  else
    ::unsetenv("QTWEBENGINE_REMOTE_DEBUGGING");
}

}  // namespace

int main(int argc, char** argv) {
  chooseRemoteDebugging();
  const ImportRequest import = importRequest(argc, argv);
  auto shell = zemlor::shell::makeShell(argc, argv);

  if (import.asked) {
    // A file that fails the check must not stand in for the one that works.
    if (Error refused = zemlor::importConfig(import.file)) {
      logFailure(refused);
      shell->alert("Zemlor", refused.text());
      std::quick_exit(1);
    }
  }

  // The shell has joined every bound call by the time run returns, so the
  // record goes before the process ends. Its context ends after shutdown,
  // so that a dial or a website call still running gives up then rather
  // than hold the exit back.
  zemlor::Context hostContext = zemlor::Context::background();
  zemlor::Context::CancelFn endHostContext;
  std::tie(hostContext, endHostContext) = zemlor::Context::withCancel(hostContext);
  auto app = std::make_unique<zemlor::App>(*shell, zemlor::platformTokenStore());

  zemlor::shell::Settings settings;
  settings.title = "Zemlor";
  settings.width = 1200;
  settings.height = 790;
  settings.minWidth = 780;
  settings.minHeight = 540;
  settings.background = {18, 20, 24};
  settings.pageRoot = kPageRoot;
  // Tests point the window at their own page folder; the product never sets this.
  if (const char* testPage = std::getenv("ZEMLOR_TEST_PAGE_DIR"); testPage && *testPage) settings.pageRoot = testPage;
  settings.profileFolder = zemlor::shell::legacyProfileFolder(std::getenv("APPDATA"));
  settings.boundName = "App";
  settings.bound = boundOperations(*app, *shell);
  settings.startup = [&app, &hostContext] { app->startup(hostContext); };
  settings.shutdown = [&app, &endHostContext] {
    app->shutdown();
    endHostContext();
  };

  if (Error error = shell->run(settings)) fatal(error);
  app.reset();

  // Threads below the record (a name lookup the system cannot interrupt)
  // may still run; end without running static destructors under them.
  std::fflush(nullptr);
  std::quick_exit(0);
}

// Process entry: the App record bound into the desktop shell's window.

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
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

// Each with the text it is rejected with when the system has no thread left
// for it: what its own failure to reach the server or to start says.
std::map<std::string, Method> boundOperations(zemlor::App& app, zemlor::shell::Shell& shell) {
  using Args = std::vector<std::string>;
  return {
      {"Connect", {2, [&app](const Args& a) { return nothing(app.Connect(a[0], a[1])); }, zemlor::kDialFailed}},
      {"Send", {2, [&app](const Args& a) { return nothing(app.Send(a[0], a[1])); }, zemlor::kLinkInterrupted}},
      {"Login", {0, [&app](const Args&) { return nothing(app.Login()); }, zemlor::kNoListener}},
      {"Logout", {0, [&app](const Args&) { return nothing(app.Logout()); }}},
      {"HasSession", {0, [&app](const Args&) { return Result<std::string>{app.HasSession() ? "true" : "false", {}}; }}},
      {"Server", {0, [&app](const Args&) { return app.Server(); }}},
      {"OpenLink", {1, [&app](const Args& a) { return nothing(app.OpenLink(a[0])); }}},
      {"Desktop", {1, [&shell](const Args& a) { return shell.desktop(a[0]); }}},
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

  // Bound calls run on threads of their own and may still be finishing when
  // the window has gone, so the record lives as long as the process.
  auto* app = new zemlor::App(*shell, zemlor::platformTokenStore());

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
  settings.startup = [app] { app->startup(zemlor::Context::background()); };
  settings.shutdown = [app] { app->shutdown(); };

  if (Error error = shell->run(settings)) fatal(error);

  // Worker threads may still hold the record; end without running static
  // destructors under them.
  std::fflush(nullptr);
  std::quick_exit(0);
}

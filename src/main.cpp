// Process entry: the App record bound into the desktop shell's window.

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

#include "app.h"
#include "link/config.h"
#include "link/dial.h"
#include "shell/json_text.h"
#include "shell/one_window.h"
#include "shell/profile.h"
#include "shell/shell.h"
#include "signin/login.h"
#include "signin/token_store.h"

namespace {

using zemlor::Error;
using zemlor::Result;
using zemlor::shell::Method;
using zemlor::shell::StartRequest;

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

// Also in a message box, for someone who started the client by opening a
// file and sees no terminal.
[[noreturn]] void refuseStart(zemlor::shell::Shell& shell, const Error& error) {
  logFailure(error);
  shell.alert("Zemlor", error.text());
  std::quick_exit(1);
}

// What this start asks: a connection file to take in (`zemlor --import
// FILE`, or `zemlor FILE`, which is what opening an invite file in a file
// manager runs, the desktop entry's %f), or only the window. The path is
// made absolute, as a running client it is handed to has another working
// folder; `--import` without a file keeps it empty: it cannot be opened.
StartRequest startRequest(int argc, char** argv) {
  StartRequest request;
  if (argc >= 2 && std::string_view(argv[1]) == "--import") {
    request = {true, argc == 3 ? argv[2] : ""};
  } else if (argc == 2 && argv[1][0] != '-' && argv[1][0] != '\0') {
    request = {true, argv[1]};
  }
  std::error_code ec;
  if (!request.file.empty()) request.file = std::filesystem::absolute(request.file, ec).string();
  return request;
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The folders this client's profile lives in: where an imported connection
// file goes and where the web view keeps its storage. Clients apart in
// either stay apart; a later start with the same ones reaches the first.
std::string profileName() {
  return zemlor::userConfigFile().string() + '\n' + environment("APPDATA") + '\n' + environment("XDG_DATA_HOME") +
         '\n' + environment("HOME");
}

// The page's channel for a connection file a later start handed over: {}
// once it is taken in, {"error": TEXT} when it is refused.
constexpr const char* kConnectionFileChannel = "connection-file";

// In the running client, on the front door's thread: a later start's file
// is taken in with the checks and texts of a start with it, the page told
// what came of it, and the window brought forward in any case.
void answerLaterStart(const StartRequest& request, zemlor::App& app, zemlor::shell::Shell& shell) {
  if (request.importAsked) {
    if (Error refused = zemlor::importConfig(request.file)) {
      logFailure(refused);
      shell.emit(kConnectionFileChannel, "", "{\"error\":" + zemlor::shell::jsonString(refused.text()) + "}");
    } else {
      app.ConnectionFileReplaced();
      shell.emit(kConnectionFileChannel, "", "{}");
    }
  }
  shell.raise();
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
  const StartRequest request = startRequest(argc, argv);
  // One window per profile: a client already running takes this start's
  // request, and this start ends.
  zemlor::shell::Claim claim = zemlor::shell::claimWindow(profileName(), request);
  if (claim.handedOver) std::quick_exit(0);
  auto shell = zemlor::shell::makeShell(argc, argv);
  if (claim.error) refuseStart(*shell, claim.error);

  if (request.importAsked) {
    // A file that fails the check must not stand in for the one that works.
    if (Error refused = zemlor::importConfig(request.file)) {
      claim.door.reset();  // the next start finds no door of a client that never ran
      refuseStart(*shell, refused);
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
  settings.shutdown = [&app, &endHostContext, &claim] {
    // Closed first: a start from now on opens a window of its own rather
    // than hand its file to a client on its way out.
    claim.door.reset();
    app->shutdown();
    endHostContext();
  };

  if (claim.door) claim.door->open([&app, &shell](StartRequest later) { answerLaterStart(later, *app, *shell); });
  Error ended = shell->run(settings);
  claim.door.reset();  // when the window never opened; no later start reaches the record from here on
  if (ended) fatal(ended);
  app.reset();

  // Threads below the record (a name lookup the system cannot interrupt)
  // may still run; end without running static destructors under them.
  std::fflush(nullptr);
  std::quick_exit(0);
}

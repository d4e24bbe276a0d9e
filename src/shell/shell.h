#pragma once
// The desktop shell: one window whose web view shows the page files and binds
// one object to the page script. The host core sees only this interface and
// the Host port; the toolkit stays behind it. With the bridge core
// (bridge_core.h, page_events.h) this is all a backend implements
// (docs/backends.md); it knows no toolkit and nothing of the App record.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "error.h"
#include "host.h"

namespace zemlor::shell {

struct Color {
  int red = 0;
  int green = 0;
  int blue = 0;
};

// One method of the bound object. It gets exactly `arity` text arguments from
// the page and answers the JSON text of its result ("null" for none) or an
// error whose text the page's promise rejects with.
struct Method {
  int arity = 0;
  std::function<Result<std::string>(const std::vector<std::string>& args)> run;
  // The rejection when no thread can be had for a call (the system is out of
  // threads); empty gives the shell's own text.
  std::string refusal;
  // Whether a call may wait minutes for the person (a sign-in in the
  // browser): such calls get threads of their own, so that they never hold
  // up the others.
  bool waitsForUser = false;
};

struct Settings {
  std::string title;
  int width = 0;
  int height = 0;
  int minWidth = 0;
  int minHeight = 0;
  Color background;

  // Folder of the page files; a name starting with ":/" is the compiled-in tree.
  std::string pageRoot;
  std::string startDocument = "index.html";

  // Where the web view keeps its profile (Web Storage among it); empty picks
  // the shell's default (see defaultProfileFolder).
  std::string profileFolder;

  // The one bound object: its global name in the page and its methods.
  std::string boundName;
  std::map<std::string, Method> bound;

  // Start hook: on a call thread once the page has begun to load. Bound
  // calls wait until it has returned. End hook: on the calling thread after
  // the window has closed; run returns once the calls still running have
  // ended, so the end hook should end whatever waits long.
  std::function<void()> startup;
  std::function<void()> shutdown;
};

class Shell : public Host {
 public:
  // Opens the window and runs it until it closes and `shutdown` has
  // returned. Fails when the page files or the window cannot be opened.
  virtual Error run(const Settings& settings) = 0;
  // Instead of the window: shows the text in a message box until the user
  // closes it, for someone who started the client by opening a file and
  // sees no terminal. Shows nothing where no display is reachable.
  virtual void alert(const std::string& title, const std::string& text) = 0;
  // From any thread, while the window runs: the page's report of what shows
  // outside its window (desktop.h has its form), answered with the JSON text
  // of what the desktop offers. Fails on a malformed report or once the
  // window has gone.
  virtual Result<std::string> desktop(const std::string& report) = 0;
  // From any thread, while the window runs: shows the window (also from the
  // tray or minimised) and brings it to the front, as when the client is
  // started again. Nothing once the window has gone.
  virtual void raise() = 0;
};

// The shell of this platform. Keeps argc/argv for the toolkit.
std::unique_ptr<Shell> makeShell(int& argc, char** argv);

}  // namespace zemlor::shell

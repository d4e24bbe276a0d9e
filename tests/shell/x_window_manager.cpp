// The window manager's part in focus and attention, for tests on a bare X
// server (which has none):
//   zemlor-x-window-manager run      says that it handles window activation
//       (_NET_SUPPORTED on the root window) and prints "ready"; then prints
//       "attention TITLE" for each window that asks to be marked as demanding
//       attention and "activate TITLE" for each that asks to be activated,
//       which it then gives the input focus. Ends after five minutes at most.
//   zemlor-x-window-manager unfocus  takes the input focus from every window
// Exit status 2 on bad use or without a display.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr unsigned kRunSeconds = 300;

struct Atoms {
  Atom supported;
  Atom activeWindow;
  Atom wmState;
  Atom demandsAttention;
};

std::string title(Display* display, Window window) {
  char* name = nullptr;
  if (XFetchName(display, window, &name) == 0 || name == nullptr) return {};
  std::string result(name);
  XFree(name);
  return result;
}

void report(const char* what, const std::string& windowTitle) {
  std::printf("%s %s\n", what, windowTitle.c_str());
  std::fflush(stdout);
}

// A window asks through a _NET_WM_STATE message to the root window: data 0
// is 1 for "add", data 1 and 2 the states.
bool asksForAttention(const XClientMessageEvent& message, const Atoms& atoms) {
  return message.message_type == atoms.wmState && message.format == 32 && message.data.l[0] == 1 &&
         (Atom(message.data.l[1]) == atoms.demandsAttention || Atom(message.data.l[2]) == atoms.demandsAttention);
}

int run(Display* display) {
  const Window root = DefaultRootWindow(display);
  const Atoms atoms{XInternAtom(display, "_NET_SUPPORTED", False), XInternAtom(display, "_NET_ACTIVE_WINDOW", False),
                    XInternAtom(display, "_NET_WM_STATE", False),
                    XInternAtom(display, "_NET_WM_STATE_DEMANDS_ATTENTION", False)};
  // Attention requests come either way; only activation is announced.
  XChangeProperty(display, root, atoms.supported, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&atoms.activeWindow), 1);
  XSelectInput(display, root, SubstructureNotifyMask | StructureNotifyMask);
  XSync(display, False);
  std::printf("ready\n");
  std::fflush(stdout);
  alarm(kRunSeconds);
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type != ClientMessage) continue;
    const XClientMessageEvent& message = event.xclient;
    if (asksForAttention(message, atoms)) {
      report("attention", title(display, message.window));
    } else if (message.message_type == atoms.activeWindow) {
      report("activate", title(display, message.window));
      XSetInputFocus(display, message.window, RevertToParent, CurrentTime);
      XFlush(display);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s run|unfocus\n", argv[0]);
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 2;
  if (std::strcmp(argv[1], "run") == 0) return run(display);
  if (std::strcmp(argv[1], "unfocus") != 0) return 2;
  XSetInputFocus(display, None, RevertToNone, CurrentTime);
  XSync(display, False);
  XCloseDisplay(display);
  return 0;
}

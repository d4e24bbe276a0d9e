// The window manager's side of focus and attention, for tests on a bare X
// server (which has no window manager):
//   zemlor-x-attention unfocus   takes the input focus from every window
//   zemlor-x-attention watch     prints "ready", then the title of each window
//                                that asks to be marked as demanding attention,
//                                one a line; ends after two minutes at most
// Exit status 2 on bad use or without a display.

#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr unsigned kWatchSeconds = 120;

// A window asks through a _NET_WM_STATE message to the root window:
// data 0 is 1 for "add", data 1 and 2 the states.
bool asksForAttention(const XClientMessageEvent& message, Atom wmState, Atom demandsAttention) {
  return message.message_type == wmState && message.format == 32 && message.data.l[0] == 1 &&
         (Atom(message.data.l[1]) == demandsAttention || Atom(message.data.l[2]) == demandsAttention);
}

int watch(Display* display) {
  const Atom wmState = XInternAtom(display, "_NET_WM_STATE", False);
  const Atom demandsAttention = XInternAtom(display, "_NET_WM_STATE_DEMANDS_ATTENTION", False);
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask | StructureNotifyMask);
  XSync(display, False);
  std::printf("ready\n");
  std::fflush(stdout);
  alarm(kWatchSeconds);
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type != ClientMessage || !asksForAttention(event.xclient, wmState, demandsAttention)) continue;
    char* name = nullptr;
    XFetchName(display, event.xclient.window, &name);
    std::printf("%s\n", name ? name : "");
    std::fflush(stdout);
    if (name) XFree(name);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s unfocus|watch\n", argv[0]);
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 2;
  if (std::strcmp(argv[1], "watch") == 0) return watch(display);
  if (std::strcmp(argv[1], "unfocus") != 0) return 2;
  XSetInputFocus(display, None, RevertToNone, CurrentTime);
  XSync(display, False);
  XCloseDisplay(display);
  return 0;
}

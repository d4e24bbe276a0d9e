// Closes every top-level window with the given title the way a window manager
// does: a WM_DELETE_WINDOW message. Exit status 1 when no such window exists.

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Gives an empty string for a window without a name. The text is copied before XFree releases
// Xlib's buffer.
std::string title(Display* display, Window window) {
  char* name = nullptr;
  if (XFetchName(display, window, &name) == 0 || name == nullptr) return {};
  std::string result(name);
  XFree(name);
  return result;
}

// Walks the whole tree below parent and returns how many messages it sent. Direct children of the
// root aren't enough, because many window managers put a client's window inside a frame of their
// own.
int closeMatching(Display* display, Window parent, const std::string& wanted) {
  Window root = 0, unused = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, parent, &root, &unused, &children, &count) == 0) return 0;
  int closed = 0;
  for (unsigned i = 0; i < count; ++i) {
    if (title(display, children[i]) == wanted) {
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = children[i];
      event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
      event.xclient.format = 32;
      event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
      event.xclient.data.l[1] = CurrentTime;
      // With an empty event mask the X server delivers the event to the client that created the
      // window.
      XSendEvent(display, children[i], False, NoEventMask, &event);
      ++closed;
    }
    // Descends into matching windows too, so a nested match is also counted.
    closed += closeMatching(display, children[i], wanted);
  }
  if (children) XFree(children);
  return closed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s TITLE\n", argv[0]);
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "cannot open the display\n");
    return 2;
  }
  const int closed = closeMatching(display, DefaultRootWindow(display), argv[1]);
  // Also flushes requests still queued, such as the last XSendEvent.
  XCloseDisplay(display);
  // Zero means a message was sent, not that a window has closed.
  return closed > 0 ? 0 : 1;
}

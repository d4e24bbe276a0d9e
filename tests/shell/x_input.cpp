// Sends one key press and release to the window with the given title, for
// tests of which keys reach the page:
//   zemlor-x-input TITLE KEYSYM [ctrl] [alt] [shift]
// Exit status 1 when no such window exists.

#include <X11/Xlib.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

Window findWindow(Display* display, Window parent, const std::string& wanted) {
  Window root = 0, unused = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, parent, &root, &unused, &children, &count) == 0) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(display, children[i], &name) && name) {
      if (wanted == name) found = children[i];
      XFree(name);
    }
    if (!found) found = findWindow(display, children[i], wanted);
  }
  if (children) XFree(children);
  return found;
}

void sendKey(Display* display, Window window, const char* keysym, unsigned state) {
  XKeyEvent event{};
  event.display = display;
  event.window = window;
  event.root = DefaultRootWindow(display);
  event.subwindow = None;
  event.time = CurrentTime;
  event.x = event.y = event.x_root = event.y_root = 1;
  event.same_screen = True;
  event.state = state;
  event.keycode = XKeysymToKeycode(display, XStringToKeysym(keysym));
  for (int type : {KeyPress, KeyRelease}) {
    event.type = type;
    XSendEvent(display, window, True, type == KeyPress ? KeyPressMask : KeyReleaseMask, reinterpret_cast<XEvent*>(&event));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s TITLE KEYSYM [ctrl] [alt] [shift]\n", argv[0]);
    return 2;
  }
  unsigned state = 0;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "ctrl") == 0) state |= ControlMask;
    else if (std::strcmp(argv[i], "alt") == 0) state |= Mod1Mask;
    else if (std::strcmp(argv[i], "shift") == 0) state |= ShiftMask;
    else return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 2;
  const Window window = findWindow(display, DefaultRootWindow(display), argv[1]);
  if (!window) {
    XCloseDisplay(display);
    return 1;
  }
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  sendKey(display, window, argv[2], state);
  XSync(display, False);
  XCloseDisplay(display);
  return 0;
}

// Keys and focus as a user and other programs make them, for tests of which
// keys reach the page:
//   zemlor-x-input TITLE KEYSYM [ctrl] [alt] [shift]
//       one key press and release sent to the window with that title
//       (exit status 1 when no such window exists)
//   zemlor-x-input --press KEYSYM | --release KEYSYM
//       the key pressed or released as the keyboard does (XTEST), reaching
//       whoever has the focus or has grabbed the key
//   zemlor-x-input --focus
//       a window of its own takes the input focus; prints "focused"
//   zemlor-x-input --hold KEYSYM
//       grabs the key on the root window as a program with a global
//       shortcut does; prints "held", or "taken" when another has it
// The last two keep what they made until standard input ends.

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

// After the standard headers: Xlibint.h defines min and max as macros.
#include <X11/Xlib.h>
#include <X11/Xlibint.h>
#include <X11/extensions/xtestproto.h>
#undef min
#undef max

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

// XTEST's FakeInput request, written out: the test machines have the
// protocol header but not the client library. (Xlib's request macros name
// the display `dpy`.)
bool fakeKey(Display* dpy, const char* keysym, bool press) {
  int opcode = 0, firstEvent = 0, firstError = 0;
  if (!XQueryExtension(dpy, "XTEST", &opcode, &firstEvent, &firstError)) return false;
  const KeyCode keycode = XKeysymToKeycode(dpy, XStringToKeysym(keysym));
  if (keycode == 0) return false;
  LockDisplay(dpy);
  xXTestFakeInputReq* request = nullptr;
  GetReq(XTestFakeInput, request);
  std::memset(reinterpret_cast<char*>(request) + 4, 0, sz_xXTestFakeInputReq - 4);
  request->reqType = static_cast<CARD8>(opcode);
  request->xtReqType = X_XTestFakeInput;
  request->type = press ? KeyPress : KeyRelease;
  request->detail = keycode;
  UnlockDisplay(dpy);
  SyncHandle();
  XSync(dpy, False);
  return true;
}

void waitForStdinEnd() {
  for (std::string line; std::getline(std::cin, line);) {
  }
}

int focusOwnWindow(Display* display) {
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 100, 100, 0, 0, 0);
  XStoreName(display, window, "Other window");
  XSelectInput(display, window, StructureNotifyMask);
  XMapWindow(display, window);
  for (XEvent event; XNextEvent(display, &event), event.type != MapNotify;) {
  }
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  XSync(display, False);
  std::printf("focused\n");
  std::fflush(stdout);
  waitForStdinEnd();
  return 0;
}

bool grabRefused = false;
int noteRefusal(Display*, XErrorEvent* error) {
  if (error->error_code == BadAccess) grabRefused = true;
  return 0;
}

int holdKey(Display* display, const char* keysym) {
  const KeyCode keycode = XKeysymToKeycode(display, XStringToKeysym(keysym));
  if (keycode == 0) return 2;
  XSetErrorHandler(noteRefusal);
  XGrabKey(display, keycode, 0, DefaultRootWindow(display), True, GrabModeAsync, GrabModeAsync);
  XSync(display, False);
  std::printf(grabRefused ? "taken\n" : "held\n");
  std::fflush(stdout);
  waitForStdinEnd();
  return 0;
}

// The modes that start with "--"; 2 on bad use.
int runMode(Display* display, int argc, char** argv) {
  const std::string mode = argv[1];
  if (mode == "--focus" && argc == 2) return focusOwnWindow(display);
  if (argc != 3) return 2;
  if (mode == "--hold") return holdKey(display, argv[2]);
  if (mode == "--press" || mode == "--release") return fakeKey(display, argv[2], mode == "--press") ? 0 : 2;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strncmp(argv[1], "--", 2) == 0) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 2;
    const int status = runMode(display, argc, argv);
    XCloseDisplay(display);
    return status;
  }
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

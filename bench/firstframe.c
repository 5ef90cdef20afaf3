/*
 * Waits on the X display for the first top-level window to be drawn into
 * and prints when that happened (system-wide monotonic clock, nanoseconds).
 * A window's first damage is its first painted frame as a user sees it.
 * Exits 1 when nothing was drawn within the timeout (seconds, default 10).
 *
 * usage: firstframe [TIMEOUT]   (prints "ready" once it is watching)
 */
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static long long nowNs(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

int main(int argc, char** argv) {
  const double timeout = argc > 1 ? atof(argv[1]) : 10.0;
  // A server just started may not take connections yet.
  Display* display = XOpenDisplay(NULL);
  for (int tries = 0; !display && tries < 100; ++tries) {
    poll(NULL, 0, 20);
    display = XOpenDisplay(NULL);
  }
  if (!display) {
    fprintf(stderr, "firstframe: cannot open the display\n");
    return 2;
  }
  int damageEvent = 0;
  int damageError = 0;
  if (!XDamageQueryExtension(display, &damageEvent, &damageError)) {
    fprintf(stderr, "firstframe: the display has no DAMAGE extension\n");
    return 2;
  }
  const Window root = DefaultRootWindow(display);
  XSelectInput(display, root, SubstructureNotifyMask);
  XSync(display, False);
  printf("ready\n");
  fflush(stdout);
  const long long deadline = nowNs() + (long long)(timeout * 1e9);
  while (nowNs() < deadline) {
    if (XPending(display) == 0) {
      struct pollfd wait = {ConnectionNumber(display), POLLIN, 0};
      poll(&wait, 1, 10);
      continue;
    }
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == CreateNotify && event.xcreatewindow.parent == root) {
      XDamageCreate(display, event.xcreatewindow.window, XDamageReportNonEmpty);
      XFlush(display);
    } else if (event.type == damageEvent + XDamageNotify) {
      printf("%lld\n", nowNs());
      return 0;
    }
  }
  fprintf(stderr, "firstframe: no window was drawn within %.1f s\n", timeout);
  return 1;
}

#pragma once
// A 1920 x 1080 screen that changes everywhere 30 times a second, for the
// benchmarks that send a screen: a child process scrolls a colourful
// picture across a private X server's root window. SIGSTOP holds the screen
// still, SIGCONT moves it again. Include after the host's headers: Xlib
// defines Status as a macro.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace tessaly::test {

// The CPU seconds (user and system) this process has used so far.
inline double selfCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Starts the painter on `display` (a screen of width x height) and answers
// its process id.
inline pid_t startPainter(const std::string& display, int width = 1920, int height = 1080) {
  using Clock = std::chrono::steady_clock;
  pid_t pid = fork();
  if (pid != 0) return pid;
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) _exit(1);
  const int screen = DefaultScreen(dpy);
  Window root = RootWindow(dpy, screen);
  GC gc = XCreateGC(dpy, root, 0, nullptr);
  // Twice as wide as the screen, so that any window of it can be copied.
  Pixmap strip = XCreatePixmap(dpy, root, 2 * width, height, DefaultDepth(dpy, screen));
  XImage* image = XCreateImage(dpy, DefaultVisual(dpy, screen), DefaultDepth(dpy, screen), ZPixmap, 0, nullptr,
                               2 * width, height, 32, 0);
  image->data = static_cast<char*>(malloc(static_cast<size_t>(image->bytes_per_line) * height));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < 2 * width; ++x) {
      const int u = x % width;
      const unsigned r = static_cast<unsigned>((u * 255) / width);
      const unsigned g = static_cast<unsigned>((y * 255) / height);
      const unsigned b = static_cast<unsigned>(((u / 40 + y / 40) % 2) ? 200 : 40);
      XPutPixel(image, x, y, (r << 16) | (g << 8) | b);
    }
  }
  XPutImage(dpy, strip, gc, image, 0, 0, 0, 0, 2 * width, height);
  auto next = Clock::now();
  for (unsigned n = 0;; ++n) {
    XCopyArea(dpy, strip, root, gc, static_cast<int>((n * 12) % width), 0, width, height, 0, 0);
    XSync(dpy, False);
    next += std::chrono::microseconds(33333);
    std::this_thread::sleep_until(next);
    if (Clock::now() > next + std::chrono::seconds(1)) next = Clock::now();  // was held still
  }
}

inline void stopChild(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

}  // namespace tessaly::test

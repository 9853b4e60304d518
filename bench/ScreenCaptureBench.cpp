// CPU cost of screen capture on a private X server, 1920 x 1080 and
// 3840 x 2160, with a changing and with a still screen: the screen capturer
// (MIT-SHM stream driven by XDamage) beside a plain GStreamer pipeline
// "ximagesrc ! videoconvert ! fakesink" measured in the same run. Also the
// time from a painted change to its picture: when it was grabbed (the capture
// time the picture carries) and when it reached the frame handler. Then, at
// 1920 x 1080 with a window repainted 30 times a second, the capturer's
// plain grabs beside its composed pictures while a window it leaves out
// (as the black screen's covers) lies over the whole screen. Prints
// figures; decides nothing.
#include "ProcessCpu.h"
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xatom.h>

#include "TessalyCore/Capture/CapturePlatform.h"
#include "TessalyLinux/WindowComposerX11.h"
#include "TessalyCore/Capture/ScreenCapturer.h"
#include "TessalyCore/Platform/SystemCaptureBackends.h"
#include "TessalyCore/Support/AsioDispatcher.h"
#include "TestSupport/XvfbServer.h"
#include "TessalyLinux/XlibThreads.h"

using namespace tessaly;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto window = std::chrono::seconds(3);

// CPU seconds (user + system) a process has used so far.

// A child process that repaints a 400 x 300 area 30 times a second.
pid_t startPainter(const std::string& display) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) _exit(1);
  Window root = DefaultRootWindow(dpy);
  GC gc = XCreateGC(dpy, root, 0, nullptr);
  for (unsigned long n = 0;; ++n) {
    XSetForeground(dpy, gc, (n % 2) ? 0x3366cc : 0xcc6633);
    XFillRectangle(dpy, root, gc, static_cast<int>(100 + (n % 50) * 4), 100, 400, 300);
    XSync(dpy, False);
    usleep(33000);
  }
}

// A child process with a window over the whole screen whose 400 x 300 area
// it repaints 30 times a second.
pid_t startWindowPainter(const std::string& display) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) _exit(1);
  const int screen = DefaultScreen(dpy);
  Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, DisplayWidth(dpy, screen),
                                 DisplayHeight(dpy, screen), 0, 0, 0x808080);
  XMapWindow(dpy, w);
  GC gc = XCreateGC(dpy, w, 0, nullptr);
  for (unsigned long n = 0;; ++n) {
    XSetForeground(dpy, gc, (n % 2) ? 0x3366cc : 0xcc6633);
    XFillRectangle(dpy, w, gc, static_cast<int>(100 + (n % 50) * 4), 100, 400, 300);
    XSync(dpy, False);
    usleep(33000);
  }
}

void stopChild(pid_t pid, int signal = SIGKILL) {
  if (pid <= 0) return;
  kill(pid, signal);
  int status = 0;
  waitpid(pid, &status, 0);
}

// Starts capture and waits for the outcome; the failure's text, or nothing.
std::optional<std::string> startCapture(ScreenCapturer& capturer, uint32_t displayID) {
  std::promise<CaptureStatus> done;
  capturer.start(displayID, [&](const CaptureStatus& s) { done.set_value(s); });
  auto status = done.get_future().get();
  if (status) return std::nullopt;
  return status.error().text();
}

void stopCapture(ScreenCapturer& capturer) {
  std::promise<void> done;
  capturer.stop([&] { done.set_value(); });
  done.get_future().wait();
}

struct Figures {
  double cpu = 0;        // CPU seconds per second of the capture process
  double serverCpu = 0;  // of the X server
  double pictures = 0;   // pictures per second
};

Figures measureCapturer(test::XvfbServer& x, bool changing, pid_t painter = 0) {
  if (painter == 0) painter = changing ? startPainter(x.display()) : -1;
  Figures f;
  {
    auto platform = CapturePlatform::make(makeSystemCaptureBackends(x.display()));
    AsioDispatcher dispatcher(4);
    auto capturer = ScreenCapturer::make(dispatcher, platform);
    capturer->setCapturesAudio(false);
    std::atomic<int> pictures{0};
    capturer->setFrameHandler([&](const PixelBufferRef&, int64_t) { ++pictures; });
    if (auto failure = startCapture(*capturer, platform->displays->mainDisplayID())) {
      std::printf("capture failed: %s\n", failure->c_str());
      stopChild(painter);
      return f;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double cpu0 = cpuOf(getpid()), server0 = cpuOf(x.pid());
    const int pictures0 = pictures;
    std::this_thread::sleep_for(window);
    const double seconds = std::chrono::duration<double>(window).count();
    f.cpu = (cpuOf(getpid()) - cpu0) / seconds;
    f.serverCpu = (cpuOf(x.pid()) - server0) / seconds;
    f.pictures = (pictures - pictures0) / seconds;
    stopCapture(*capturer);
  }
  stopChild(painter);
  return f;
}

Figures measureGStreamer(test::XvfbServer& x, bool changing) {
  pid_t painter = changing ? startPainter(x.display()) : -1;
  std::string name = "display-name=" + x.display();
  pid_t gst = fork();
  if (gst == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execlp("gst-launch-1.0", "gst-launch-1.0", "-q", "ximagesrc", name.c_str(), "!", "videoconvert", "!", "fakesink",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  Figures f;
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const double cpu0 = cpuOf(gst), server0 = cpuOf(x.pid());
  std::this_thread::sleep_for(window);
  const double seconds = std::chrono::duration<double>(window).count();
  f.cpu = (cpuOf(gst) - cpu0) / seconds;
  f.serverCpu = (cpuOf(x.pid()) - server0) / seconds;
  f.pictures = -1;
  stopChild(gst, SIGKILL);
  stopChild(painter);
  return f;
}

// Paint → picture: the stream's own stamp and the arrival at the handler.
void measureLatency(test::XvfbServer& x) {
  auto platform = CapturePlatform::make(makeSystemCaptureBackends(x.display()));
  AsioDispatcher dispatcher(4);
  auto capturer = ScreenCapturer::make(dispatcher, platform);
  capturer->setCapturesAudio(false);
  std::mutex lock;
  std::condition_variable arrived;
  uint32_t wanted = 0;
  Clock::time_point grabbed, at;
  bool got = false;
  capturer->setFrameHandler([&](const PixelBufferRef& p, int64_t) {
    uint32_t v;
    std::memcpy(&v, p->row(20) + 20 * 4, 4);
    std::lock_guard l(lock);
    if ((v & 0xffffff) == wanted && !got) {
      got = true;
      grabbed = p->captureTime();
      at = Clock::now();
      arrived.notify_all();
    }
  });
  if (startCapture(*capturer, platform->displays->mainDisplayID())) return;
  Display* dpy = XOpenDisplay(x.display().c_str());
  GC gc = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
  std::vector<double> stamp, arrival;
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const uint32_t colour = (i % 2) ? 0x10a020 : 0x2010a0;
    {
      std::lock_guard l(lock);
      wanted = colour;
      got = false;
    }
    // From the moment the paint is sent: the grab can come before this
    // thread hears back from the server.
    const auto painted = Clock::now();
    XSetForeground(dpy, gc, colour);
    XFillRectangle(dpy, DefaultRootWindow(dpy), gc, 0, 0, 64, 64);
    XSync(dpy, False);
    std::unique_lock l(lock);
    if (!arrived.wait_for(l, std::chrono::seconds(2), [&] { return got; })) continue;
    stamp.push_back(std::chrono::duration<double, std::milli>(grabbed - painted).count());
    arrival.push_back(std::chrono::duration<double, std::milli>(at - painted).count());
  }
  XFreeGC(dpy, gc);
  XCloseDisplay(dpy);
  stopCapture(*capturer);
  auto pct = [](std::vector<double> v, double q) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
  };
  std::printf("  change -> picture (%zu changes): grabbed after p50 %.1f ms, p95 %.1f ms; at the handler p50 %.1f ms, p95 %.1f ms\n",
              arrival.size(), pct(stamp, 0.5), pct(stamp, 0.95), pct(arrival, 0.5), pct(arrival, 0.95));
}

// The capturer over a repainted window, plain or composed beneath a window
// left out of the pictures.
Figures measureComposed(test::XvfbServer& x, bool covered) {
  pid_t painter = startWindowPainter(x.display());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Display* dpy = XOpenDisplay(x.display().c_str());
  Window cover = 0;
  if (dpy && covered) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = 0;
    cover = XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, static_cast<unsigned>(DisplayWidth(dpy, 0)),
                          static_cast<unsigned>(DisplayHeight(dpy, 0)), 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWOverrideRedirect | CWBackPixel, &a);
    const long one = 1;
    XChangeProperty(dpy, cover, XInternAtom(dpy, x11::WindowComposer::excludedProperty, False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&one), 1);
    XMapRaised(dpy, cover);
    XSync(dpy, False);
  }
  auto f = measureCapturer(x, true, painter);
  if (dpy) XCloseDisplay(dpy);
  return f;
}

}  // namespace

int main() {
  tessaly::x11::initThreads();  // before any Xlib call: the backends open connections on threads of their own
  std::printf("Screen capture CPU (CPU seconds per second; 1.00 = one core), %lds per figure\n",
              static_cast<long>(window.count()));
  std::printf("gst: gst-launch-1.0 ximagesrc ! videoconvert ! fakesink (default properties)\n\n");
  std::printf("%-11s %-9s %-12s %10s %10s %12s\n", "size", "screen", "capture", "cpu", "X server", "pictures/s");
  for (auto [w, h] : {std::pair{1920, 1080}, std::pair{3840, 2160}}) {
    test::XvfbServer x(w, h);
    if (!x.ok()) {
      std::printf("no Xvfb: %s\n", x.error().c_str());
      return 0;
    }
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    for (bool changing : {true, false}) {
      auto ours = measureCapturer(x, changing);
      std::printf("%-11s %-9s %-12s %10.3f %10.3f %12.1f\n", size.c_str(), changing ? "changing" : "still",
                  "tessaly", ours.cpu, ours.serverCpu, ours.pictures);
      auto gst = measureGStreamer(x, changing);
      std::printf("%-11s %-9s %-12s %10.3f %10.3f %12s\n", size.c_str(), changing ? "changing" : "still", "gst", gst.cpu,
                  gst.serverCpu, "-");
    }
    measureLatency(x);
  }
  {
    test::XvfbServer x(1920, 1080);
    if (x.ok()) {
      std::printf("\nA repainted window, 1920x1080: plain grabs, and composed beneath a left-out window over it all\n");
      for (bool covered : {false, true}) {
        auto f = measureComposed(x, covered);
        std::printf("%-11s %-9s %-12s %10.3f %10.3f %12.1f\n", "1920x1080", "changing", covered ? "composed" : "plain",
                    f.cpu, f.serverCpu, f.pictures);
      }
    } else {
      std::printf("no Xvfb: %s\n", x.error().c_str());
    }
  }
  std::printf("\nload average while measuring: ");
  std::ifstream la("/proc/loadavg");
  std::string line;
  std::getline(la, line);
  std::printf("%s\n", line.c_str());
  return 0;
}

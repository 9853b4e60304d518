#include "TessalyLinux/PowerAssertionsLinux.h"

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>
#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include "TessalyLinux/ConnectionX11.h"
#include "TessalyLinux/DpmsControlX11.h"

namespace tessaly {

namespace {

// Opens the system bus, or the bus at `address`.
sd_bus* openBus(const std::string& address) {
  sd_bus* bus = nullptr;
  if (address.empty()) return sd_bus_open_system(&bus) < 0 ? nullptr : bus;
  if (sd_bus_new(&bus) < 0) return nullptr;
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
    sd_bus_flush_close_unref(bus);
    return nullptr;
  }
  return bus;
}

}  // namespace

PowerAssertionsLinux::PowerAssertionsLinux() : PowerAssertionsLinux(Options{}) {}

PowerAssertionsLinux::PowerAssertionsLinux(Options options)
    : options_(std::move(options)),
      displaySleep_([name = options_.displayName]() -> std::unique_ptr<DpmsControl> {
        return DpmsControlX11::open(name);
      }) {}

PowerAssertionsLinux::~PowerAssertionsLinux() {
  while (!held_.empty()) release(held_.begin()->first);
}

std::optional<PowerAssertions::Id> PowerAssertionsLinux::create(Kind kind, const std::string& name) {
  auto held = kind == Kind::systemIdleSleep ? inhibit(name) : suspendSaver();
  if (!held) return std::nullopt;
  const Id id = next_++;
  if (next_ == 0) next_ = 1;
  held_.emplace(id, std::move(*held));
  return id;
}

void PowerAssertionsLinux::release(Id id) {
  auto it = held_.find(id);
  if (it == held_.end()) return;
  if (it->second.fd >= 0) close(it->second.fd);
  if (auto& c = it->second.connection; c && !c->lost()) {
    XScreenSaverSuspend(c->display(), False);
    XSync(c->display(), False);
  }
  held_.erase(it);  // closing the connection would end the suspension too
}

void PowerAssertionsLinux::declareUserActivity(const std::string&) {
  auto c = x11::Connection::open(options_.displayName);
  if (!c) return;
  Display* dpy = c->display();
  XResetScreenSaver(dpy);
  int event = 0, error = 0;
  if (DPMSQueryExtension(dpy, &event, &error) && DPMSCapable(dpy)) DPMSForceLevel(dpy, DPMSModeOn);
  XSync(dpy, False);
}

bool PowerAssertionsLinux::sleepDisplays() { return displaySleep_.sleep(); }

void PowerAssertionsLinux::restoreDisplayPower() { displaySleep_.restore(); }

std::optional<PowerAssertionsLinux::Held> PowerAssertionsLinux::inhibit(const std::string& why) const {
  sd_bus* bus = openBus(options_.busAddress);
  if (!bus) return std::nullopt;
  sd_bus_set_method_call_timeout(bus, static_cast<uint64_t>(options_.timeout.count()) * 1000);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  std::optional<Held> held;
  if (sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                         "Inhibit", &error, &reply, "ssss", "idle", options_.who.c_str(), why.c_str(), "block") >= 0) {
    int fd = -1;
    // The descriptor belongs to the reply: keep a copy of our own.
    if (sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0) {
      const int kept = fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (kept >= 0) held = Held{kept, nullptr};
    }
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return held;
}

std::optional<PowerAssertionsLinux::Held> PowerAssertionsLinux::suspendSaver() const {
  auto c = x11::Connection::open(options_.displayName);
  if (!c) return std::nullopt;
  int event = 0, error = 0;
  if (!XScreenSaverQueryExtension(c->display(), &event, &error)) return std::nullopt;
  XScreenSaverSuspend(c->display(), True);
  XSync(c->display(), False);
  if (c->lost() || c->takeError()) return std::nullopt;
  return Held{-1, std::move(c)};
}

std::shared_ptr<PowerAssertions> makeSystemPowerAssertions() { return std::make_shared<PowerAssertionsLinux>(); }

}  // namespace tessaly

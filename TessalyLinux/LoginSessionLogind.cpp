#include "TessalyLinux/LoginSessionLogind.h"

#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <vector>


namespace tessaly {

namespace {

constexpr const char* service = "org.freedesktop.login1";
constexpr const char* managerPath = "/org/freedesktop/login1";
constexpr const char* managerInterface = "org.freedesktop.login1.Manager";
constexpr const char* userInterface = "org.freedesktop.login1.User";
constexpr const char* sessionInterface = "org.freedesktop.login1.Session";

struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageDeleter {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

// Frees the error of one call.
struct Error {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~Error() { sd_bus_error_free(&e); }
};

Bus connect(const LoginSessionLogind::Options& o) {
  sd_bus* raw = nullptr;
  if (o.busAddress.empty()) {
    if (sd_bus_open_system(&raw) < 0) return nullptr;
  } else {
    if (sd_bus_new(&raw) < 0) return nullptr;
    Bus bus(raw);
    if (sd_bus_set_address(raw, o.busAddress.c_str()) < 0 || sd_bus_set_bus_client(raw, 1) < 0 ||
        sd_bus_start(raw) < 0) {
      return nullptr;
    }
    raw = bus.release();
  }
  Bus bus(raw);
  sd_bus_set_method_call_timeout(raw, static_cast<uint64_t>(o.timeout.count()) * 1000);
  return bus;
}

std::optional<std::string> objectPathReply(sd_bus* bus, const char* method, const char* types, auto... args) {
  Error error;
  sd_bus_message* raw = nullptr;
  if (sd_bus_call_method(bus, service, managerPath, managerInterface, method, &error.e, &raw, types, args...) < 0) {
    return std::nullopt;
  }
  Message reply(raw);
  const char* path = nullptr;
  if (sd_bus_message_read(raw, "o", &path) < 0 || !path) return std::nullopt;
  return std::string(path);
}

std::optional<bool> boolProperty(sd_bus* bus, const std::string& path, const char* interface, const char* name) {
  Error error;
  int value = 0;
  if (sd_bus_get_property_trivial(bus, service, path.c_str(), interface, name, &error.e, 'b', &value) < 0) {
    return std::nullopt;
  }
  return value != 0;
}

// The session a user works in: its display session, else its first active
// session, else its first session.
std::optional<std::string> userSession(sd_bus* bus, uid_t uid) {
  auto user = objectPathReply(bus, "GetUser", "u", static_cast<uint32_t>(uid));
  if (!user) return std::nullopt;
  {
    Error error;
    sd_bus_message* raw = nullptr;
    if (sd_bus_get_property(bus, service, user->c_str(), userInterface, "Display", &error.e, &raw, "(so)") >= 0) {
      Message reply(raw);
      const char* id = nullptr;
      const char* path = nullptr;
      if (sd_bus_message_read(raw, "(so)", &id, &path) >= 0 && path && std::string(path) != "/") {
        return std::string(path);
      }
    }
  }
  Error error;
  sd_bus_message* raw = nullptr;
  if (sd_bus_get_property(bus, service, user->c_str(), userInterface, "Sessions", &error.e, &raw, "a(so)") < 0) {
    return std::nullopt;
  }
  Message reply(raw);
  std::vector<std::string> sessions;
  if (sd_bus_message_enter_container(raw, 'a', "(so)") < 0) return std::nullopt;
  const char* id = nullptr;
  const char* path = nullptr;
  while (sd_bus_message_read(raw, "(so)", &id, &path) > 0) {
    if (path) sessions.emplace_back(path);
  }
  for (const auto& s : sessions) {
    if (boolProperty(bus, s, sessionInterface, "Active").value_or(false)) return s;
  }
  if (!sessions.empty()) return sessions.front();
  return std::nullopt;
}

}  // namespace

LoginSessionLogind::Options LoginSessionLogind::Options::forThisProcess() {
  Options o;
  o.uid = getuid();
  char* session = nullptr;
  if (sd_pid_get_session(0, &session) >= 0 && session) {
    o.sessionId = session;
  } else if (const char* env = std::getenv("XDG_SESSION_ID")) {
    o.sessionId = env;
  }
  std::free(session);
  return o;
}

LoginSessionLogind::LoginSessionLogind(Options options) : options_(std::move(options)) {}

LoginSessionLogind::~LoginSessionLogind() {
  if (bus_) sd_bus_flush_close_unref(bus_);
}

template <class T, class Call>
std::optional<T> LoginSessionLogind::overBus(Call call) const {
  std::lock_guard lock(lock_);
  // A connection that broke since the last call (the bus restarted) is
  // made again once, at once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (bus_ && sd_bus_is_open(bus_) <= 0) {
      sd_bus_flush_close_unref(bus_);
      bus_ = nullptr;
    }
    const bool fresh = !bus_;
    if (fresh) bus_ = connect(options_).release();
    if (!bus_) return std::nullopt;
    std::optional<T> result = call();
    if (result || fresh || sd_bus_is_open(bus_) > 0) return result;
  }
  return std::nullopt;
}

std::optional<std::string> LoginSessionLogind::sessionPath() const {
  return options_.sessionId.empty() ? userSession(bus_, options_.uid)
                                    : objectPathReply(bus_, "GetSession", "s", options_.sessionId.c_str());
}

std::optional<bool> LoginSessionLogind::lockedHint() const {
  return overBus<bool>([this]() -> std::optional<bool> {
    auto session = sessionPath();
    if (!session) return std::nullopt;
    return boolProperty(bus_, *session, sessionInterface, "LockedHint");
  });
}

bool LoginSessionLogind::lockScreen() {
  return overBus<bool>([this]() -> std::optional<bool> {
           auto session = sessionPath();
           if (!session) return std::nullopt;
           Error error;
           if (sd_bus_call_method(bus_, service, session->c_str(), sessionInterface, "Lock", &error.e, nullptr, "") < 0)
             return std::nullopt;
           return true;
         })
      .value_or(false);
}

ScreenLock LoginSessionLogind::screenLock() {
  auto locked = lockedHint();
  if (!locked) return ScreenLock::unknown;
  return *locked ? ScreenLock::locked : ScreenLock::unlocked;
}

}  // namespace tessaly

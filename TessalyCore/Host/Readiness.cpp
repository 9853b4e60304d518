#include "TessalyCore/Host/Readiness.h"

#include <algorithm>
#include <map>
#include <sstream>
#include <system_error>

#include "TessalyCore/Support/AtomicFile.h"

namespace tessaly {

namespace fs = std::filesystem;
using Level = ReadinessItem::Level;

namespace {

std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(first, last - first + 1));
}

// An INI-style settings file: group -> key -> value (the last one counts).
using Settings = std::map<std::string, std::map<std::string, std::string>>;

Settings parseSettings(const std::string& text) {
  Settings out;
  std::istringstream lines(text);
  std::string line;
  std::string group;
  while (std::getline(lines, line)) {
    line = trim(line);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      group = line.substr(1, line.size() - 2);
      continue;
    }
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    out[group][trim(std::string_view(line).substr(0, equals))] = trim(std::string_view(line).substr(equals + 1));
  }
  return out;
}

// The files of a settings folder ("*.conf"), in name order, after the main file.
std::vector<fs::path> settingsFiles(const fs::path& main, const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  if (fs::is_regular_file(main, ec)) files.push_back(main);
  std::vector<fs::path> more;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".conf" && it->is_regular_file(ec)) more.push_back(it->path());
  }
  std::sort(more.begin(), more.end());
  files.insert(files.end(), more.begin(), more.end());
  return files;
}

bool isTrue(const std::string& v) { return v == "true" || v == "True" || v == "1"; }

}  // namespace

std::optional<bool> Readiness::parseFileVault(std::string_view lsblkTypes) {
  bool anyLayer = false;
  std::istringstream lines{std::string(lsblkTypes)};
  std::string line;
  while (std::getline(lines, line)) {
    line = trim(line);
    if (line.empty()) continue;
    if (line == "crypt") return true;
    anyLayer = true;
  }
  if (!anyLayer) return std::nullopt;
  return false;
}

std::optional<bool> Readiness::parseScreenLock(std::string_view lockEnabled, std::string_view lockDelay) {
  const auto enabled = trim(lockEnabled);
  if (enabled == "false") return false;
  if (enabled != "true") return std::nullopt;
  auto delay = trim(lockDelay);
  if (delay.starts_with("uint32 ")) delay = trim(std::string_view(delay).substr(7));
  if (delay.empty() || delay.size() > 10 || !std::all_of(delay.begin(), delay.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoull(delay) <= 60;
}

std::optional<bool> Readiness::automaticLogin(const fs::path& etc) {
  bool configured = false;
  bool automatic = false;
  // GDM: [daemon] AutomaticLoginEnable=true with a user named.
  for (const auto& file : {etc / "gdm3" / "daemon.conf", etc / "gdm3" / "custom.conf", etc / "gdm" / "custom.conf"}) {
    auto text = AtomicFile::read(file);
    if (!text) continue;
    configured = true;
    auto settings = parseSettings(*text);
    auto& daemon = settings["daemon"];
    if (isTrue(daemon["AutomaticLoginEnable"]) && !daemon["AutomaticLogin"].empty()) automatic = true;
  }
  // LightDM: autologin-user in a seat's group.
  for (const auto& file : settingsFiles(etc / "lightdm" / "lightdm.conf", etc / "lightdm" / "lightdm.conf.d")) {
    auto text = AtomicFile::read(file);
    if (!text) continue;
    configured = true;
    for (auto& [group, keys] : parseSettings(*text)) {
      if ((group.starts_with("Seat:") || group == "SeatDefaults") && !keys["autologin-user"].empty()) automatic = true;
    }
  }
  // SDDM: [Autologin] User=.
  for (const auto& file : settingsFiles(etc / "sddm.conf", etc / "sddm.conf.d")) {
    auto text = AtomicFile::read(file);
    if (!text) continue;
    configured = true;
    if (!parseSettings(*text)["Autologin"]["User"].empty()) automatic = true;
  }
  if (!configured) return std::nullopt;
  return automatic;
}

ReadinessFacts Readiness::collect(bool keepAwake, bool internetRoute, bool screenRecording, bool accessibility,
                                  ProcessRunner& runner, const LoginItem::Place& loginItem, const fs::path& etc) {
  ReadinessFacts facts;
  const std::map<std::string, std::string> cLocale{{"LC_ALL", "C"}};
  // The root file system's device, without a subvolume suffix ("/dev/sda2[/@]").
  if (auto source = runner.run({"/usr/bin/findmnt", {"-n", "-o", "SOURCE", "/"}, cLocale})) {
    auto device = trim(*source);
    if (auto bracket = device.find('['); bracket != std::string::npos) device.erase(bracket);
    if (device.starts_with("/dev/")) {
      if (auto types = runner.run({"/usr/bin/lsblk", {"-n", "-s", "-o", "TYPE", device}, cLocale}))
        facts.fileVault = parseFileVault(*types);
    }
  }
  facts.automaticLogin = automaticLogin(etc);
  auto enabled = runner.run({"/usr/bin/gsettings", {"get", "org.gnome.desktop.screensaver", "lock-enabled"}, cLocale});
  auto delay = runner.run({"/usr/bin/gsettings", {"get", "org.gnome.desktop.screensaver", "lock-delay"}, cLocale});
  if (enabled) facts.screenLocksQuickly = parseScreenLock(*enabled, delay.value_or(""));
  facts.startAtLogin = LoginItem::state(loginItem);
  facts.keepAwake = keepAwake;
  facts.screenRecording = screenRecording;
  facts.accessibility = accessibility;
  facts.internetRoute = internetRoute;
  return facts;
}

std::vector<ReadinessItem> Readiness::evaluate(const ReadinessFacts& f) {
  std::vector<ReadinessItem> items;
  switch (f.startAtLogin) {
    case LoginItem::State::enabled:
      items.push_back({Level::ok, "Starts when you log in", "After a log-in, Pellora is running again by itself."});
      break;
    case LoginItem::State::requiresApproval:
      items.push_back({Level::attention, "Starting at log-in needs your approval",
                       "Open your desktop's startup applications settings, and allow Pellora."});
      break;
    case LoginItem::State::disabled:
    case LoginItem::State::unavailable:
      items.push_back({Level::attention, "Does not start by itself",
                       "After a restart or a log-out it stays off until someone opens it. Turn on \"Start when I log "
                       "in\" in the menu."});
      break;
  }
  if (f.keepAwake) {
    items.push_back({Level::ok, "Kept awake", "The computer does not go to sleep from being idle while Pellora runs."});
  } else {
    items.push_back({Level::attention, "Not kept awake",
                     "The computer can fall asleep and drop off. Turn on \"Keep this computer awake\" in the menu."});
  }
  items.push_back({Level::limit, "Closing the lid",
                   "Closing the lid still puts the computer to sleep, unless an external display is connected. That "
                   "cannot be changed from here."});
  if (f.screenRecording) {
    items.push_back({Level::ok, "Screen capture allowed", "The screen can be seen."});
  } else {
    items.push_back({Level::attention, "Screen capture is not allowed",
                     "The screen can only be seen in an X11 (Xorg) desktop session. Only you can choose that, when "
                     "you sign in."});
  }
  if (f.accessibility) {
    items.push_back({Level::ok, "Input control allowed", "Mouse and keyboard can be used."});
  } else {
    items.push_back({Level::attention, "Input control is not allowed",
                     "Without it the screen can be seen but not controlled. The X server must offer its XTEST "
                     "extension."});
  }
  if (f.internetRoute) {
    items.push_back({Level::ok, "Reachable from the internet", "Firebase or an internet relay is connected."});
  } else {
    items.push_back({Level::attention, "Not reachable from the internet",
                     "Neither Firebase nor an internet relay is connected, so only this network can reach the "
                     "computer."});
  }
  const ReadinessItem unknown{Level::limit, "Restart behaviour unknown",
                              "Could not tell whether the disk is encrypted or automatic login is on."};
  if (!f.fileVault) {
    items.push_back(unknown);
  } else if (*f.fileVault) {
    items.push_back({Level::limit, "The disk is encrypted: a restart needs you at the computer",
                     "After a restart an encrypted computer waits for your passphrase at its own keyboard before "
                     "anything can run, Pellora included. Nothing can change that, and it is the price of an "
                     "encrypted disk. Away from home, avoid restarting it."});
  } else if (!f.automaticLogin) {
    items.push_back(unknown);
  } else if (*f.automaticLogin) {
    items.push_back({Level::ok, "Logs in by itself after a restart",
                     "With automatic login, Pellora starts again after a restart. Be aware that anyone who restarts "
                     "this computer gets into your account."});
  } else {
    items.push_back({Level::attention, "Stops at the login window after a restart",
                     "At the login window nobody is logged in, so Pellora is not running. Automatic login (the login "
                     "screen's settings) would fix that, but lets anyone who restarts the computer in. That trade-off "
                     "is yours."});
  }
  if (f.screenLocksQuickly) {
    if (*f.screenLocksQuickly) {
      items.push_back({Level::attention, "The screen locks quickly",
                       "A locked computer cannot be controlled, and the page will say it is locked. This computer "
                       "locks soon after the screen saver starts or the display sleeps. In the desktop's screen lock "
                       "settings, a longer delay before locking lets it wait longer. That weakens security when you "
                       "are away from it, so it is your call."});
    } else {
      items.push_back({Level::ok, "The screen does not lock quickly",
                       "It will not lock soon after the screen saver starts."});
    }
  }
  items.push_back({Level::limit, "At the lock screen or login window",
                   "While the screen is locked, or at the login window, the computer cannot be seen or controlled. "
                   "Unlock it at the computer. Remote unlocking is not offered, because it would mean keeping your "
                   "password."});
  return items;
}

std::string Readiness::report(const std::vector<ReadinessItem>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += "\n\n";
    switch (item.level) {
      case Level::ok: out += "\u2713"; break;
      case Level::attention: out += "\u26A0\uFE0E"; break;
      case Level::limit: out += "\u2013"; break;
    }
    out += "  " + item.title + "\n     " + item.detail;
  }
  return out;
}

bool Readiness::allClear(const std::vector<ReadinessItem>& items) {
  return std::none_of(items.begin(), items.end(), [](const ReadinessItem& i) { return i.level == Level::attention; });
}

}  // namespace tessaly

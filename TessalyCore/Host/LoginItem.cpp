#include "TessalyCore/Host/LoginItem.h"

#include <sstream>
#include <system_error>

#include "TessalyCore/Support/AppFolders.h"
#include "TessalyCore/Support/AtomicFile.h"

namespace tessaly {

namespace fs = std::filesystem;

namespace {

// The keys of the [Desktop Entry] group, values as written.
struct Entry {
  std::string exec;
  bool hidden = false;
  bool switchedOff = false;
};

Entry read(const std::string& text) {
  Entry entry;
  std::istringstream lines(text);
  std::string line;
  bool inGroup = false;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      inGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inGroup) continue;
    auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    auto trim = [](std::string s) {
      while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
      size_t start = 0;
      while (start < s.size() && (s[start] == ' ' || s[start] == '\t')) ++start;
      return s.substr(start);
    };
    const auto key = trim(line.substr(0, equals));
    const auto value = trim(line.substr(equals + 1));
    if (key == "Exec") entry.exec = value;
    if (key == "Hidden") entry.hidden = value == "true";
    if (key == "X-GNOME-Autostart-enabled") entry.switchedOff = value == "false";
  }
  return entry;
}

bool available(const LoginItem::Place& place) {
  std::error_code ec;
  return !place.configHome.empty() && fs::is_directory(place.configHome, ec);
}

}  // namespace

LoginItem::Place LoginItem::Place::current() {
  std::error_code ec;
  auto program = fs::read_symlink("/proc/self/exe", ec);
  return {AppFolders::configHome(), ec ? fs::path() : program};
}

fs::path LoginItem::entryPath(const Place& place) { return place.configHome / "autostart" / "pellora.desktop"; }

std::string LoginItem::execValue(const fs::path& program) {
  const std::string path = program.string();
  std::string quoted = path;
  if (path.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string::npos) {
    quoted = "\"";
    for (char c : path) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
  }
  // A desktop-file string: a backslash is written twice; "%" starts a field code.
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

LoginItem::State LoginItem::state(const Place& place) {
  if (!available(place)) return State::unavailable;
  auto text = AtomicFile::read(entryPath(place));
  if (!text) return State::disabled;
  const auto entry = read(*text);
  if (entry.hidden || entry.switchedOff || place.program.empty() || entry.exec != execValue(place.program))
    return State::disabled;
  return State::enabled;
}

void LoginItem::set(bool on, const Place& place) {
  if (!available(place)) return;
  const auto file = entryPath(place);
  if (!on) {
    // Only our own entry goes: one that starts another program (or one we
    // cannot tell is ours) stays as it is.
    auto text = AtomicFile::read(file);
    if (text && (place.program.empty() || read(*text).exec != execValue(place.program))) return;
    fs::remove(file);  // throws when it cannot; a missing entry is fine
    return;
  }
  if (place.program.empty())
    throw fs::filesystem_error("the program's own path is unknown", file, std::make_error_code(std::errc::no_such_file_or_directory));
  AtomicFile::makeFolder(file.parent_path());
  AtomicFile::write(file, "[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Pellora\n"
                          "Exec=" + execValue(place.program) + "\n"
                          "X-GNOME-Autostart-enabled=true\n");
}

}  // namespace tessaly

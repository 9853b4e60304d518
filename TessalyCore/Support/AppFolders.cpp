#include "TessalyCore/Support/AppFolders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tessaly {

namespace fs = std::filesystem;

namespace {

fs::path absoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return {};
  fs::path p(value);
  return p.is_absolute() ? p : fs::path();
}

}  // namespace

fs::path AppFolders::home() {
  if (auto h = absoluteVariable("HOME"); !h.empty()) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
  return fs::path("/");
}

fs::path AppFolders::dataHome() {
  if (auto d = absoluteVariable("XDG_DATA_HOME"); !d.empty()) return d;
  return home() / ".local" / "share";
}

fs::path AppFolders::configHome() {
  if (auto d = absoluteVariable("XDG_CONFIG_HOME"); !d.empty()) return d;
  return home() / ".config";
}

fs::path AppFolders::applicationSupport(const char* name) { return dataHome() / name; }

}  // namespace tessaly

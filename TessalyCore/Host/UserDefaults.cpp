#include "TessalyCore/Host/UserDefaults.h"

#include <mutex>

#include "TessalyCore/Support/AppFolders.h"
#include "TessalyCore/Support/AtomicFile.h"
#include "TessalyCore/Support/Log.h"

namespace tessaly {

namespace fs = std::filesystem;

namespace {

std::mutex& changeLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

UserDefaults::UserDefaults(fs::path file) : file_(std::move(file)) {}

fs::path UserDefaults::defaultFile() { return AppFolders::configHome() / AppFolders::productName / "defaults.json"; }

json::Value UserDefaults::load() const {
  auto text = AtomicFile::read(file_);
  if (!text) return json::Value::object();
  auto parsed = json::parse(*text);
  if (!parsed || !parsed->is_object()) return json::Value::object();
  return *parsed;
}

std::optional<json::Value> UserDefaults::value(std::string_view key) const {
  const json::Value all = load();
  auto it = all.find(std::string(key));
  if (it == all.end()) return std::nullopt;
  return *it;
}

std::optional<std::string> UserDefaults::string(std::string_view key) const {
  auto v = value(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

bool UserDefaults::setValue(std::string_view key, json::Value value) { return change(key, std::move(value)); }

bool UserDefaults::remove(std::string_view key) { return change(key, std::nullopt); }

bool UserDefaults::change(std::string_view key, const std::optional<json::Value>& value) {
  std::lock_guard lock(changeLock());
  try {
    json::Value all = json::Value::object();
    if (auto text = AtomicFile::read(file_)) {
      auto parsed = json::parse(*text);
      if (parsed && parsed->is_object()) {
        all = std::move(*parsed);
      } else {
        fs::path aside = file_;
        aside += ".unreadable";
        fs::rename(file_, aside);
        Log::warn("settings: " + file_.string() + " could not be read; it was kept as " + aside.string());
      }
    }
    const std::string name(key);
    if (value) {
      all[name] = *value;
    } else {
      if (!all.contains(name)) return true;
      all.erase(name);
    }
    AtomicFile::makeFolder(file_.parent_path());
    AtomicFile::write(file_, json::dump(all));
    return true;
  } catch (const std::exception& e) {
    Log::error("settings: cannot save \"" + std::string(key) + "\" in " + file_.string() + ": " + e.what());
    return false;
  }
}

}  // namespace tessaly

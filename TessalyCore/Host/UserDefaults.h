#pragma once
// The host's small settings store: named JSON values in one file,
// $XDG_CONFIG_HOME/Pellora/defaults.json by default, rewritten atomically
// (folder 0700, file 0600) on every change.
//
// The file is the only state: every read parses it again and every change
// reads, changes and writes it under one process-wide lock, so several
// objects on one file, and several threads, never lose each other's changes.
// A file that is not a JSON object reads as empty; the first change then
// keeps it beside the new one as "<file>.unreadable" instead of dropping it.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "TessalyCore/Protocol/Json.h"

namespace tessaly {

class UserDefaults {
 public:
  explicit UserDefaults(std::filesystem::path file = defaultFile());

  // $XDG_CONFIG_HOME (default ~/.config) / "Pellora" / "defaults.json".
  static std::filesystem::path defaultFile();

  const std::filesystem::path& file() const { return file_; }

  std::optional<json::Value> value(std::string_view key) const;
  // The value when it is a string.
  std::optional<std::string> string(std::string_view key) const;

  // Each returns whether the change reached the file; a failure is logged
  // (never with the value) and leaves the file as it was.
  bool setValue(std::string_view key, json::Value value);
  bool setString(std::string_view key, std::string_view value) { return setValue(key, json::Value(std::string(value))); }
  bool remove(std::string_view key);

 private:
  json::Value load() const;
  bool change(std::string_view key, const std::optional<json::Value>& value);

  std::filesystem::path file_;
};

}  // namespace tessaly

#pragma once
// A folder only this user may enter, at a name that others might try to
// take first: made 0700 when missing (its parents as needed); an existing
// one is used only when it is a real folder (not a link) owned by this
// user, and is then set to 0700. Any thread.

#include <filesystem>

namespace tessaly {

struct PrivateFolder {
  // True when `folder` is such a folder now.
  static bool ensure(const std::filesystem::path& folder);
  // Where short-lived private files go: $XDG_RUNTIME_DIR (an absolute path)
  // or else ~/.cache; `name` inside it.
  static std::filesystem::path runtime(const char* name);
};

}  // namespace tessaly

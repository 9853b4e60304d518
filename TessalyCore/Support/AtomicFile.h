#pragma once
// Small private files that must never be seen half written: the text goes to
// a temporary file in the same folder, which then takes the file's place.
// Folders made here are 0700, files 0600.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessaly {

struct AtomicFile {
  // The whole file; nothing when it is missing, not a regular file, or
  // cannot be read.
  static std::optional<std::string> read(const std::filesystem::path& file);

  // Replaces the whole file atomically, then sets it to 0600. The folder
  // must exist. Throws std::filesystem::filesystem_error; on failure the old
  // file is untouched and no temporary file is left behind.
  static void write(const std::filesystem::path& file, std::string_view content);

  // Creates the folder and every missing parent with 0700; folders that
  // already exist keep their permissions. Throws filesystem_error.
  static void makeFolder(const std::filesystem::path& folder);
};

}  // namespace tessaly

#pragma once
// How files are read for the viewer: the bytes of one download frame, and
// a whole file's SHA-256. Any thread.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace tessaly {

struct FileReading {
  static constexpr size_t chunkSize = 16384;
  static constexpr size_t hashBlockSize = 262144;

  // The lower-case hexadecimal SHA-256 of the file; nothing when it cannot
  // be opened. A read error ends the file there.
  static std::optional<std::string> sha256(const std::filesystem::path& file);
};

}  // namespace tessaly

#pragma once
// What stat(2) or lstat(2) tells of one item: its kind, size, modification
// time and identity (device and inode). Any thread.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tessaly {

struct FileInfo {
  enum class Kind { folder, regular, link, other };
  enum class Links { follow, asThemselves };

  Kind kind = Kind::other;
  int64_t size = 0;
  // Milliseconds since 1970, fractions kept.
  double modifiedMs = 0;
  uint64_t device = 0;
  uint64_t inode = 0;

  // Nothing when the item cannot be read (missing, no permission, a
  // dangling link followed).
  static std::optional<FileInfo> of(const std::filesystem::path& path, Links links);

  bool sameItem(const FileInfo& other) const { return device == other.device && inode == other.inode; }
};

}  // namespace tessaly

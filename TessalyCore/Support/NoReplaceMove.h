#pragma once
// Moves an item to a new name in the same file system without ever
// replacing what is already there: rename(2) alone silently replaces an
// existing target. The move is renameat2 with RENAME_NOREPLACE; where the
// file system or kernel lacks that flag, a file (or link) is hard-linked to
// the new name and then unlinked from the old, and a folder first takes the
// new name as an empty placeholder folder, which rename(2) then replaces
// atomically. A link is moved as itself, never followed. Any thread.
//
// moveAt names both sides relative to open folders, so that a move still
// lands where it should when a folder was renamed or moved meanwhile.

#include <filesystem>

namespace tessaly {

struct NoReplaceMove {
  enum class Result {
    moved,
    // Something (a dangling link too) already has the new name; nothing moved.
    taken,
    // Any other failure (no source, another file system, no permission);
    // nothing moved.
    failed,
  };

  static Result move(const std::filesystem::path& from, const std::filesystem::path& to);
  // `from` relative to the open folder `fromFolder`, `to` relative to
  // `toFolder` (descriptors as openat(2) takes them).
  static Result moveAt(int fromFolder, const std::filesystem::path& from, int toFolder,
                       const std::filesystem::path& to);

  // The fallbacks, each for its kind of item; used by move() when the flag
  // is missing, and by tests.
  static Result moveByLink(const std::filesystem::path& from, const std::filesystem::path& to);
  static Result moveByPlaceholder(const std::filesystem::path& from, const std::filesystem::path& to);
};

}  // namespace tessaly

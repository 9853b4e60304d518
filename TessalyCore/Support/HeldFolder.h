#pragma once
// A folder held open by its descriptor, so that items are created, looked
// up, moved and removed in that folder itself however it is renamed or
// moved meanwhile: every name is taken relative to the descriptor (openat,
// fstatat, renameat2, unlinkat), never through the folder's old path.
// Names are single components; a link at a name is never followed. One
// owner at a time; movable. Any thread, one at a time.

#include <filesystem>
#include <optional>
#include <string>

#include "TessalyCore/Support/ExclusiveFile.h"
#include "TessalyCore/Support/NoReplaceMove.h"

namespace tessaly {

class HeldFolder {
 public:
  // The folder at `path` (a link to a folder is followed); nothing when it
  // is no folder or cannot be opened.
  static std::optional<HeldFolder> open(const std::filesystem::path& path);

  ~HeldFolder();
  HeldFolder(HeldFolder&& other) noexcept;
  HeldFolder& operator=(HeldFolder&& other) noexcept;
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;

  // A new file `name` in the folder, as ExclusiveFile::create makes it.
  std::optional<ExclusiveFile> createFile(const std::string& name) const;
  // Whether anything, a dangling link too, has `name` in the folder.
  bool has(const std::string& name) const;
  // Renames `from` to `to` in the folder without replacing anything.
  NoReplaceMove::Result move(const std::string& from, const std::string& to) const;
  // Removes the item `name` (not a folder); whether it went.
  bool remove(const std::string& name) const;
  // Where the folder is now: the path it was opened at while that still
  // leads to it, else the kernel's record of the open folder (links
  // resolved); the path it was opened at when that cannot be read or the
  // folder was deleted.
  std::filesystem::path path() const;

 private:
  HeldFolder(int fd, std::filesystem::path openedAt) : fd_(fd), openedAt_(std::move(openedAt)) {}
  void close();

  int fd_ = -1;
  std::filesystem::path openedAt_;
};

}  // namespace tessaly

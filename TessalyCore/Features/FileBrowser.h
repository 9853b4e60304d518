#pragma once
// The jail through which a viewer reaches the computer's files. Every path
// a viewer sends (to list, upload into, download, create a folder in,
// rename or delete) is relative to the user's home folder, "/" between
// components, empty components ignored (so "", "/" and "//" name home).
// Nothing outside home, nothing hidden (a name starting with ".") and
// nothing under the top-level "Library" folder can be reached, also not
// through a symbolic link: links are resolved as realpath(3) does before
// the check. A path that is not UTF-8 or holds NUL reaches nothing.
//
// Lookups answer nothing for every refusal and file-system error; the
// operations answer a FileOpFailure. A plain value over synchronous file
// calls; the session features use it on the main queue.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "TessalyCore/Features/FileOpFailure.h"
#include "TessalyCore/Protocol/FileEntry.h"
#include "TessalyCore/Support/Expected.h"

namespace tessaly {

class FileBrowser {
 public:
  static constexpr size_t maxEntries = 500;
  // The largest file a viewer may download (the upload limit).
  static constexpr int64_t maxDownloadBytes = 524288000;
  // Top-level names that are never listed, resolved, created or given.
  static const std::set<std::string>& hiddenTopLevel();

  struct Listing {
    std::vector<FileEntry> entries;
    // The folder holds more than maxEntries names (hidden ones included).
    bool more = false;
  };
  struct File {
    std::filesystem::path path;  // links resolved
    int64_t size = 0;
  };

  // `home` is kept with its links resolved.
  explicit FileBrowser(const std::filesystem::path& home);

  const std::filesystem::path& home() const { return home_; }

  std::optional<std::filesystem::path> resolve(const std::string& path) const;
  // A reachable folder, listed in file-manager order (case ignored, numbers
  // by value), hidden names and unreachable entries left out.
  std::optional<Listing> list(const std::string& path) const;
  // The resolved folder when the path names an existing one.
  std::optional<std::filesystem::path> folder(const std::string& path) const;
  // A regular file of at most maxDownloadBytes.
  std::optional<File> file(const std::string& path) const;

  // The names a new item in `folder` (as folder() answers it) must not
  // take, as the viewer could never reach it there: the hidden top-level
  // names in home, none elsewhere.
  std::set<std::string> reservedNames(const std::filesystem::path& folder) const;

  // The name itself when it is not empty and FileNames::safe leaves it as
  // it is.
  static std::optional<std::string> validName(const std::string& name);

  // Each answers the new item's path relative to home.
  Expected<std::string, FileOpFailure> makeFolder(const std::string& path, const std::string& name) const;
  Expected<std::string, FileOpFailure> rename(const std::string& path, const std::string& newName) const;
  // Moves the item (a link as itself) with `moveToTrash`, which answers
  // whether it moved; never deletes outright.
  Expected<void, FileOpFailure> trash(const std::string& path,
                                      const std::function<bool(const std::filesystem::path&)>& moveToTrash) const;

 private:
  struct Item {
    std::string parentPath;
    std::filesystem::path parent;
    std::string name;
    std::filesystem::path url;
  };
  std::optional<Item> item(const std::string& path) const;
  bool isHome(const std::filesystem::path& folder) const { return folder == home_; }

  std::filesystem::path home_;
};

}  // namespace tessaly

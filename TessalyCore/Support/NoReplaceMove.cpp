#include "TessalyCore/Support/NoReplaceMove.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tessaly {

NoReplaceMove::Result NoReplaceMove::move(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Result::moved;
  if (errno == EEXIST) return Result::taken;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return Result::failed;
  // The file system (or a filter in front of the kernel) does not know the
  // flag.
  struct stat st {};
  if (lstat(from.c_str(), &st) != 0) return Result::failed;
  return S_ISDIR(st.st_mode) ? moveByPlaceholder(from, to) : moveByLink(from, to);
}

NoReplaceMove::Result NoReplaceMove::moveByLink(const std::filesystem::path& from, const std::filesystem::path& to) {
  // linkat without AT_SYMLINK_FOLLOW links a symbolic link itself.
  if (linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) {
    return errno == EEXIST ? Result::taken : Result::failed;
  }
  if (unlink(from.c_str()) != 0) {
    // Both names now lead to the item; the new one is the one that stays
    // meaningful only when the old goes, so undo.
    unlink(to.c_str());
    return Result::failed;
  }
  return Result::moved;
}

NoReplaceMove::Result NoReplaceMove::moveByPlaceholder(const std::filesystem::path& from,
                                                       const std::filesystem::path& to) {
  // mkdir claims the name atomically; rename(2) may replace an empty folder
  // with a folder.
  if (mkdir(to.c_str(), 0700) != 0) return errno == EEXIST ? Result::taken : Result::failed;
  if (rename(from.c_str(), to.c_str()) != 0) {
    rmdir(to.c_str());
    return Result::failed;
  }
  return Result::moved;
}

}  // namespace tessaly

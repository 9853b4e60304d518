#include "TessalyCore/Support/NoReplaceMove.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tessaly {

namespace {

using Result = NoReplaceMove::Result;

Result linkThenUnlink(int fromFolder, const char* from, int toFolder, const char* to) {
  // linkat without AT_SYMLINK_FOLLOW links a symbolic link itself.
  if (linkat(fromFolder, from, toFolder, to, 0) != 0) return errno == EEXIST ? Result::taken : Result::failed;
  if (unlinkat(fromFolder, from, 0) != 0) {
    // Both names now lead to the item; the new one is the one that stays
    // meaningful only when the old goes, so undo.
    unlinkat(toFolder, to, 0);
    return Result::failed;
  }
  return Result::moved;
}

Result placeholderThenRename(int fromFolder, const char* from, int toFolder, const char* to) {
  // mkdir claims the name atomically; rename(2) may replace an empty folder
  // with a folder.
  if (mkdirat(toFolder, to, 0700) != 0) return errno == EEXIST ? Result::taken : Result::failed;
  if (renameat(fromFolder, from, toFolder, to) != 0) {
    unlinkat(toFolder, to, AT_REMOVEDIR);
    return Result::failed;
  }
  return Result::moved;
}

}  // namespace

NoReplaceMove::Result NoReplaceMove::move(const std::filesystem::path& from, const std::filesystem::path& to) {
  return moveAt(AT_FDCWD, from, AT_FDCWD, to);
}

NoReplaceMove::Result NoReplaceMove::moveAt(int fromFolder, const std::filesystem::path& from, int toFolder,
                                            const std::filesystem::path& to) {
  if (renameat2(fromFolder, from.c_str(), toFolder, to.c_str(), RENAME_NOREPLACE) == 0) return Result::moved;
  if (errno == EEXIST) return Result::taken;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return Result::failed;
  // The file system (or a filter in front of the kernel) does not know the
  // flag.
  struct stat st {};
  if (fstatat(fromFolder, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Result::failed;
  return S_ISDIR(st.st_mode) ? placeholderThenRename(fromFolder, from.c_str(), toFolder, to.c_str())
                             : linkThenUnlink(fromFolder, from.c_str(), toFolder, to.c_str());
}

NoReplaceMove::Result NoReplaceMove::moveByLink(const std::filesystem::path& from, const std::filesystem::path& to) {
  return linkThenUnlink(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
}

NoReplaceMove::Result NoReplaceMove::moveByPlaceholder(const std::filesystem::path& from,
                                                       const std::filesystem::path& to) {
  return placeholderThenRename(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
}

}  // namespace tessaly

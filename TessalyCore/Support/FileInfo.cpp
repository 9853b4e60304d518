#include "TessalyCore/Support/FileInfo.h"

#include <sys/stat.h>

namespace tessaly {

std::optional<FileInfo> FileInfo::of(const std::filesystem::path& path, Links links) {
  struct stat st {};
  int rc = links == Links::follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st);
  if (rc != 0) return std::nullopt;
  FileInfo info;
  info.kind = S_ISDIR(st.st_mode) ? Kind::folder : S_ISREG(st.st_mode) ? Kind::regular : S_ISLNK(st.st_mode) ? Kind::link : Kind::other;
  info.size = static_cast<int64_t>(st.st_size);
  info.modifiedMs = static_cast<double>(st.st_mtim.tv_sec) * 1000.0 + static_cast<double>(st.st_mtim.tv_nsec) / 1e6;
  info.device = static_cast<uint64_t>(st.st_dev);
  info.inode = static_cast<uint64_t>(st.st_ino);
  return info;
}

}  // namespace tessaly

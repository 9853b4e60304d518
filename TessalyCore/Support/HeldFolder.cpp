#include "TessalyCore/Support/HeldFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace tessaly {

std::optional<HeldFolder> HeldFolder::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return HeldFolder(fd, path);
}

HeldFolder::~HeldFolder() { close(); }

HeldFolder::HeldFolder(HeldFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), openedAt_(std::move(other.openedAt_)) {}

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    openedAt_ = std::move(other.openedAt_);
  }
  return *this;
}

void HeldFolder::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::optional<ExclusiveFile> HeldFolder::createFile(const std::string& name) const {
  if (fd_ < 0) return std::nullopt;
  return ExclusiveFile::createAt(fd_, name);
}

bool HeldFolder::has(const std::string& name) const {
  struct stat st {};
  return fd_ >= 0 && fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

NoReplaceMove::Result HeldFolder::move(const std::string& from, const std::string& to) const {
  if (fd_ < 0) return NoReplaceMove::Result::failed;
  return NoReplaceMove::moveAt(fd_, from, fd_, to);
}

bool HeldFolder::remove(const std::string& name) const { return fd_ >= 0 && unlinkat(fd_, name.c_str(), 0) == 0; }

std::filesystem::path HeldFolder::path() const {
  if (fd_ < 0) return openedAt_;
  // A deleted folder has no links left; its record would name its last
  // place with " (deleted)" added.
  struct stat held {};
  if (fstat(fd_, &held) != 0 || held.st_nlink == 0) return openedAt_;
  // Still where it was opened: that path, links on the way kept.
  struct stat there {};
  if (stat(openedAt_.c_str(), &there) == 0 && there.st_dev == held.st_dev && there.st_ino == held.st_ino) {
    return openedAt_;
  }
  std::error_code ec;
  const auto now = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd_), ec);
  return ec || !now.is_absolute() ? openedAt_ : now;
}

}  // namespace tessaly

#include "TessalyCore/Support/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tessaly {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

}  // namespace

std::optional<std::string> AtomicFile::read(const fs::path& file) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string content;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0) {
        out = std::move(content);
        break;
      }
      content.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  return out;
}

void AtomicFile::write(const fs::path& file, std::string_view content) {
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  std::string pattern = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
  const int fd = mkostemp(pattern.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) fail("cannot create a temporary file", file, errno);
  auto abandon = [&](const char* what) {
    const int error = errno;
    close(fd);
    unlink(pattern.c_str());
    fail(what, file, error);
  };
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      abandon("cannot write");
    }
    done += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) abandon("cannot flush");
  if (close(fd) != 0) {
    const int error = errno;
    unlink(pattern.c_str());
    fail("cannot close", file, error);
  }
  if (rename(pattern.c_str(), file.c_str()) != 0) {
    const int error = errno;
    unlink(pattern.c_str());
    fail("cannot replace", file, error);
  }
  if (chmod(file.c_str(), 0600) != 0) fail("cannot set permissions", file, errno);
}

void AtomicFile::makeFolder(const fs::path& folder) {
  fs::path built;
  for (const auto& part : folder) {
    built /= part;
    if (part.empty() || part == "/") continue;
    if (mkdir(built.c_str(), 0700) == 0) {
      // The process's umask may have taken bits away; set exactly 0700.
      if (chmod(built.c_str(), 0700) != 0) fail("cannot set folder permissions", built, errno);
      continue;
    }
    if (errno != EEXIST) fail("cannot create folder", built, errno);
    struct stat st {};
    if (stat(built.c_str(), &st) != 0) fail("cannot inspect folder", built, errno);
    if (!S_ISDIR(st.st_mode)) fail("not a folder", built, ENOTDIR);
  }
}

}  // namespace tessaly

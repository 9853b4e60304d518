#pragma once
// A file this process has just created for writing and no one else had:
// open(2) with O_CREAT|O_EXCL|O_NOFOLLOW and mode 0600, so an existing file
// or a link planted at the name is never opened, followed or truncated.
// One owner at a time; movable.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace tessaly {

class ExclusiveFile {
 public:
  // Creates the file; nothing when anything is at `path` already or it
  // cannot be created.
  static std::optional<ExclusiveFile> create(const std::filesystem::path& path);
  // The same with `name` relative to the open folder `folder` (a
  // descriptor as openat(2) takes it).
  static std::optional<ExclusiveFile> createAt(int folder, const std::filesystem::path& name);

  ~ExclusiveFile();
  ExclusiveFile(ExclusiveFile&& other) noexcept;
  ExclusiveFile& operator=(ExclusiveFile&& other) noexcept;
  ExclusiveFile(const ExclusiveFile&) = delete;
  ExclusiveFile& operator=(const ExclusiveFile&) = delete;

  // Appends all of `size` bytes; false when the file refused some.
  bool write(const uint8_t* data, size_t size);
  // Closes the file (also done by the destructor); errors are ignored.
  void close();
  bool isOpen() const { return fd_ >= 0; }

 private:
  explicit ExclusiveFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tessaly

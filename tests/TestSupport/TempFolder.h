#pragma once
// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes; and what tests of private files ask of
// them.

#include <filesystem>

namespace tessaly::test {

class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

// The permission bits (as 0600) of a file or folder.
unsigned permissionBits(const std::filesystem::path& path);

}  // namespace tessaly::test

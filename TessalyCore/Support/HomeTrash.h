#pragma once
// The user's home Trash after the freedesktop.org trash rules, which file
// managers show and restore from: the item moves into "files/" and a record
// "info/<name>.trashinfo" says where it came from and when. Nothing is ever
// deleted outright.
//
// The folder is $XDG_DATA_HOME/Trash (AppFolders::dataHome()). Its folders
// are made 0700; a Trash folder that is a link or not a folder is not used.
// Items on another file system than the Trash cannot be moved there; that
// is a failure, not a reason to delete. Any thread; two moves of the same
// name at once each take a different name.

#include <filesystem>

namespace tessaly {

class HomeTrash {
 public:
  explicit HomeTrash(std::filesystem::path folder) : folder_(std::move(folder)) {}
  // The current user's home Trash.
  static HomeTrash forUser();

  const std::filesystem::path& folder() const { return folder_; }

  // Moves the item (a link as itself) into the Trash under a free name and
  // writes its record. False when it could not; then nothing moved and no
  // record is left.
  bool moveToTrash(const std::filesystem::path& item) const;

  // The record's text for `item` (an absolute path) deleted at the local
  // time `date` ("YYYY-MM-DDThh:mm:ss"): the path is percent-encoded.
  static std::string record(const std::filesystem::path& item, const std::string& date);

 private:
  std::filesystem::path folder_;
};

}  // namespace tessaly

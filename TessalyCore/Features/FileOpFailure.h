#pragma once
// Why a file operation of the viewer ("file-op") failed; the codes are what
// the viewer hears in "file-op-result".

namespace tessaly {

enum class FileOpFailure {
  // The folder or item named by the path cannot be reached.
  noSuchFile,
  // An item with the new name is already there.
  exists,
  // The new name is empty or not a safe name.
  badName,
  // The file system refused to create, move or trash.
  unwritable,
  // The new name is a hidden top-level name at the top level.
  refused,
};

inline const char* code(FileOpFailure failure) {
  switch (failure) {
    case FileOpFailure::noSuchFile: return "no-such-file";
    case FileOpFailure::exists: return "exists";
    case FileOpFailure::badName: return "bad-name";
    case FileOpFailure::unwritable: return "unwritable";
    case FileOpFailure::refused: return "refused";
  }
  return "unwritable";
}

}  // namespace tessaly

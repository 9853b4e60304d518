#include "TessalyCore/Support/HomeTrash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "TessalyCore/Support/AppFolders.h"
#include "TessalyCore/Support/ExclusiveFile.h"
#include "TessalyCore/Support/NoReplaceMove.h"

namespace tessaly {

namespace fs = std::filesystem;

namespace {

// A folder of ours: made 0700 when missing; an existing one must be a
// folder, not a link.
bool privateFolder(const fs::path& folder) {
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  return lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string localDate() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

}  // namespace

HomeTrash HomeTrash::forUser() { return HomeTrash(AppFolders::dataHome() / "Trash"); }

std::string HomeTrash::record(const fs::path& item, const std::string& date) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string path;
  for (unsigned char c : item.string()) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                 c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      path.push_back(static_cast<char>(c));
    } else {
      path.push_back('%');
      path.push_back(hex[c >> 4]);
      path.push_back(hex[c & 0x0f]);
    }
  }
  return "[Trash Info]\nPath=" + path + "\nDeletionDate=" + date + "\n";
}

bool HomeTrash::moveToTrash(const fs::path& item) const {
  if (!item.is_absolute() || !item.has_filename()) return false;
  struct stat st {};
  if (lstat(item.c_str(), &st) != 0) return false;
  const fs::path files = folder_ / "files";
  const fs::path info = folder_ / "info";
  std::error_code ec;
  fs::create_directories(folder_.parent_path(), ec);
  if (!privateFolder(folder_) || !privateFolder(files) || !privateFolder(info)) return false;

  const std::string base = item.filename().string();
  const std::string text = record(item, localDate());
  for (int n = 1; n < 10000; ++n) {
    const std::string name = n == 1 ? base : base + "." + std::to_string(n);
    const fs::path recordPath = info / (name + ".trashinfo");
    // The record claims the name: whoever creates it first owns it.
    auto file = ExclusiveFile::create(recordPath);
    if (!file) {
      if (errno == EEXIST) continue;
      return false;
    }
    bool written = file->write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    file->close();
    if (!written) {
      unlink(recordPath.c_str());
      return false;
    }
    switch (NoReplaceMove::move(item, files / name)) {
      case NoReplaceMove::Result::moved:
        return true;
      case NoReplaceMove::Result::taken:
        unlink(recordPath.c_str());
        continue;
      case NoReplaceMove::Result::failed:
        unlink(recordPath.c_str());
        return false;
    }
  }
  return false;
}

}  // namespace tessaly

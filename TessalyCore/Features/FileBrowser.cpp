#include "TessalyCore/Features/FileBrowser.h"

#include <algorithm>

#include "TessalyCore/Features/FileNames.h"
#include "TessalyCore/Support/FileInfo.h"
#include "TessalyCore/Support/NameCollator.h"
#include "TessalyCore/Support/NoReplaceMove.h"
#include "TessalyCore/Support/UnicodeText.h"

namespace tessaly {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

std::string joined(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

bool hidden(const std::string& name) { return !name.empty() && name.front() == '.'; }

bool occupied(const fs::path& p) { return FileInfo::of(p, FileInfo::Links::asThemselves).has_value(); }

fs::path resolvedHome(const fs::path& home) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(home, ec);
  return ec ? home.lexically_normal() : resolved;
}

}  // namespace

const std::set<std::string>& FileBrowser::hiddenTopLevel() {
  static const std::set<std::string> names{"Library"};
  return names;
}

FileBrowser::FileBrowser(const fs::path& home) : home_(resolvedHome(home)) {
  // A trailing separator would make "home/" differ from "home".
  if (home_.has_relative_path() && !home_.has_filename()) home_ = home_.parent_path();
}

std::optional<fs::path> FileBrowser::resolve(const std::string& path) const {
  if (!UnicodeText::isValidUTF8(path)) return std::nullopt;
  const auto parts = components(path);
  for (const auto& c : parts) {
    if (c == ".." || c == "." || hidden(c) || c.find('\0') != std::string::npos) return std::nullopt;
  }
  if (!parts.empty() && hiddenTopLevel().count(parts.front())) return std::nullopt;
  fs::path url = home_;
  for (const auto& c : parts) url /= c;
  std::error_code ec;
  url = fs::weakly_canonical(url, ec);
  if (ec) return std::nullopt;
  if (url.has_relative_path() && !url.has_filename()) url = url.parent_path();

  const std::string homePath = home_.string();
  const std::string urlPath = url.string();
  const std::string prefix = homePath.ends_with('/') ? homePath : homePath + "/";
  if (urlPath != homePath && !urlPath.starts_with(prefix)) return std::nullopt;
  // Links inside home may lead to hidden items or into Library.
  if (urlPath != homePath) {
    const auto inside = components(urlPath.substr(prefix.size()));
    for (const auto& c : inside) {
      if (hidden(c)) return std::nullopt;
    }
    if (!inside.empty() && hiddenTopLevel().count(inside.front())) return std::nullopt;
  }
  return url;
}

std::optional<fs::path> FileBrowser::folder(const std::string& path) const {
  auto url = resolve(path);
  if (!url) return std::nullopt;
  auto info = FileInfo::of(*url, FileInfo::Links::follow);
  if (!info || info->kind != FileInfo::Kind::folder) return std::nullopt;
  return url;
}

std::optional<FileBrowser::Listing> FileBrowser::list(const std::string& path) const {
  auto dir = folder(path);
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return std::nullopt;
  NameCollator collator(NameCollator::Digits::asNumbers);
  std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    int order = collator.compare(a, b);
    return order != 0 ? order < 0 : a < b;
  });

  const bool top = isHome(*dir);
  Listing listing;
  for (const auto& name : names) {
    if (hidden(name)) continue;
    if (top && hiddenTopLevel().count(name)) continue;
    const std::string child = path.empty() ? name : path + "/" + name;
    auto childURL = resolve(child);
    if (!childURL) continue;
    auto info = FileInfo::of(*childURL, FileInfo::Links::follow);
    if (!info) continue;
    listing.entries.push_back(FileEntry{name, info->kind == FileInfo::Kind::folder, info->size, info->modifiedMs});
    if (listing.entries.size() == maxEntries) {
      listing.more = names.size() > maxEntries;
      return listing;
    }
  }
  return listing;
}

std::optional<FileBrowser::File> FileBrowser::file(const std::string& path) const {
  auto url = resolve(path);
  if (!url || isHome(*url)) return std::nullopt;
  auto info = FileInfo::of(*url, FileInfo::Links::follow);
  if (!info || info->kind != FileInfo::Kind::regular || info->size > maxDownloadBytes) return std::nullopt;
  return File{*url, info->size};
}

std::set<std::string> FileBrowser::reservedNames(const fs::path& folder) const {
  return isHome(folder) ? hiddenTopLevel() : std::set<std::string>{};
}

std::optional<std::string> FileBrowser::validName(const std::string& name) {
  if (name.empty() || FileNames::safe(name) != name) return std::nullopt;
  return name;
}

std::optional<FileBrowser::Item> FileBrowser::item(const std::string& path) const {
  const auto parts = components(path);
  if (parts.empty()) return std::nullopt;
  const std::string& name = parts.back();
  if (!validName(name)) return std::nullopt;
  const std::string parentPath = joined(parts, parts.size() - 1);
  auto parent = folder(parentPath);
  if (!parent) return std::nullopt;
  if (isHome(*parent) && hiddenTopLevel().count(name)) return std::nullopt;
  fs::path url = *parent / name;
  if (!occupied(url)) return std::nullopt;
  return Item{parentPath, *parent, name, url};
}

Expected<std::string, FileOpFailure> FileBrowser::makeFolder(const std::string& path, const std::string& name) const {
  auto parent = folder(path);
  if (!parent) return unexpected(FileOpFailure::noSuchFile);
  if (!validName(name)) return unexpected(FileOpFailure::badName);
  if (isHome(*parent) && hiddenTopLevel().count(name)) return unexpected(FileOpFailure::refused);
  const fs::path target = *parent / name;
  if (occupied(target)) return unexpected(FileOpFailure::exists);
  std::error_code ec;
  if (!fs::create_directory(target, ec)) return unexpected(ec ? FileOpFailure::unwritable : FileOpFailure::exists);
  return path.empty() ? name : path + "/" + name;
}

Expected<std::string, FileOpFailure> FileBrowser::rename(const std::string& path, const std::string& newName) const {
  auto it = item(path);
  if (!it) return unexpected(FileOpFailure::noSuchFile);
  if (!validName(newName)) return unexpected(FileOpFailure::badName);
  if (isHome(it->parent) && hiddenTopLevel().count(newName)) return unexpected(FileOpFailure::refused);
  if (newName == it->name) return path;
  const fs::path destination = it->parent / newName;
  bool caseOnly = false;
  if (auto there = FileInfo::of(destination, FileInfo::Links::asThemselves)) {
    if (UnicodeText::uppercased(newName) != UnicodeText::uppercased(it->name)) return unexpected(FileOpFailure::exists);
    // Only the letter case changes. On a file system that ignores case the
    // new name finds the item itself; where case matters it is another
    // item, which must not be replaced.
    auto self = FileInfo::of(it->url, FileInfo::Links::asThemselves);
    if (!self || !self->sameItem(*there)) return unexpected(FileOpFailure::exists);
    caseOnly = true;
  }
  if (caseOnly) {
    std::error_code ec;
    fs::rename(it->url, destination, ec);
    if (ec) return unexpected(FileOpFailure::unwritable);
  } else {
    switch (NoReplaceMove::move(it->url, destination)) {
      case NoReplaceMove::Result::moved: break;
      case NoReplaceMove::Result::taken: return unexpected(FileOpFailure::exists);
      case NoReplaceMove::Result::failed: return unexpected(FileOpFailure::unwritable);
    }
  }
  return it->parentPath.empty() ? newName : it->parentPath + "/" + newName;
}

Expected<void, FileOpFailure> FileBrowser::trash(const std::string& path,
                                                 const std::function<bool(const fs::path&)>& moveToTrash) const {
  auto it = item(path);
  if (!it) return unexpected(FileOpFailure::noSuchFile);
  if (!moveToTrash || !moveToTrash(it->url)) return unexpected(FileOpFailure::unwritable);
  return {};
}

}  // namespace tessaly

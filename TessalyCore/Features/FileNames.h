#pragma once
// Names from a viewer made safe to create in a folder, and the first free
// location for a name in a folder. Plain functions; any thread.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace tessaly {

struct FileNames {
  // Longer names (in UTF-8 bytes) are shortened.
  static constexpr size_t shortenAbove = 120;
  // A shortened name keeps this many characters before its extension.
  static constexpr size_t keptCharacters = 100;
  // An extension of this many characters or more is dropped when shortening.
  static constexpr size_t longExtension = 16;
  // A name never has more bytes than this, so that " (n)" still fits the
  // file system's 255 bytes.
  static constexpr size_t maxBytes = 240;

  // The last component of `name` ("\" counts as "/"), without control
  // characters, without blanks and tabs at either end and without leading
  // dots, shortened when long (at a character boundary); "file" when
  // nothing is left. Invalid UTF-8 reads as U+FFFD.
  static std::string safe(std::string_view name);

  // folder / name when nothing is there (a dangling link counts as
  // something), else the first free of "base (2).ext", "base (3).ext", ...
  static std::filesystem::path unique(const std::string& name, const std::filesystem::path& folder);
  // The same rule over names: `name`, or the first of the numbered names
  // that `taken` does not claim.
  static std::string unique(const std::string& name, const std::function<bool(const std::string&)>& taken);

  // A name's extension (after its last ".", none for a name that ends in
  // "." or whose only "." comes first) and the rest.
  static std::string extension(std::string_view name);
  static std::string withoutExtension(std::string_view name);
};

}  // namespace tessaly

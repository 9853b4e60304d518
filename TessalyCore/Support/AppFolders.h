#pragma once
// Where the host keeps its files, after the XDG base-directory rules: data
// (the application-support folder) under $XDG_DATA_HOME, default
// ~/.local/share; settings under $XDG_CONFIG_HOME, default ~/.config. A
// variable that is unset, empty or not an absolute path counts as unset.

#include <filesystem>

namespace tessaly {

struct AppFolders {
  // The product's folder name in both places.
  static constexpr const char* productName = "Pellora";

  static std::filesystem::path home();
  static std::filesystem::path dataHome();
  static std::filesystem::path configHome();
  // dataHome() / name.
  static std::filesystem::path applicationSupport(const char* name = productName);
};

}  // namespace tessaly

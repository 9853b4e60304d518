#include "TessalySupportApp/LinuxSupportPlatform.h"

#include <spawn.h>
#include <unistd.h>

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "TessalyCore/Platform/DisplayServer.h"
#include "TessalyCore/Support/Executor.h"
#include "TessalyCore/Support/Log.h"

extern char** environ;

namespace tessaly::support {

ScreenSession::Kind LinuxSupportPlatform::session() {
  std::function<const char*(const char*)> variable = parts_.environment;
  if (!variable) variable = [](const char* name) -> const char* { return std::getenv(name); };
  return ScreenSession::judge(
      ScreenSession::read(variable, parts_.displays && parts_.displays->screenCaptureAllowed()));
}

bool LinuxSupportPlatform::screenCaptureAllowed() { return ScreenSession::captureAllowed(session()); }

std::string LinuxSupportPlatform::screenCaptureHint() { return ScreenSession::hint(session()); }

bool LinuxSupportPlatform::accessibilityTrusted() { return parts_.inputTrusted && parts_.inputTrusted(); }

bool LinuxSupportPlatform::requestScreenCapture() { return screenCaptureAllowed(); }

void LinuxSupportPlatform::requestAccessibility() {
  if (parts_.requestInputTrust) parts_.requestInputTrust();
}

void LinuxSupportPlatform::queryShareableContent() {
  if (!parts_.background || !parts_.displays) return;
  parts_.background->post([displays = parts_.displays] { (void)displays->shareableContent(); });
}

void LinuxSupportPlatform::openPrivacySettings(const std::string& anchor) {
  Log::info("this desktop has no privacy settings to open (" + anchor + ")");
}

std::optional<std::string> LinuxSupportPlatform::readSettings() {
  std::ifstream file(parts_.settingsPath, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream bytes;
  bytes << file.rdbuf();
  if (file.bad()) return std::nullopt;
  return bytes.str();
}

void LinuxSupportPlatform::copyToClipboard(const std::string& text) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (!clipboard) return;
  clipboard->clear();
  clipboard->setText(QString::fromStdString(text));
}

void LinuxSupportPlatform::holdSystemAwake() {
  if (parts_.systemAwake) parts_.systemAwake(true);
}

void LinuxSupportPlatform::holdDisplayAwake(bool on) {
  if (parts_.displayAwake) parts_.displayAwake(on);
}

void LinuxSupportPlatform::relaunch() {
  if (!startAgain(parts_.arguments)) Log::warn("could not start the helper again");
}

void LinuxSupportPlatform::terminate() {
  // Leave the loop from the loop itself, after the current work.
  QMetaObject::invokeMethod(QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
}

std::string LinuxSupportPlatform::programFolder() {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return ".";
  return self.parent_path().string();
}

std::string LinuxSupportPlatform::settingsPath(const std::string& folder) {
  const std::filesystem::path beside = std::filesystem::path(folder) / "support-config.json";
  const std::filesystem::path installed =
      std::filesystem::path(folder) / TESSALY_INSTALLED_DATA_FROM_BIN / "support-config.json";
  std::error_code error;
  if (!std::filesystem::exists(beside, error) && std::filesystem::exists(installed, error))
    return installed.lexically_normal().string();
  return beside.string();
}

bool LinuxSupportPlatform::startAgain(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  if (argv.empty()) argv.push_back(const_cast<char*>("tessaly-support"));
  argv.push_back(nullptr);

  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) return false;
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t child = 0;
  int result = posix_spawn(&child, "/proc/self/exe", nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  return result == 0;
}

}  // namespace tessaly::support

#include "TessalyLinux/HardwareUUIDSourceMachineId.h"

#include <fstream>
#include <sstream>

namespace tessaly {

namespace {

std::optional<std::string> trimmedContent(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream all;
  all << in.rdbuf();
  std::string s = std::move(all).str();
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && isSpace(s.back())) s.pop_back();
  size_t begin = 0;
  while (begin < s.size() && isSpace(s[begin])) ++begin;
  s.erase(0, begin);
  if (s.empty()) return std::nullopt;
  return s;
}

bool isMachineId(const std::string& s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

HardwareUUIDSourceMachineId::HardwareUUIDSourceMachineId(std::filesystem::path machineIdFile,
                                                         std::filesystem::path dmiUUIDFile)
    : machineIdFile_(std::move(machineIdFile)), dmiUUIDFile_(std::move(dmiUUIDFile)) {}

std::optional<std::string> HardwareUUIDSourceMachineId::hardwareUUID() const {
  if (auto id = trimmedContent(machineIdFile_); id && isMachineId(*id)) return id;
  return trimmedContent(dmiUUIDFile_);
}

std::shared_ptr<HardwareUUIDSource> makeSystemHardwareUUIDSource() {
  return std::make_shared<HardwareUUIDSourceMachineId>();
}

}  // namespace tessaly

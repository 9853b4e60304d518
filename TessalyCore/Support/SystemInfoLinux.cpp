// The system facts of a Linux machine: /etc/os-release, /proc/cpuinfo,
// uname and the DMI product name.
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "TessalyCore/Support/SystemInfo.h"

namespace tessaly {

namespace {

std::string readFile(const char* path, size_t limit = 1u << 20) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text;
  text.resize(limit);
  in.read(text.data(), static_cast<std::streamsize>(limit));
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

}  // namespace

SystemInfo::Facts SystemInfo::current() {
  Facts facts;
  auto release = readFile("/etc/os-release");
  if (release.empty()) release = readFile("/usr/lib/os-release");
  facts.os = osFromOsRelease(release);
  facts.cpu = cpuFromCpuinfo(readFile("/proc/cpuinfo"));
  struct utsname name;
  std::memset(&name, 0, sizeof name);
  uname(&name);
  facts.arch = std::string(name.machine, strnlen(name.machine, sizeof name.machine));
  auto model = readFile("/sys/class/dmi/id/product_name", 4096);
  while (!model.empty() && (model.back() == '\n' || model.back() == '\0')) model.pop_back();
  facts.model = model;
  return facts;
}

std::string SystemInfo::hostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return std::string(name, strnlen(name, sizeof name));
}

}  // namespace tessaly

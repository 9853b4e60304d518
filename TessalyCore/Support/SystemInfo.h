#pragma once
// A few facts about this machine for the host's directory record: the
// operating system, the processor, the architecture and the hardware model.

#include <map>
#include <string>
#include <string_view>

namespace tessaly {

struct SystemInfo {
  struct Facts {
    std::string os;     // the operating system's name and version
    std::string cpu;    // the processor's brand text
    std::string arch;   // the machine field of uname
    std::string model;  // the hardware's product name
    bool operator==(const Facts&) const = default;
  };

  // Reads the facts now; a fact that cannot be read is empty. Never fails.
  static Facts current();

  // This machine's host name (gethostname), "" when it has none.
  static std::string hostName();

  // "os", "cpu", "arch", "model": each fact trimmed and cut to 48, 80, 16
  // and 48 characters; an empty fact is left out.
  static std::map<std::string, std::string> listing(const Facts& facts);

  // The operating system from an os-release file: PRETTY_NAME, else NAME
  // and VERSION_ID, else NAME.
  static std::string osFromOsRelease(std::string_view text);
  // The processor's brand text from /proc/cpuinfo ("model name", else the
  // first of "Processor", "Hardware", "cpu model").
  static std::string cpuFromCpuinfo(std::string_view text);
};

}  // namespace tessaly

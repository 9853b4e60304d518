#pragma once
// The nine-digit numbers that address a host: device IDs (first digit 1-9,
// one per machine, kept in a small folder of text files) and support codes
// (first digit 0, one per run of the quick-support application), plus the
// recognition of the older 12-character IDs.
//
// The ID folder holds "device-id" (the current ID), "device-id.attempt" (the
// number of the last replacement) and "device-id.retired" (a legacy ID whose
// records the signalling service still has to drop). Files are UTF-8 text
// without a line end, replaced atomically and kept at 0600; folders made here
// are 0700. Readers trim white space at both ends; a missing, unreadable or
// non-UTF-8 file has no content.
//
// Nothing is kept in memory between calls. Because files are replaced
// atomically a reader never sees half a file; two processes renewing the ID
// of one folder at once are not coordinated.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessaly {

class HardwareUUIDSource;

struct DeviceIdentity {
  static constexpr int length = 9;
  using MachineID = std::function<std::optional<std::string>()>;

  // Nine ASCII digits, the first not "0".
  static bool isValid(std::string_view text);
  // Nine ASCII digits, the first "0".
  static bool isSupportCode(std::string_view text);
  // Twelve of "0123456789abcdefghjkmnpqrstvwxyz".
  static bool isLegacy(std::string_view text);

  // Random; stop the process if the secure generator fails.
  static std::string generate();
  static std::string generateSupportCode();

  // The machine's identifier as `source` reads it (the application passes
  // the system's, makeSystemHardwareUUIDSource()); nothing without a source
  // or when the machine offers none.
  static MachineID machineID(std::shared_ptr<HardwareUUIDSource> source);

  // The same identifier always gives the same device ID.
  static std::string fromMachineID(std::string_view machineID);

  // The application-support folder "Pellora", and "Tessaly" of older versions.
  static std::filesystem::path defaultDirectory();
  static std::optional<std::filesystem::path> formerDefaultDirectory();

  // The stored device ID, or a new one (derived from the machine identifier
  // when there is one, random otherwise) that is stored first. An empty
  // folder takes over the files of the former folder. A legacy ID found on
  // the way is kept as the retired ID. Throws the file system's errors.
  static std::string loadOrCreate(const std::filesystem::path& directory,
                                  const std::optional<std::filesystem::path>& formerDirectory,
                                  const MachineID& machineID);

  // A replacement for `after` (never equal to it), stored as the folder's
  // current ID before it is returned. Each call advances the attempt number;
  // the candidate is derived from the machine identifier and that number.
  // Throws the file system's errors; the attempt number is written first.
  static std::string nextID(std::string_view after, const std::filesystem::path& directory,
                            const MachineID& machineID);

  // The content of "device-id.retired" (possibly empty), nothing when unreadable.
  static std::optional<std::string> retiredID(const std::filesystem::path& directory);
  // Deletes "device-id.retired"; failures are ignored.
  static void clearRetired(const std::filesystem::path& directory);

 private:
  static std::optional<std::string> carryOver(const std::filesystem::path& from, const std::filesystem::path& to);
};

}  // namespace tessaly

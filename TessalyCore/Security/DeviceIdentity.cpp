#include "TessalyCore/Security/DeviceIdentity.h"

#include <atomic>
#include <charconv>
#include <cstdint>
#include <limits>

#include "TessalyCore/Platform/HardwareUUIDSource.h"
#include "TessalyCore/Support/AppFolders.h"
#include "TessalyCore/Support/AtomicFile.h"
#include "TessalyCore/Support/Crypto.h"
#include "TessalyCore/Support/UnicodeText.h"

namespace tessaly {

namespace fs = std::filesystem;

namespace {

constexpr const char* kIdFile = "device-id";
constexpr const char* kAttemptFile = "device-id.attempt";
constexpr const char* kRetiredFile = "device-id.retired";
constexpr std::string_view kLegacyAlphabet = "0123456789abcdefghjkmnpqrstvwxyz";

bool isNineDigits(std::string_view s) {
  if (s.size() != 9) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// One random byte below `below`, taken modulo `modulo`; bytes at or above
// `below` are drawn again so every result is equally likely.
int digit(int below, int modulo) {
  for (;;) {
    const int b = Crypto::randomBytes(1)[0];
    if (b < below) return b % modulo;
  }
}

// The trimmed content of a file; nothing when it is missing, unreadable or
// not UTF-8.
std::optional<std::string> readTrimmed(const fs::path& file) {
  auto raw = AtomicFile::read(file);
  if (!raw || !UnicodeText::isValidUTF8(*raw)) return std::nullopt;
  return UnicodeText::trimmingWhitespace(*raw);
}

// An optional sign followed by decimal digits and nothing else, in range.
std::optional<int64_t> parseSigned(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse the magnitude as unsigned so that the most negative value fits.
  uint64_t magnitude = 0;
  auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t maxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (magnitude > maxPositive + 1) return std::nullopt;
    return magnitude == maxPositive + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > maxPositive) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

}  // namespace

bool DeviceIdentity::isValid(std::string_view text) { return isNineDigits(text) && text.front() != '0'; }

bool DeviceIdentity::isSupportCode(std::string_view text) { return isNineDigits(text) && text.front() == '0'; }

bool DeviceIdentity::isLegacy(std::string_view text) {
  // Every accepted character is one ASCII byte, so counting bytes is
  // counting characters; anything else is refused by the alphabet test.
  if (text.size() != 12) return false;
  for (char c : text) {
    if (kLegacyAlphabet.find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::string DeviceIdentity::generate() {
  std::string id(1, static_cast<char>('0' + digit(243, 9) + 1));
  for (int i = 0; i < 8; ++i) id += static_cast<char>('0' + digit(240, 10));
  return id;
}

std::string DeviceIdentity::generateSupportCode() {
  std::string code = "0";
  for (int i = 0; i < 8; ++i) code += static_cast<char>('0' + digit(240, 10));
  return code;
}

DeviceIdentity::MachineID DeviceIdentity::machineID(std::shared_ptr<HardwareUUIDSource> source) {
  return [source = std::move(source)]() -> std::optional<std::string> {
    return source ? source->hardwareUUID() : std::nullopt;
  };
}

std::string DeviceIdentity::fromMachineID(std::string_view machineID) {
  const Bytes digest = Crypto::sha256(std::string("tessaly-device-id/1:") + std::string(machineID));
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | digest[static_cast<size_t>(i)];
  return std::to_string(v % 900000000ULL + 100000000ULL);
}

fs::path DeviceIdentity::defaultDirectory() { return AppFolders::applicationSupport("Pellora"); }

std::optional<fs::path> DeviceIdentity::formerDefaultDirectory() { return AppFolders::applicationSupport("Tessaly"); }

std::string DeviceIdentity::loadOrCreate(const fs::path& directory, const std::optional<fs::path>& formerDirectory,
                                         const MachineID& machineID) {
  const std::optional<std::string> stored = readTrimmed(directory / kIdFile);
  if (stored && isValid(*stored)) return *stored;

  AtomicFile::makeFolder(directory);

  std::optional<std::string> old = stored;
  if (!stored && formerDirectory) {
    old = carryOver(*formerDirectory, directory);
    if (old && isValid(*old)) return *old;
  }
  if (old && isLegacy(*old)) AtomicFile::write(directory / kRetiredFile, *old);

  const auto identifier = machineID ? machineID() : std::nullopt;
  const std::string id = identifier ? fromMachineID(*identifier) : generate();
  AtomicFile::write(directory / kIdFile, id);
  return id;
}

std::optional<std::string> DeviceIdentity::carryOver(const fs::path& from, const fs::path& to) {
  const auto id = readTrimmed(from / kIdFile);
  if (!id || (!isValid(*id) && !isLegacy(*id))) return std::nullopt;
  for (const char* name : {kAttemptFile, kRetiredFile, kIdFile}) {
    std::error_code ec;
    if (!fs::exists(from / name, ec) || ec) continue;
    if (fs::exists(to / name, ec) || ec) continue;
    auto text = AtomicFile::read(from / name);
    if (!text) continue;
    try {
      AtomicFile::write(to / name, *text);
    } catch (const fs::filesystem_error&) {
      // A file that cannot be copied is left behind.
    }
  }
  return id;
}

std::string DeviceIdentity::nextID(std::string_view after, const fs::path& directory, const MachineID& machineID) {
  int64_t last = 0;
  if (auto text = readTrimmed(directory / kAttemptFile)) last = parseSigned(*text).value_or(0);

  // At the top of the counter's range the number cannot advance: it stays
  // there and the candidate is random, since a derived one would repeat.
  const bool exhausted = last == std::numeric_limits<int64_t>::max();
  const int64_t attempt = exhausted ? last : last + 1;

  const auto identifier = machineID ? machineID() : std::nullopt;
  std::string candidate = identifier && !exhausted
                              ? fromMachineID(*identifier + "#" + std::to_string(attempt))
                              : generate();
  while (candidate == after) candidate = generate();

  AtomicFile::makeFolder(directory);
  AtomicFile::write(directory / kAttemptFile, std::to_string(attempt));
  AtomicFile::write(directory / kIdFile, candidate);
  return candidate;
}

std::optional<std::string> DeviceIdentity::retiredID(const fs::path& directory) {
  return readTrimmed(directory / kRetiredFile);
}

void DeviceIdentity::clearRetired(const fs::path& directory) {
  std::error_code ec;
  fs::remove(directory / kRetiredFile, ec);
}

}  // namespace tessaly

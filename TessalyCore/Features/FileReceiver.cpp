#include "TessalyCore/Features/FileReceiver.h"

#include <cctype>

#include "TessalyCore/Features/FileNames.h"
#include "TessalyCore/Support/Crypto.h"

namespace tessaly {

namespace fs = std::filesystem;

namespace {

// A random UUID in its standard upper-case form.
std::string newUUID() {
  Bytes b = Crypto::randomBytes(16);
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(digits[b[i] >> 4]);
    text.push_back(digits[b[i] & 0x0f]);
  }
  return text;
}

// Bounds the search for a free name when others keep taking the chosen one.
constexpr int maxMoveAttempts = 1000;

}  // namespace

const char* FileReceiver::code(Failure failure) {
  switch (failure) {
    case Failure::busy: return "busy";
    case Failure::tooLarge: return "tooLarge";
    case Failure::badSize: return "badSize";
    case Failure::unwritable: return "unwritable";
    case Failure::notStarted: return "notStarted";
    case Failure::damaged: return "damaged";
    case Failure::unknown: break;
  }
  return "unknown";
}

Expected<void, FileReceiver::Failure> FileReceiver::begin(int64_t tid, const std::string& name, int64_t size,
                                                          const std::optional<fs::path>& into,
                                                          const std::set<std::string>& reserved) {
  if (active_) return unexpected(Failure::busy);
  if (size > maxBytes) return unexpected(Failure::tooLarge);
  if (size < 0) return unexpected(Failure::badSize);
  const fs::path folder = into.value_or(directory_);
  std::error_code ec;
  fs::create_directories(folder, ec);
  auto held = HeldFolder::open(folder);
  if (!held) return unexpected(Failure::unwritable);
  const std::string part = std::string(partPrefix) + newUUID();
  auto file = held->createFile(part);
  if (!file) return unexpected(Failure::unwritable);
  active_.emplace(
      Active{tid, FileNames::safe(name), size, part, std::move(*held), reserved, std::move(*file), SHA256Streaming(), 0});
  return {};
}

Expected<void, FileReceiver::Failure> FileReceiver::append(int64_t tid, std::string_view data) {
  if (!active_ || active_->tid != tid) return unexpected(Failure::notStarted);
  if (active_->received + static_cast<int64_t>(data.size()) > active_->expected) {
    abort();
    return unexpected(Failure::badSize);
  }
  if (!active_->file.write(reinterpret_cast<const uint8_t*>(data.data()), data.size())) {
    abort();
    return unexpected(Failure::unwritable);
  }
  active_->hasher.update(data);
  active_->received += static_cast<int64_t>(data.size());
  return {};
}

Expected<fs::path, FileReceiver::Failure> FileReceiver::finish(int64_t tid, std::string_view sha) {
  if (!active_ || active_->tid != tid) return unexpected(Failure::notStarted);
  Active upload = std::move(*active_);
  active_.reset();
  upload.file.close();
  const std::string digest = upload.hasher.finish();
  std::string given(sha);
  for (auto& c : given) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (upload.received != upload.expected || digest != given) {
    upload.folder.remove(upload.part);
    return unexpected(Failure::damaged);
  }
  const auto taken = [&upload](const std::string& candidate) {
    return upload.reserved.count(candidate) > 0 || upload.folder.has(candidate);
  };
  for (int attempt = 0; attempt < maxMoveAttempts; ++attempt) {
    const std::string destination = FileNames::unique(upload.name, taken);
    if (beforeMove_) beforeMove_(upload.folder.path() / destination);
    switch (upload.folder.move(upload.part, destination)) {
      case NoReplaceMove::Result::moved:
        return upload.folder.path() / destination;
      case NoReplaceMove::Result::taken:
        continue;  // taken since it was found free: the next free name
      case NoReplaceMove::Result::failed:
        attempt = maxMoveAttempts;
        break;
    }
  }
  upload.folder.remove(upload.part);
  return unexpected(Failure::unwritable);
}

void FileReceiver::abort() {
  if (!active_) return;
  Active upload = std::move(*active_);
  active_.reset();
  upload.file.close();
  upload.folder.remove(upload.part);
}

}  // namespace tessaly

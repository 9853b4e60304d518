#pragma once
// Receives one upload at a time: the bytes go to a hidden part file
// (".part-<UUID>", created exclusively with mode 0600) in the target
// folder while their SHA-256 is taken; at the end size and hash are
// checked, and only then does the file take the first free name in the
// folder. The final move never replaces anything: a name taken since it was
// chosen gives way to the next free one, and so does a name the caller
// reserved for that folder.
//
// The target folder is held open from begin on, and the part file is
// created, moved and removed relative to it: an upload whose folder is
// renamed or moved meanwhile lands in that folder at its new place, and an
// abort still finds its part file there.
//
// What stays on disk: while receiving, the part file; after success, the
// file under its final name (still 0600); after any failure or abort(),
// nothing of the upload (a target folder made by begin stays).
//
// Main queue only; no lock. Destroying it does nothing on disk: its owner
// aborts at the end of every session.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "TessalyCore/Support/ExclusiveFile.h"
#include "TessalyCore/Support/Expected.h"
#include "TessalyCore/Support/HeldFolder.h"
#include "TessalyCore/Support/SHA256Streaming.h"

namespace tessaly {

class FileReceiver {
 public:
  static constexpr int64_t maxBytes = 524288000;  // 500 MiB
  static constexpr const char* partPrefix = ".part-";

  // The raw values are the codes the viewer hears.
  enum class Failure { busy, tooLarge, badSize, unwritable, notStarted, damaged, unknown };
  static const char* code(Failure failure);

  explicit FileReceiver(std::filesystem::path directory) : directory_(std::move(directory)) {}

  const std::filesystem::path& directory() const { return directory_; }
  bool isBusy() const { return active_.has_value(); }

  // Starts an upload of `size` bytes named `name` (made safe) into `into`,
  // or the default folder, which is made when missing. The stored file
  // never takes one of the `reserved` names, as if each were taken.
  Expected<void, Failure> begin(int64_t tid, const std::string& name, int64_t size,
                                const std::optional<std::filesystem::path>& into,
                                const std::set<std::string>& reserved = {});
  // The next bytes of upload `tid`. Going beyond the announced size, or a
  // refused write, aborts the upload.
  Expected<void, Failure> append(int64_t tid, std::string_view data);
  // Ends upload `tid` with the viewer's SHA-256 (hexadecimal, any case):
  // the final location (where the folder is by then).
  Expected<std::filesystem::path, Failure> finish(int64_t tid, std::string_view sha);
  // Drops the active upload and deletes its part file.
  void abort();

  // For tests: called with the chosen final location just before each move.
  void setBeforeMove(std::function<void(const std::filesystem::path&)> hook) { beforeMove_ = std::move(hook); }

 private:
  struct Active {
    int64_t tid;
    std::string name;
    int64_t expected;
    std::string part;  // its name in the folder
    HeldFolder folder;
    std::set<std::string> reserved;
    ExclusiveFile file;
    SHA256Streaming hasher;
    int64_t received = 0;
  };

  const std::filesystem::path directory_;
  std::optional<Active> active_;
  std::function<void(const std::filesystem::path&)> beforeMove_;
};

}  // namespace tessaly

#pragma once
// Finds, verifies and downloads a newer build from an update site.
//
// The site publishes one list, "latest.json", naming one file per platform
// and architecture with its version, size, SHA-256 digest and an Ed25519
// signature by the owner of the update key. `check` answers the entry for
// this build only when it is well formed, signed and newer than the running
// version; `download` checks the signature again, streams the file into
// "<destination>.part" while hashing it, and moves it into place only when
// size and digest match. Every URL fetched lies on the update site itself.
//
// Stateless: each call builds its own request, buffer, digest and part
// file. Completions and `progress` run on the executor given to the call;
// `download` writes the file there, so give it a queue that may block on
// the disk (not the main queue).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "TessalyCore/Platform/HttpClient.h"
#include "TessalyCore/Support/Executor.h"
#include "TessalyCore/Support/Expected.h"

namespace tessaly {

struct Updater {
  // The largest size an entry may announce: 150 MiB.
  static constexpr int64_t maxBytes = 157286400;

  struct Asset {
    std::string version;  // digits and dots
    std::string runtime;  // free-form, covered by the signature
    std::string url;      // absolute or relative to the site's base URL
    std::string sha256;   // 64 lower-case hexadecimal digits
    int64_t size = 0;     // exact size in bytes, 1 to maxBytes
    std::string sig;      // standard Base64 of the Ed25519 signature
    std::string notes;    // release notes of the whole list, at most 500 characters
    bool operator==(const Asset&) const = default;
  };

  // The failures the finder reports itself.
  struct UpdateError {
    enum class Kind { http, notOnThisSite, notSigned, incomplete, tooLarge, checksum, unreadableList };
    Kind kind = Kind::unreadableList;
    int status = 0;  // http only

    static UpdateError http(int status) { return {Kind::http, status}; }
    static UpdateError of(Kind kind) { return {kind, 0}; }
    std::string description() const;
    bool operator==(const UpdateError&) const = default;
  };

  // A file operation that failed: what was done, to which file, and why.
  struct FileError {
    std::string message;
    bool operator==(const FileError&) const = default;
  };

  // Everything `check` and `download` can fail with: their own errors, the
  // HTTP client's (passed on unchanged) and file errors.
  using Failure = std::variant<UpdateError, HttpError, FileError>;
  static std::string describe(const Failure& failure);

  struct Target {
    std::string base;      // the update site's base URL
    std::string platform;  // the list's platform member
    std::string arch;      // the platform's architecture member
    std::string publicKey; // the signer's key, standard Base64 of 32 bytes
  };

  using CheckDone = std::function<void(Expected<std::optional<Asset>, Failure>)>;
  using DownloadDone = std::function<void(Expected<void, Failure>)>;

  // Fetches "latest.json" from the site and answers its entry for the
  // target when valid, signed and newer than `currentVersion`, else none.
  static TaskHandle check(const Target& target, const std::string& currentVersion, HttpClient& http, Executor& executor,
                          CheckDone done);

  // Streams the asset's file to `destination` (through "<destination>.part").
  // `progress` gets the fraction written after each 64 KiB piece and 1.0
  // once every check passed. The destination is touched only at the very
  // end: a failed download leaves an earlier file there as it was.
  static TaskHandle download(const Asset& asset, const Target& target, const std::string& destination, HttpClient& http,
                             Executor& executor, std::function<void(double)> progress, DownloadDone done);

  // The entry of a list's bytes when every rule holds; never throws.
  static std::optional<Asset> pickAsset(std::string_view list, const std::string& platform, const std::string& arch,
                                        const std::string& publicKey);
  static bool verifySignature(const Asset& asset, const std::string& platform, const std::string& arch,
                              const std::string& publicKey);
  // The seven signed lines joined by line feeds.
  static std::string signedMessage(const std::string& platform, const std::string& arch, const std::string& version,
                                   const std::string& runtime, const std::string& sha256, int64_t size);
  // Negative when a is older, 0 when equal, positive when newer.
  static int64_t compare(std::string_view a, std::string_view b);
  // The absolute URL of `path` on the site of `base`, or notOnThisSite.
  static Expected<std::string, UpdateError> resolve(std::string_view path, std::string_view base);
};

}  // namespace tessaly

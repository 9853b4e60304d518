#pragma once
// The host's connection settings outside the Firebase configuration: where
// its home relay is (environment, user defaults, built-in default), how a
// relay address typed by a person is checked and normalised, the viewer
// links, the host name and port that stand for it on the local network, its
// TLS folder, and its TLS certificate's fingerprint and shareable copy.
// No state; every lookup falls back instead of failing.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "TessalyCore/Host/UserDefaults.h"
#include "TessalyCore/Support/Url.h"

namespace tessaly {

struct HostConfig {
  using Environment = std::map<std::string, std::string, std::less<>>;

  // A plain WebSocket relay on this machine.
  static constexpr const char* defaultRelay = "ws://127.0.0.1:8080/ws";
  // The user-defaults key of the home relay's URL.
  static constexpr const char* defaultsKey = "relayURL";
  static constexpr int defaultLANPort = 8443;

  // Environment variables read (values used unchanged).
  static constexpr const char* relayVariable = "TESSALY_RELAY";
  static constexpr const char* lanHostVariable = "TESSALY_LAN_HOST";
  static constexpr const char* lanPortVariable = "TESSALY_LAN_PORT";

  // The longest relay address a person may type, in characters.
  static constexpr size_t maxAddressLength = 253;

  // The variables above as this process has them (a variable that is set,
  // even to "", is present).
  static Environment processEnvironment();

  // TESSALY_RELAY when present (even empty), else the user default
  // "relayURL" when it is a string, else the default relay; a text that is
  // not a ws or wss URL gives the default relay (an environment value never
  // falls back to the user default).
  static Url relayURL(const Environment& environment, const UserDefaults& defaults);

  // The viewer page of a relay: "https" for a wss relay, else "http"; the
  // relay's host and port, path "/", no query, fragment "d=" + device ID.
  static std::string viewerLink(const Url& relay, std::string_view deviceId);

  // A typed relay address, normalised: "wss://" in front when no scheme is
  // given, scheme and host lower-cased (IPv6 literals stay as typed), path
  // "/ws"; nothing for an address of more than 253 characters, with user,
  // password, query or fragment, with a host of other characters than ASCII
  // letters, digits and ".-:[]", with another path, or with a scheme other
  // than wss (ws only for localhost, 127.0.0.1 and ::1).
  static std::optional<Url> validRelayURL(std::string_view address);

  // TESSALY_LAN_HOST when present (even empty), else this machine's host name.
  static std::string lanHost(const Environment& environment);
  // TESSALY_LAN_PORT when it is a whole decimal number ("+" or "-" and
  // digits, within the range of int; no range check beyond that), else 8443.
  static int lanPort(const Environment& environment);

  // The application-support folder's "tls" (not created here).
  static std::filesystem::path tlsDirectory();

  // SHA-256 of the DER bytes of a PEM certificate file, as 32 upper-case hex
  // pairs joined by ":"; nothing for a file that cannot be read or decoded
  // (its Base64 body must be strict: a carriage return fails it).
  static std::optional<std::string> certificateFingerprint(const std::filesystem::path& pem);

  // "Pellora.crt" in `directory`, made to hold the DER bytes of the folder's
  // "cert.pem" (written only when it does not hold them already). Nothing
  // when "cert.pem" cannot be decoded, or when "Pellora.crt" does not hold
  // those bytes afterwards (a failed write over a stale copy).
  static std::optional<std::filesystem::path> certificateForSharing(const std::filesystem::path& directory);

  // "https://" + domain + "/#d=" + device ID, unchecked and unencoded.
  static std::string firebaseLink(std::string_view domain, std::string_view deviceId);
};

}  // namespace tessaly

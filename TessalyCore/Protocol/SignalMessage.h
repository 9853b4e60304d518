/*
 * Declares one flat record for every signalling message. Each member other than `t` is optional,
 * so a single type carries every message kind, and a decoder accepts any subset of members.
 * Encoding leaves out empty members. Decoding reads a missing or null member as absent, but a
 * present member of the wrong type fails the whole decode.
 */
#pragma once
// One message of the signalling protocol between the host, its transports and
// a viewer, tagged by `t`.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "TessalyCore/Protocol/IceServerConfig.h"
#include "TessalyCore/Protocol/Json.h"

namespace tessaly {

struct SignalMessage {
  std::string t;
  std::optional<int64_t> v;
  std::optional<std::string> deviceId;
  std::optional<std::string> sdp;
  std::optional<std::string> candidate;
  std::optional<std::string> sdpMid;
  // Decoded through the int32_t codec, so a number outside the 32-bit range or with a fractional
  // part fails the decode.
  std::optional<int32_t> sdpMLineIndex;
  std::optional<std::string> code;
  std::optional<std::vector<IceServerConfig>> iceServers;
  std::optional<std::string> nonce;
  std::optional<std::string> proof;
  std::optional<std::string> mode;
  std::optional<std::string> device;
  std::optional<bool> pairing;
  std::optional<std::string> name;
  std::optional<int64_t> seconds;
  std::optional<std::string> provider;
  std::optional<std::string> email;
  std::optional<std::string> from;
  std::optional<std::string> fromName;
  std::optional<std::string> session;

  SignalMessage() = default;
  // Sets only the tag; every other member stays empty and is therefore not written.
  explicit SignalMessage(std::string type) : t(std::move(type)) {}

  template <class V>
  void fields(V& f) {
    f("t", t);
    f("v", v);
    f("deviceId", deviceId);
    f("sdp", sdp);
    f("candidate", candidate);
    f("sdpMid", sdpMid);
    f("sdpMLineIndex", sdpMLineIndex);
    f("code", code);
    f("iceServers", iceServers);
    f("nonce", nonce);
    f("proof", proof);
    f("mode", mode);
    f("device", device);
    f("pairing", pairing);
    f("name", name);
    f("seconds", seconds);
    f("provider", provider);
    f("email", email);
    f("from", from);
    f("fromName", fromName);
    f("session", session);
  }

  bool operator==(const SignalMessage&) const = default;
};

}  // namespace tessaly

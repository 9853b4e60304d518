#include "TessalyCore/WebRTC/SDPTools.h"

#include <cctype>
#include <cstdio>
#include <vector>

namespace tessaly {

namespace {

std::vector<std::string_view> lines(std::string_view sdp) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t pos = sdp.find("\r\n", start);
    if (pos == std::string_view::npos) {
      out.push_back(sdp.substr(start));
      break;
    }
    out.push_back(sdp.substr(start, pos - start));
    start = pos + 2;
  }
  return out;
}

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

}  // namespace

std::optional<std::string> SDPTools::fingerprint(std::string_view sdp) {
  constexpr std::string_view prefix = "a=fingerprint:sha-256 ";
  for (auto line : lines(sdp)) {
    if (!line.starts_with(prefix)) continue;
    std::string_view rest = line.substr(prefix.size());
    std::string out;
    int pieces = 0;
    size_t start = 0;
    while (start <= rest.size()) {
      size_t colon = rest.find(':', start);
      std::string_view piece = rest.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
      if (!piece.empty()) {
        if (piece.size() != 2 || !isHex(piece[0]) || !isHex(piece[1])) return std::nullopt;
        ++pieces;
        if (pieces > 32) return std::nullopt;
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(piece[0])));
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(piece[1])));
      }
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
    if (pieces != 32) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

std::string SDPTools::raiseH264Level(std::string_view sdp, int level) {
  constexpr std::string_view key = "profile-level-id=";
  std::string out;
  out.reserve(sdp.size() + 16);
  auto all = lines(sdp);
  for (size_t i = 0; i < all.size(); ++i) {
    std::string line(all[i]);
    if (line.starts_with("a=fmtp:") && line.find("level-asymmetry-allowed=1") != std::string::npos) {
      size_t at = line.find(key);
      if (at != std::string::npos) {
        size_t value = at + key.size();
        bool ok = value + 6 <= line.size();
        for (size_t k = 0; ok && k < 6; ++k) ok = isHex(line[value + k]);
        if (ok) {
          int current = hexValue(line[value + 4]) * 16 + hexValue(line[value + 5]);
          if (current < level) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "%02x", level);
            line = line.substr(0, value + 4) + buf + line.substr(value + 6);
          }
        }
      }
    }
    out += line;
    if (i + 1 < all.size()) out += "\r\n";
  }
  return out;
}

}  // namespace tessaly

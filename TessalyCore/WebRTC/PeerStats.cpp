#include "TessalyCore/WebRTC/PeerStats.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <set>

namespace tessaly {

namespace {

const json::Value* member(const LinkLog::RawStat& s, const char* key) {
  auto it = s.values.find(key);
  return it == s.values.end() ? nullptr : &it->second;
}

bool isVideoOutbound(const LinkLog::RawStat& s) {
  if (s.type != "outbound-rtp") return false;
  const json::Value* kind = member(s, "kind");
  return kind && kind->is_string() && kind->get<std::string>() == "video";
}

int64_t wholeNumber(const LinkLog::RawStat& s, const char* key) {
  const json::Value* v = member(s, key);
  if (!v || !v->is_number()) return 0;
  double d = v->get<double>();
  if (!std::isfinite(d) || std::fabs(d) > 9e18) return 0;
  return static_cast<int64_t>(d);
}

}  // namespace

std::string PeerStats::text(const LinkLog::RawStat& s, const char* key) {
  const json::Value* v = member(s, key);
  if (!v || v->is_null()) return "?";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "1" : "0";
  if (v->is_number_integer() || v->is_number_unsigned()) return v->dump();
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) return std::to_string(static_cast<int64_t>(d));
    return v->dump();  // shortest text that reads back the same, '.' as decimal point
  }
  return v->dump();
}

std::vector<LinkLog::RawStat> PeerStats::rawStats(const std::vector<StatsEntry>& report, const Own& own) {
  std::vector<LinkLog::RawStat> out;
  out.reserve(report.size());
  // The RTP bytes the report's outbound streams sent.
  std::optional<double> rtpSent;
  for (const auto& e : report) {
    if (e.type != "outbound-rtp" || !e.values.is_object()) continue;
    auto it = e.values.find("bytesSent");
    if (it == e.values.end() || !it->is_number()) continue;
    const double bytes = it->get<double>();
    if (std::isfinite(bytes) && bytes > 0) rtpSent = rtpSent.value_or(0) + bytes;
  }
  bool transportNamesPair = false;
  std::set<std::string> named;
  for (const auto& e : report) {
    if (e.type != "transport" || !e.values.is_object()) continue;
    auto it = e.values.find("selectedCandidatePairId");
    if (it == e.values.end()) continue;
    transportNamesPair = true;
    if (it->is_string()) named.insert(it->get<std::string>());
  }
  for (const auto& e : report) {
    LinkLog::RawStat s{e.id, e.type, {}};
    if (e.values.is_object()) {
      for (auto it = e.values.begin(); it != e.values.end(); ++it) s.values[it.key()] = it.value();
    }
    if (e.type == "outbound-rtp" || e.type == "remote-inbound-rtp" || e.type == "inbound-rtp") {
      // webrtcbin sends video only and leaves "kind" out.
      if (!s.values.count("kind") && !s.values.count("mediaType")) s.values["kind"] = "video";
    }
    if (e.type == "candidate-pair") {
      const bool hasState = s.values.count("selected") || s.values.count("nominated") || s.values.count("state");
      if (!hasState && (named.count(e.id) || !transportNamesPair)) {
        // webrtcbin reports only the pair its ICE transport selected, without its state.
        s.values["selected"] = true;
        s.values["nominated"] = true;
        s.values["state"] = "succeeded";
        if (!s.values.count("bytesSent") && (rtpSent || own.dataBytesSent))
          s.values["bytesSent"] = rtpSent.value_or(0) + own.dataBytesSent.value_or(0);
        if (!s.values.count("bytesReceived") && own.dataBytesReceived)
          s.values["bytesReceived"] = *own.dataBytesReceived;
      }
      if (own.availableBitrate && *own.availableBitrate > 0 && !s.values.count("availableOutgoingBitrate"))
        s.values["availableOutgoingBitrate"] = *own.availableBitrate;
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<PeerStats::VideoSendStats> PeerStats::videoSendStats(const std::vector<LinkLog::RawStat>& report) {
  std::map<std::string, std::string> codecs;
  for (const auto& s : report) {
    if (s.type == "codec") codecs[s.id] = text(s, "mimeType");
  }
  for (const auto& s : report) {
    if (!isVideoOutbound(s)) continue;
    VideoSendStats v;
    v.framesEncoded = wholeNumber(s, "framesEncoded");
    v.bytesSent = wholeNumber(s, "bytesSent");
    auto codec = codecs.find(text(s, "codecId"));
    v.codec = codec == codecs.end() ? "?" : codec->second;
    v.encoder = text(s, "encoderImplementation");
    v.size = text(s, "frameWidth") + "x" + text(s, "frameHeight");
    v.limit = text(s, "qualityLimitationReason");
    return v;
  }
  return std::nullopt;
}

std::optional<double> PeerStats::availableBitrate(const std::vector<LinkLog::RawStat>& report) {
  std::optional<double> best;
  for (const auto& s : report) {
    if (s.type != "candidate-pair") continue;
    const json::Value* nominated = member(s, "nominated");
    const bool counts = (nominated && (nominated->is_boolean() ? nominated->get<bool>()
                                                               : nominated->is_number() && nominated->get<double>() != 0)) ||
                        text(s, "state") == "succeeded";
    if (!counts) continue;
    const json::Value* rate = member(s, "availableOutgoingBitrate");
    if (!rate || !rate->is_number()) continue;
    double r = rate->get<double>();
    if (r > 0 && (!best || r > *best)) best = r;
  }
  return best;
}

std::vector<std::string> PeerStats::debugLines(const std::vector<LinkLog::RawStat>& report) {
  std::map<std::string, std::string> codecs;
  for (const auto& s : report) {
    if (s.type == "codec") codecs[s.id] = text(s, "mimeType") + " " + text(s, "sdpFmtpLine");
  }
  std::vector<std::string> lines;
  for (const auto& s : report) {
    if (!isVideoOutbound(s)) continue;
    auto codec = codecs.find(text(s, "codecId"));
    lines.push_back("QZ-STATS codec=[" + (codec == codecs.end() ? std::string("unknown") : codec->second) +
                    "] encoder=" + text(s, "encoderImplementation") + " hw=" + text(s, "powerEfficientEncoder") +
                    " size=" + text(s, "frameWidth") + "x" + text(s, "frameHeight") +
                    " fps=" + text(s, "framesPerSecond") + " encoded=" + text(s, "framesEncoded") +
                    " limit=" + text(s, "qualityLimitationReason"));
  }
  return lines;
}

std::optional<std::string> PeerStats::rtcLine(std::string_view message) {
  std::string lower(message);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static const char* words[] = {"h264", "encoder", "videotoolbox", "vtcompression", "fallback", "codec"};
  if (std::none_of(std::begin(words), std::end(words),
                   [&](const char* w) { return lower.find(w) != std::string::npos; }))
    return std::nullopt;
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0, e = message.size();
  while (b < e && isSpace(message[b])) ++b;
  while (e > b && isSpace(message[e - 1])) --e;
  std::string_view trimmed = message.substr(b, e - b);
  // Cut after 300 characters, never inside one.
  size_t cut = 0, chars = 0;
  while (cut < trimmed.size() && chars < 300) {
    unsigned char c = static_cast<unsigned char>(trimmed[cut]);
    cut += c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    ++chars;
  }
  return "rtc: " + std::string(trimmed.substr(0, std::min(cut, trimmed.size())));
}

}  // namespace tessaly

/*
 * Turns raw WebRTC statistics and ICE candidate lines into short "link:" log lines. A Snapshot is
 * built once from a list of RawStat records: it indexes them by id, resolves each candidate pair
 * to its local and remote candidate kind and protocol, and collects the video outbound streams and
 * the largest remote loss and round trip. selectedPair, routeKind, checks and the line builders
 * read only the snapshot. Rate keeps the previous byte total and encode counters between calls, so
 * its figures are differences since the last line. Counts and Addresses take candidate lines one
 * at a time; the IceKinds matching and failure line are defined here as well.
 */
#include "TessalyCore/WebRTC/LinkLog.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include "TessalyCore/Support/CLocaleNumbers.h"
#include "TessalyCore/Support/IcuRegex.h"
#include "TessalyCore/WebRTC/IceKinds.h"

namespace tessaly {

namespace {

const json::Value* member(const LinkLog::RawStat& stat, const char* name) {
  auto it = stat.values.find(name);
  return it == stat.values.end() ? nullptr : &it->second;
}

std::optional<std::string> text(const LinkLog::RawStat& stat, const char* name) {
  const json::Value* v = member(stat, name);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Truth value of a member that is a boxed number (Booleans included); false otherwise.
bool truth(const LinkLog::RawStat& stat, const char* name) {
  const json::Value* v = member(stat, name);
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0;
  return false;
}

// Truncates toward zero; values at or beyond about ±9.2e18 give none, since they would not fit an
// int64_t.
std::optional<int64_t> whole(std::optional<double> v) {
  if (!v) return std::nullopt;
  double t = std::trunc(*v);
  if (t >= 9.2e18 || t <= -9.2e18) return std::nullopt;
  return static_cast<int64_t>(t);
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A record with neither kind nor mediaType, or an empty one, counts as video; only an explicit
// other kind such as "audio" is left out.
bool isVideo(const LinkLog::RawStat& stat) {
  auto kind = text(stat, "kind");
  if (!kind) kind = text(stat, "mediaType");
  if (!kind || kind->empty()) return true;
  return *kind == "video";
}

std::string format(const char* fmt, double value) { return CLocaleNumbers::format(fmt, value); }

// Rounds to the nearest whole number, halves away from zero.
long long roundHalfAway(double v) { return std::llround(v); }

// The !(x > 0) test also rejects NaN. Any positive time is at least 1 ms, so 0.0004 s rounds to 0
// but is shown as 1 ms.
std::optional<long long> milliseconds(std::optional<double> seconds) {
  if (!seconds || !(*seconds > 0)) return std::nullopt;
  return std::max<long long>(1, roundHalfAway(*seconds * 1000));
}

// The protocol falls back to relayProtocol; kind and protocol are lower-cased so the later
// comparisons with "relay", "host", "udp" and so on match.
LinkLog::Candidate candidateFrom(const LinkLog::RawStat& stat) {
  LinkLog::Candidate c;
  if (auto k = text(stat, "candidateType")) c.kind = lower(*k);
  auto p = text(stat, "protocol");
  if (!p) p = text(stat, "relayProtocol");
  if (p) c.proto = lower(*p);
  return c;
}

}  // namespace

// ---- snapshot ----

std::optional<double> LinkLog::Snapshot::number(const json::Value* value) {
  // Booleans map to 1 or 0 and non-finite numbers give none. A string counts only when the whole
  // of it parses as a finite number: "12.5" gives 12.5, while "12 ms" and " 12" give none.
  if (!value) return std::nullopt;
  if (value->is_boolean()) return value->get<bool>() ? 1.0 : 0.0;
  if (value->is_number()) {
    double d = value->get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
  }
  if (value->is_string()) {
    const std::string& s = value->get_ref<const std::string&>();
    if (s.empty()) return std::nullopt;
    // Leading white space is refused here instead of being left to the parser, which keeps the
    // whole-string rule.
    char first = s[0];
    if (first == ' ' || first == '\t' || first == '\n' || first == '\v' || first == '\f' || first == '\r' ||
        first == '\0')
      return std::nullopt;
    char* end = nullptr;
    double d = CLocaleNumbers::parse(s.c_str(), &end);
    if (end != s.c_str() + s.size() || end == s.c_str()) return std::nullopt;
    if (!std::isfinite(d)) return std::nullopt;
    return d;
  }
  return std::nullopt;
}

// Each timing is kept only when finite and within 0 to 60000 (the rate line prints them as
// milliseconds); anything else becomes none.
LinkLog::ViewerStats::ViewerStats(std::optional<double> b, std::optional<double> d) {
  auto plausible = [](std::optional<double> v) -> std::optional<double> {
    if (v && std::isfinite(*v) && *v >= 0 && *v <= 60000) return v;
    return std::nullopt;
  };
  buffer = plausible(b);
  decode = plausible(d);
}

LinkLog::Snapshot::Snapshot(const std::vector<RawStat>& stats) {
  // The index points into `stats` and is used only inside this constructor; on a duplicate id the
  // later record wins.
  std::unordered_map<std::string, const RawStat*> index;
  for (const auto& s : stats) index[s.id] = &s;

  // A pair counts as selected when any transport record names it, or when the pair itself has a
  // true "selected" member.
  std::set<std::string> selectedIds;
  for (const auto& s : stats) {
    if (s.type != "transport") continue;
    if (auto id = text(s, "selectedCandidatePairId")) selectedIds.insert(*id);
  }

  // A missing id, or an id with no record, gives a default Candidate, whose empty kind matches no
  // route kind.
  auto resolve = [&](const RawStat& s, const char* name) {
    auto id = text(s, name);
    if (!id) return Candidate{};
    auto it = index.find(*id);
    if (it == index.end()) return Candidate{};
    return candidateFrom(*it->second);
  };

  for (const auto& s : stats) {
    if (s.type == "candidate-pair") {
      Pair p;
      p.state = text(s, "state");
      p.nominated = truth(s, "nominated");
      p.selected = selectedIds.count(s.id) > 0 || truth(s, "selected");
      p.requestsSent = whole(number(member(s, "requestsSent")));
      p.responsesReceived = whole(number(member(s, "responsesReceived")));
      p.roundTrip = number(member(s, "currentRoundTripTime"));
      p.bytesSent = number(member(s, "bytesSent"));
      p.bytesReceived = number(member(s, "bytesReceived"));
      p.local = resolve(s, "localCandidateId");
      p.remote = resolve(s, "remoteCandidateId");
      pairs.push_back(std::move(p));
    } else if (s.type == "outbound-rtp" && isVideo(s)) {
      VideoOut v;
      v.bytesSent = number(member(s, "bytesSent"));
      v.framesPerSecond = number(member(s, "framesPerSecond"));
      v.width = whole(number(member(s, "frameWidth")));
      v.height = whole(number(member(s, "frameHeight")));
      v.totalEncodeTime = number(member(s, "totalEncodeTime"));
      v.framesEncoded = number(member(s, "framesEncoded"));
      video.push_back(v);
    } else if (s.type == "remote-inbound-rtp" && isVideo(s)) {
      // The worst value over all remote-inbound video records is kept; because the first
      // comparison is against 0, a negative first value becomes 0.
      if (auto f = number(member(s, "fractionLost"))) lossFraction = std::max(*f, lossFraction.value_or(0));
      if (auto r = number(member(s, "roundTripTime"))) remoteRoundTrip = std::max(*r, remoteRoundTrip.value_or(0));
    }
  }
}

// An explicitly selected pair comes first, then a nominated one in state "succeeded", then any
// nominated one; within each pass the first in snapshot order wins.
std::optional<LinkLog::Pair> LinkLog::selectedPair(const Snapshot& snapshot) {
  for (const auto& p : snapshot.pairs)
    if (p.selected) return p;
  for (const auto& p : snapshot.pairs)
    if (p.nominated && p.state == "succeeded") return p;
  for (const auto& p : snapshot.pairs)
    if (p.nominated) return p;
  return std::nullopt;
}

// A relay on either end wins over everything else, and "same-network" needs host on both ends.
// Host to srflx is "internet", and host to an unresolved candidate is "unknown".
std::string LinkLog::routeKind(const Pair& pair) {
  const auto& l = pair.local.kind;
  const auto& r = pair.remote.kind;
  if (l == "relay" || r == "relay") return "relay";
  if (l == "host" && r == "host") return "same-network";
  if (l == "srflx" || l == "prflx" || r == "srflx" || r == "prflx") return "internet";
  return "unknown";
}

// Sums the counts over all pairs. None means that no pair reported either count; reported zeros
// still give a result.
std::optional<LinkLog::Checks> LinkLog::checks(const Snapshot& snapshot) {
  bool any = false;
  Checks c;
  for (const auto& p : snapshot.pairs) {
    if (p.requestsSent) {
      c.sent += *p.requestsSent;
      any = true;
    }
    if (p.responsesReceived) {
      c.answered += *p.responsesReceived;
      any = true;
    }
  }
  if (!any) return std::nullopt;
  return c;
}

// ---- lines ----

const std::vector<std::pair<std::string, std::string>>& LinkLog::stepOrder() {
  // Keys of the steps map, in the order the steps line lists them, each with the word printed for
  // it.
  static const std::vector<std::pair<std::string, std::string>> order = {
      {"relay", "relay"}, {"offer", "offer"},       {"answer", "answer"},
      {"route", "route"}, {"signin", "signed in"}, {"screen", "screen"}};
  return order;
}

// Negative, NaN or infinite values print as "0.0"; otherwise one decimal, e.g. 2.36 gives "2.4".
std::string LinkLog::seconds(double value) {
  if (!std::isfinite(value) || value < 0) value = 0;
  return format("%.1f", value);
}

std::optional<LinkLog::Rate::Line> LinkLog::Rate::line(const Snapshot& snapshot, double at,
                                                       const std::optional<ViewerStats>& viewer,
                                                       const std::optional<std::string>& capture) {
  std::vector<std::string> parts;
  bool warn = false;

  // 1. Bit rate since the previous line.
  bool anyBytes = false;
  double sum = 0;
  for (const auto& v : snapshot.video) {
    if (v.bytesSent) {
      anyBytes = true;
      sum += *v.bytesSent;
    }
  }
  // The baseline moves whenever some stream reported bytes, even when no rate is printed, so a
  // total that fell prints nothing once and becomes the new baseline. For example, 2,500,000 more
  // bytes over 2 s gives 10.0 Mbit/s.
  if (anyBytes) {
    if (sum >= lastBytes && at - lastAt > 0) {
      parts.push_back(format("%.1f Mbit/s", (sum - lastBytes) * 8 / (at - lastAt) / 1000000));
    }
    lastBytes = sum;
    lastAt = at;
  }

  // 2. The chosen stream: the one that sent the most.
  const VideoOut* chosen = nullptr;
  // On a tie the earlier stream is kept; a stream without bytesSent counts as 0.
  for (const auto& v : snapshot.video) {
    if (!chosen || v.bytesSent.value_or(0) > chosen->bytesSent.value_or(0)) chosen = &v;
  }
  if (chosen && chosen->framesPerSecond && *chosen->framesPerSecond >= 0) {
    parts.push_back(std::to_string(roundHalfAway(*chosen->framesPerSecond)) + " fps");
  }

  // 3. Loss.
  if (snapshot.lossFraction && *snapshot.lossFraction >= 0) {
    parts.push_back(format("%.1f%% lost", *snapshot.lossFraction * 100));
    // Loss above 5%, or a round trip above 300 ms, marks the line as a warning.
    if (*snapshot.lossFraction > 0.05) warn = true;
  }

  // 4. Round trip.
  std::optional<double> rtt;
  // The selected pair's current round trip is preferred; without it, the largest remote-inbound
  // round trip is used.
  if (auto pair = selectedPair(snapshot); pair && pair->roundTrip) {
    rtt = pair->roundTrip;
  } else {
    rtt = snapshot.remoteRoundTrip;
  }
  if (auto ms = milliseconds(rtt)) {
    parts.push_back("round trip " + std::to_string(*ms) + " ms");
    if (*ms > 300) warn = true;
  }

  if (chosen) {
    // 5. Picture size.
    if (chosen->width && chosen->height && *chosen->width > 0 && *chosen->height > 0) {
      parts.push_back(std::to_string(*chosen->width) + "x" + std::to_string(*chosen->height));
    }
    // 6. Encode time per frame since the previous line.
    if (chosen->totalEncodeTime && chosen->framesEncoded) {
      double secs = *chosen->totalEncodeTime;
      double frames = *chosen->framesEncoded;
      // A per-frame time needs a previous reading with fewer frames and no larger total, e.g. 0.5
      // s more over 25 more frames gives 20 ms. The reading is stored even when nothing is
      // printed, so a counter that went back starts a fresh baseline.
      if (lastEncode_ && frames > lastEncode_->second && secs >= lastEncode_->first) {
        double perFrame = (secs - lastEncode_->first) / (frames - lastEncode_->second) * 1000;
        parts.push_back("encode " + std::to_string(roundHalfAway(perFrame)) + " ms");
      }
      lastEncode_ = std::make_pair(secs, frames);
    }
  }

  // 7. The viewer's own timings.
  if (viewer) {
    if (viewer->buffer) parts.push_back("viewer buffer " + std::to_string(roundHalfAway(*viewer->buffer)) + " ms");
    if (viewer->decode) parts.push_back("decode " + std::to_string(roundHalfAway(*viewer->decode)) + " ms");
  }

  // 8. Capture path.
  if (capture && !capture->empty()) parts.push_back("capture " + *capture);

  // With no part at all there is no line, so an empty snapshot logs nothing.
  if (parts.empty()) return std::nullopt;
  std::string out = "link: stats ";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ", ";
    out += parts[i];
  }
  return Line{out, warn};
}

std::optional<std::string> LinkLog::stateLine(const std::string& state, double secs) {
  // Only these four ICE states are logged; any other state gives none.
  if (state != "checking" && state != "connected" && state != "failed" && state != "disconnected") return std::nullopt;
  return "link: ice state " + state + " after " + seconds(secs) + " s";
}

// Steps follow stepOrder, not the map's order, and unknown keys and negative or non-finite times
// are skipped. For example, {signin: 1.2, offer: 0.3} gives "link: steps offer 0.3 s, signed in
// 1.2 s".
std::optional<std::string> LinkLog::stepsLine(const std::map<std::string, double>& steps) {
  std::string out;
  for (const auto& [key, word] : stepOrder()) {
    auto it = steps.find(key);
    if (it == steps.end() || !std::isfinite(it->second) || it->second < 0) continue;
    if (!out.empty()) out += ", ";
    out += word + " " + seconds(it->second) + " s";
  }
  if (out.empty()) return std::nullopt;
  return "link: steps " + out;
}

std::string LinkLog::gatheringLine(double secs, const Counts& c) {
  return "link: ice gathering done in " + seconds(secs) + " s: host " + std::to_string(c.host) + ", srflx " +
         std::to_string(c.srflx) + ", relay " + std::to_string(c.relay) + " (udp " + std::to_string(c.udp) +
         ", tcp " + std::to_string(c.tcp) + ")";
}

// Sorting the pairs orders entries by time, and by key when times are equal.
std::optional<std::string> LinkLog::candidatesLine(const std::map<std::string, double>& firstSeen) {
  std::vector<std::pair<double, std::string>> entries;
  for (const auto& [key, value] : firstSeen) {
    if (std::isfinite(value) && value >= 0) entries.emplace_back(value, key);
  }
  if (entries.empty()) return std::nullopt;
  std::sort(entries.begin(), entries.end());
  std::string out = "link: candidates ";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ", ";
    out += entries[i].second + " " + seconds(entries[i].first) + " s";
  }
  return out;
}

std::optional<std::string> LinkLog::routeLine(const Pair& pair) {
  std::string tail;
  if (auto ms = milliseconds(pair.roundTrip)) tail = ", round trip " + std::to_string(*ms) + " ms";
  // The local candidate's protocol is preferred; the remote one's is used only when the local has
  // none.
  std::optional<std::string> proto = pair.local.proto ? pair.local.proto : pair.remote.proto;
  const auto& l = pair.local.kind;
  const auto& r = pair.remote.kind;
  if (l == "relay" || r == "relay") {
    return "link: using the relay" + (proto ? " (" + *proto + ")" : std::string()) + tail;
  }
  if (l == "host" && r == "host") {
    return "link: using a direct route on the same network (host to host" + (proto ? ", " + *proto : std::string()) +
           ")" + tail;
  }
  std::optional<std::string> reflexive;
  // A reflexive local kind is named in preference to a reflexive remote one. A pair with neither
  // relay, nor host on both ends, nor any reflexive kind gives no line.
  if (l == "srflx" || l == "prflx") {
    reflexive = l;
  } else if (r == "srflx" || r == "prflx") {
    reflexive = r;
  }
  if (reflexive) {
    return "link: using a direct route over the internet (" + *reflexive + (proto ? ", " + *proto : std::string()) +
           ")" + tail;
  }
  return std::nullopt;
}

// ---- candidates and addresses ----

std::optional<std::string> LinkLog::Counts::proto(const std::optional<std::string>& line) {
  if (!line) return std::nullopt;
  // The protocol is the word after the foundation and the component number; anything other than
  // udp or tcp there gives none.
  auto m = IcuRegex::firstMatch(R"(candidate:\S+\s+\d+\s+(udp|tcp)\s)", *line, true);
  if (!m) return std::nullopt;
  auto g = m->groups.empty() ? std::nullopt : m->groups[0];
  if (!g) return std::nullopt;
  return lower(*g);
}

// prflx counts together with srflx. A line of no known type is not counted at all, not even for
// its protocol.
void LinkLog::Counts::add(const std::optional<std::string>& line) {
  auto kind = IceKinds::type(line);
  if (!kind) return;
  if (*kind == "host") {
    ++host;
  } else if (*kind == "srflx" || *kind == "prflx") {
    ++srflx;
  } else if (*kind == "relay") {
    ++relay;
  }
  auto p = proto(line);
  if (p == "udp") ++udp;
  if (p == "tcp") ++tcp;
}

// Non-relay kinds are their own key. A relay is keyed by its server URL: a "turns:" URL gives tls,
// "transport=tcp" gives tcp, no URL gives "relay ?", and any other URL gives udp.
std::string LinkLog::candidateKey(const std::string& kind, const std::optional<std::string>& serverUrl) {
  if (kind != "relay") return kind;
  std::string url = lower(serverUrl.value_or(""));
  if (url.starts_with("turns:")) return "relay tls";
  if (url.find("transport=tcp") != std::string::npos) return "relay tcp";
  if (url.empty()) return "relay ?";
  return "relay udp";
}

std::optional<std::string> LinkLog::publicAddress(const std::optional<std::string>& line) {
  if (!line) return std::nullopt;
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0, e = line->size();
  while (b < e && isSpace((*line)[b])) ++b;
  while (e > b && isSpace((*line)[e - 1])) --e;
  std::string trimmed = line->substr(b, e - b);
  // Only srflx and prflx candidates match; the address is the fifth field, after foundation,
  // component, protocol and priority.
  auto m = IcuRegex::firstMatch(
      R"(^(?:a=)?candidate:\S+\s+\d+\s+\S+\s+\d+\s+(\S+)\s+\d+\s+typ\s+(?:srflx|prflx)\b)", trimmed, true);
  if (!m || m->groups.empty() || !m->groups[0]) return std::nullopt;
  std::string address = *m->groups[0];

  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    size_t dot = address.find('.', start);
    pieces.push_back(address.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // Four dot-separated pieces count only when each is one to three digits below 256. Anything else
  // must be hex digits and colons with at least one colon, under 40 characters, and is returned
  // lower-cased, so host names are refused.
  if (pieces.size() == 4) {
    for (const auto& p : pieces) {
      if (p.empty() || p.size() > 3) return std::nullopt;
      for (char c : p)
        if (c < '0' || c > '9') return std::nullopt;
      if (std::stoi(p) >= 256) return std::nullopt;
    }
    return address;
  }
  std::string low = lower(address);
  if (low.find(':') == std::string::npos || low.size() >= 40) return std::nullopt;
  for (char c : low) {
    if (c != ':' && !std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return low;
}

// Keeps at most one IPv4 and one IPv6 address. A later address is dropped when it repeats one
// already listed or shares its family with one, so the first address seen of each family wins.
void LinkLog::Addresses::add(const std::optional<std::string>& line) {
  auto address = publicAddress(line);
  if (!address) return;
  bool v6 = address->find(':') != std::string::npos;
  for (const auto& a : list) {
    if (a == *address) return;
    if ((a.find(':') != std::string::npos) == v6) return;
  }
  list.push_back(*address);
}

// The stable sort puts IPv4 before IPv6 and keeps insertion order within each family.
std::string LinkLog::Addresses::text() const {
  std::vector<std::string> sorted = list;
  std::stable_sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
    return a.find(':') == std::string::npos && b.find(':') != std::string::npos;
  });
  std::string out;
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i) out += ", ";
    out += sorted[i];
  }
  return out;
}

std::vector<std::string> LinkLog::addressLines(const Addresses& own, const Addresses& other) {
  std::vector<std::string> out;
  if (!own.empty()) out.push_back("link: public address of this computer " + own.text());
  if (!other.empty()) out.push_back("link: public address of the other end " + other.text());
  return out;
}

std::optional<std::string> LinkLog::watcherAddressLine(const Addresses& addresses, const std::string& place) {
  if (addresses.empty()) return std::nullopt;
  std::string out = "link: public address of a watcher " + addresses.text();
  if (!place.empty()) out += " " + place;
  return out;
}

// ---- kinds ----

std::optional<std::string> IceKinds::type(const std::optional<std::string>& line) {
  if (!line) return std::nullopt;
  // White space is needed before "typ" and a word boundary after the kind, so "typ hostx" gives
  // none.
  auto m = IcuRegex::firstMatch(R"(\styp\s+(host|srflx|prflx|relay)\b)", *line);
  if (!m || m->groups.empty() || !m->groups[0]) return std::nullopt;
  return *m->groups[0];
}

std::string IceKinds::list(const std::set<std::string>& kinds) {
  // An empty set reads "nothing"; std::set gives alphabetical order.
  if (kinds.empty()) return "nothing";
  std::string out;
  for (const auto& k : kinds) {
    if (!out.empty()) out += ", ";
    out += k;
  }
  return out;
}

std::optional<std::string> IceKinds::failureLine(double secs, const std::set<std::string>& local,
                                                 const std::set<std::string>& remote,
                                                 const std::optional<LinkLog::Checks>& checks) {
  // A relay offered by either side suppresses the line. Otherwise it reads like "link: failed
  // after 12.0 s: no route worked (this computer offered host, srflx; the other side offered
  // nothing; 4 checks sent, 0 answered)".
  if (local.count("relay") || remote.count("relay")) return std::nullopt;
  std::string out = "link: failed after " + LinkLog::seconds(secs) + " s: no route worked (this computer offered " +
                    list(local) + "; the other side offered " + list(remote);
  if (checks) {
    out += "; " + std::to_string(checks->sent) + " checks sent, " + std::to_string(checks->answered) + " answered";
  }
  return out + ")";
}

}  // namespace tessaly

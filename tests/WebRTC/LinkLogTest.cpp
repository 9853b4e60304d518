/*
 * Tests LinkLog, which turns WebRTC stats reports into a Snapshot of candidate pairs, outgoing
 * video, loss and round trip, and formats one-line "link:" messages from snapshots, timings,
 * candidate counts and public addresses. It also tests IceKinds parsing of ICE candidate lines and
 * its failure message. The stat helper builds RawStat entries from JSON objects, in the shape a
 * stats callback delivers them. Snapshot::number is the rule every numeric field passes through,
 * and Rate keeps the previous byte total and time between calls so it can derive a bit rate.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>

#include "TessalyCore/WebRTC/IceKinds.h"
#include "TessalyCore/WebRTC/LinkLog.h"
#include "TestSupport/RequiredEnvironment.h"

using namespace tessaly;
using json::Value;

namespace {

// Copies each member of the JSON object into values, so tests can write stats as object literals.
LinkLog::RawStat stat(std::string id, std::string type, Value values) {
  LinkLog::RawStat s{std::move(id), std::move(type), {}};
  for (auto it = values.begin(); it != values.end(); ++it) s.values[it.key()] = it.value();
  return s;
}

}  // namespace

// A report with no entries must give the same snapshot as default construction.
TEST(LinkLogSnapshot, EmptyReportIsTheDefaultSnapshot) {
  EXPECT_EQ(LinkLog::Snapshot(std::vector<LinkLog::RawStat>{}), LinkLog::Snapshot());
}

// Accepted inputs are JSON numbers, booleans (read as 1 or 0) and strings that parse in full as a
// finite number, so "0x10" reads as 16. A leading space, a trailing unit, infinity, NaN, an empty
// string, an embedded NUL, arrays and null give nothing.
TEST(LinkLogSnapshot, NumberRule) {
  struct Case {
    Value value;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {Value(3), 3.0},
      {Value(true), 1.0},
      {Value(false), 0.0},
      {Value("12.5"), 12.5},
      {Value("-1e3"), -1000.0},
      {Value("0x10"), 16.0},
      {Value(" 12"), std::nullopt},
      {Value("12 ms"), std::nullopt},
      {Value("inf"), std::nullopt},
      {Value("nan"), std::nullopt},
      {Value(""), std::nullopt},
      {Value(std::string("1\0", 2)), std::nullopt},
      {Value::array(), std::nullopt},
      {Value(nullptr), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LinkLog::Snapshot::number(&c.value), c.expected) << c.value.dump();
  }
  // A null pointer and a JSON infinity are rejected, just as the non-finite strings are.
  EXPECT_EQ(LinkLog::Snapshot::number(nullptr), std::nullopt);
  Value inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(LinkLog::Snapshot::number(&inf), std::nullopt);
}

TEST(LinkLogSnapshot, NumbersReadInTheCLocaleWhateverTheProcessLocale) {
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  // setlocale with a null name returns the current name in a buffer that later setlocale calls may
  // overwrite, so it is copied before the locale changes.
  std::string saved = previous ? previous : "C";
  // Switches to a locale with a decimal comma. The test is skipped when neither locale is
  // installed.
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && !std::setlocale(LC_NUMERIC, "fr_FR.UTF-8")) {
    TESSALY_SKIP_WITHOUT("no locale with a decimal comma is installed");
  }
  Value v("2.5");
  EXPECT_EQ(LinkLog::Snapshot::number(&v), 2.5);
  // Under a comma locale, plain locale-aware formatting would give "2,2", so the dot shows that
  // seconds ignores the process locale.
  EXPECT_EQ(LinkLog::seconds(2.25), "2.2");
  // Restores the saved locale so later tests run under the locale the process started with.
  std::setlocale(LC_NUMERIC, saved.c_str());
}

// The transport's selectedCandidatePairId marks P2 as selected even though P2's own selected field
// is false. P1 keeps its nominated flag. Its local candidate L1 has its kind and protocol
// lowercased, and its remote id matches no stat, which gives an empty candidate. Two outbound-rtp
// entries count as video: V1 comes first, with width 1279.9 truncated to 1279 and height read from
// a string. Loss is 0.08 rather than the audio entry's 0.5, and the round trip comes from RI1.
// checks sums the counts over the pairs, so P1's 3 requests and string "2" responses give {3, 2}.
TEST(LinkLogSnapshot, PairsCandidatesVideoAndLoss) {
  std::vector<LinkLog::RawStat> stats = {
      stat("T1", "transport", {{"selectedCandidatePairId", "P2"}}),
      stat("P1", "candidate-pair",
           {{"state", "succeeded"}, {"nominated", true}, {"localCandidateId", "L1"}, {"remoteCandidateId", "missing"},
            {"requestsSent", 3}, {"responsesReceived", "2"}}),
      stat("P2", "candidate-pair",
           {{"state", "in-progress"}, {"selected", false}, {"localCandidateId", "L1"}, {"remoteCandidateId", "R1"},
            {"currentRoundTripTime", 0.012}, {"bytesSent", 1000}}),
      stat("L1", "local-candidate", {{"candidateType", "RELAY"}, {"relayProtocol", "TCP"}}),
      stat("R1", "remote-candidate", {{"candidateType", "host"}, {"protocol", "udp"}}),
      stat("V1", "outbound-rtp", {{"kind", "video"}, {"frameWidth", 1279.9}, {"frameHeight", "720"}}),
      stat("A1", "outbound-rtp", {{"kind", "audio"}, {"mediaType", "video"}}),
      stat("V2", "outbound-rtp", Value::object()),
      stat("RI1", "remote-inbound-rtp", {{"kind", "video"}, {"fractionLost", 0.02}, {"roundTripTime", 0.05}}),
      stat("RI2", "remote-inbound-rtp", {{"fractionLost", 0.08}}),
      stat("RI3", "remote-inbound-rtp", {{"kind", "audio"}, {"fractionLost", 0.5}}),
  };
  LinkLog::Snapshot s(stats);
  ASSERT_EQ(s.pairs.size(), 2u);
  EXPECT_FALSE(s.pairs[0].selected);
  EXPECT_TRUE(s.pairs[0].nominated);
  EXPECT_EQ(s.pairs[0].local, (LinkLog::Candidate{"relay", "tcp"}));
  EXPECT_EQ(s.pairs[0].remote, LinkLog::Candidate{});
  EXPECT_TRUE(s.pairs[1].selected);
  EXPECT_EQ(s.pairs[1].remote, (LinkLog::Candidate{"host", "udp"}));
  ASSERT_EQ(s.video.size(), 2u);
  EXPECT_EQ(s.video[0].width, 1279);
  EXPECT_EQ(s.video[0].height, 720);
  EXPECT_EQ(s.lossFraction, 0.08);
  EXPECT_EQ(s.remoteRoundTrip, 0.05);
  EXPECT_EQ(LinkLog::selectedPair(s)->roundTrip, 0.012);
  EXPECT_EQ(LinkLog::routeKind(s.pairs[1]), "relay");
  EXPECT_EQ(LinkLog::checks(s), (LinkLog::Checks{3, 2}));

  // A negative reported loss is clamped to zero.
  LinkLog::Snapshot negative({stat("R", "remote-inbound-rtp", {{"fractionLost", -0.1}})});
  EXPECT_EQ(negative.lossFraction, 0.0);
}

// A pair flagged selected wins, the first of several; otherwise a nominated pair in state
// succeeded; otherwise the first nominated pair in any state. A pair that is neither selected nor
// nominated is never chosen.
TEST(LinkLogSnapshot, SelectedPairPreference) {
  auto pair = [](bool selected, bool nominated, const char* state) {
    LinkLog::Pair p;
    p.selected = selected;
    p.nominated = nominated;
    p.state = state;
    return p;
  };
  LinkLog::Snapshot s;
  s.pairs = {pair(false, true, "in-progress"), pair(false, true, "succeeded")};
  EXPECT_EQ(LinkLog::selectedPair(s)->state, "succeeded");
  s.pairs = {pair(false, true, "failed"), pair(false, false, "succeeded")};
  EXPECT_EQ(LinkLog::selectedPair(s)->state, "failed");
  s.pairs = {pair(false, false, "succeeded")};
  EXPECT_FALSE(LinkLog::selectedPair(s));
  s.pairs = {pair(false, true, "succeeded"), pair(true, false, "a"), pair(true, false, "b")};
  EXPECT_EQ(LinkLog::selectedPair(s)->state, "a");

  // checks sums over all pairs, so 4 + 4 answered gives 8, and unset request counts add 0. A
  // snapshot with no pairs gives nothing rather than zeros.
  LinkLog::Snapshot counts;
  LinkLog::Pair onlyAnswered;
  onlyAnswered.responsesReceived = 4;
  counts.pairs = {onlyAnswered, onlyAnswered};
  EXPECT_EQ(LinkLog::checks(counts), (LinkLog::Checks{0, 8}));
  EXPECT_EQ(LinkLog::checks(LinkLog::Snapshot()), std::nullopt);
}

// A relay on the local side gives relay, and host to host gives same-network. The other known
// combinations give internet, even when the remote kind is missing. With both kinds missing the
// result is unknown.
TEST(LinkLogSnapshot, RouteKinds) {
  auto pair = [](std::optional<std::string> l, std::optional<std::string> r) {
    LinkLog::Pair p;
    p.local.kind = l;
    p.remote.kind = r;
    return p;
  };
  EXPECT_EQ(LinkLog::routeKind(pair("relay", "host")), "relay");
  EXPECT_EQ(LinkLog::routeKind(pair("host", "host")), "same-network");
  EXPECT_EQ(LinkLog::routeKind(pair("host", "srflx")), "internet");
  EXPECT_EQ(LinkLog::routeKind(pair("prflx", std::nullopt)), "internet");
  EXPECT_EQ(LinkLog::routeKind(pair(std::nullopt, std::nullopt)), "unknown");
}

// The viewer buffer is kept only when finite, not negative and no more than 60000, so 60000 is
// kept and 60000.5 is dropped. The decode value is kept on its own either way.
TEST(LinkLogSnapshot, ViewerStatsKeepsOnlyPlausibleValues) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(LinkLog::ViewerStats(60000, 0), LinkLog::ViewerStats(60000.0, 0.0));
  for (double bad : {60000.5, -1.0, inf, nan}) {
    LinkLog::ViewerStats v(bad, 5);
    EXPECT_FALSE(v.buffer) << bad;
    EXPECT_EQ(v.decode, 5);
  }
}

// Prints one decimal, so 0.04 becomes 0.0; negative and NaN inputs print as 0.0.
TEST(LinkLogLines, SecondsFormat) {
  EXPECT_EQ(LinkLog::seconds(0.04), "0.0");
  EXPECT_EQ(LinkLog::seconds(2), "2.0");
  EXPECT_EQ(LinkLog::seconds(12.34), "12.3");
  EXPECT_EQ(LinkLog::seconds(-3), "0.0");
  EXPECT_EQ(LinkLog::seconds(std::nan("")), "0.0");
}

// Rate(100) starts its clock at 100. An empty snapshot gives no line and leaves lastAt unchanged.
TEST(LinkLogLines, StatisticsLine) {
  LinkLog::Rate rate(100);
  EXPECT_FALSE(rate.line(LinkLog::Snapshot(), 105, std::nullopt, std::nullopt));
  EXPECT_EQ(rate.lastAt, 100);

  auto snap = [](double bytes, double encodeSeconds, double frames) {
    LinkLog::Snapshot s;
    LinkLog::VideoOut v;
    v.bytesSent = bytes;
    v.framesPerSecond = 29.5;
    v.width = 1920;
    v.height = 1080;
    v.totalEncodeTime = encodeSeconds;
    v.framesEncoded = frames;
    s.video = {v};
    s.lossFraction = 0.025;
    s.remoteRoundTrip = 0.3;
    return s;
  };
  // With no earlier byte total the rate prints as 0.0 Mbit/s. Here 29.5 fps rounds to 30, a loss
  // of 0.025 prints as 2.5% and a round trip of 0.3 s as 300 ms, and the capture source is
  // appended.
  auto first = rate.line(snap(0, 1.0, 100), 110, std::nullopt, "shm");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "link: stats 0.0 Mbit/s, 30 fps, 2.5% lost, round trip 300 ms, 1920x1080, capture shm");
  EXPECT_FALSE(first->warn);

  // Ten seconds after the first line, 2,500,000 bytes times 8 over 10 s gives 2.0 Mbit/s. The
  // encode time is (1.5 − 1.0) s over 100 more frames, which is 5 ms. The viewer's buffer of 40.5
  // and decode of 3.2 print as 41 ms and 3 ms.
  auto second = rate.line(snap(2500000, 1.5, 200), 120, LinkLog::ViewerStats(40.5, 3.2), std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->text,
            "link: stats 2.0 Mbit/s, 30 fps, 2.5% lost, round trip 300 ms, 1920x1080, encode 5 ms, viewer buffer 41 "
            "ms, decode 3 ms");

  // A new stream with fewer bytes: no rate part, but the totals move on.
  auto third = rate.line(snap(1000, 1.5, 200), 130, std::nullopt, std::nullopt);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->text.find("Mbit/s"), std::string::npos);
  // lastBytes and lastAt take this sample's values, so the next rate is measured from here.
  EXPECT_EQ(rate.lastBytes, 1000);
  EXPECT_EQ(rate.lastAt, 130);
}

// Loss warns only above 5%, so 0.05 does not warn and 0.051 does. The round trip warns only above
// 300 ms. A round trip of 0.0001 s prints as 1 ms rather than 0.
TEST(LinkLogLines, StatisticsWarnings) {
  struct Case {
    std::optional<double> loss;
    std::optional<double> rtt;
    bool warn;
    const char* fragment;
  };
  const Case cases[] = {
      {0.05, std::nullopt, false, "5.0% lost"},
      {0.051, std::nullopt, true, "5.1% lost"},
      {std::nullopt, 0.3005, true, "round trip 301 ms"},
      {std::nullopt, 0.3, false, "round trip 300 ms"},
      {std::nullopt, 0.0001, false, "round trip 1 ms"},
  };
  for (const auto& c : cases) {
    LinkLog::Rate rate(0);
    LinkLog::Snapshot s;
    s.lossFraction = c.loss;
    s.remoteRoundTrip = c.rtt;
    auto line = rate.line(s, 1, std::nullopt, std::nullopt);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->warn, c.warn) << line->text;
    EXPECT_NE(line->text.find(c.fragment), std::string::npos) << line->text;
  }
  // A zero round trip alone, or video with zero width and a negative frame rate, leaves nothing to
  // report, so no line is made.
  LinkLog::Rate rate(0);
  LinkLog::Snapshot zero;
  zero.remoteRoundTrip = 0;
  EXPECT_FALSE(rate.line(zero, 1, std::nullopt, std::nullopt));
  LinkLog::Snapshot noSize;
  LinkLog::VideoOut v;
  v.width = 0;
  v.height = 720;
  v.framesPerSecond = -1;
  noSize.video = {v};
  EXPECT_FALSE(rate.line(noSize, 1, std::nullopt, std::nullopt));
}

// stateLine reports only failed and connected, with the elapsed time to one decimal (3.21 gives
// 3.2); other states give nothing. stepsLine keeps known step names with valid times, shows
// "signin" as "signed in" and orders steps by time. A negative time, an unknown name or a NaN is
// dropped, and nothing is returned when no step is left.
TEST(LinkLogLines, StateStepsGatheringCandidates) {
  EXPECT_EQ(LinkLog::stateLine("failed", 3.21), "link: ice state failed after 3.2 s");
  EXPECT_EQ(LinkLog::stateLine("connected", 1), "link: ice state connected after 1.0 s");
  EXPECT_FALSE(LinkLog::stateLine("completed", 1));
  EXPECT_FALSE(LinkLog::stateLine("new", 1));

  EXPECT_EQ(LinkLog::stepsLine({{"signin", 3.24}, {"screen", 4.1}, {"offer", -1}, {"other", 1}}),
            "link: steps signed in 3.2 s, screen 4.1 s");
  EXPECT_EQ(LinkLog::stepsLine({{"screen", 2}, {"relay", 0.1}, {"answer", 1}}),
            "link: steps relay 0.1 s, answer 1.0 s, screen 2.0 s");
  EXPECT_FALSE(LinkLog::stepsLine({{"offer", std::nan("")}}));

  // The Counts fields are host, srflx, relay, udp and tcp, in the order gatheringLine prints them;
  // 0.52 s prints as 0.5.
  LinkLog::Counts counts{2, 1, 1, 3, 1};
  EXPECT_EQ(LinkLog::gatheringLine(0.52, counts),
            "link: ice gathering done in 0.5 s: host 2, srflx 1, relay 1 (udp 3, tcp 1)");

  // Candidates are sorted by time, ties by name, so relay udp comes before srflx at 0.9. Negative
  // times are dropped, and an empty list gives no line.
  EXPECT_EQ(LinkLog::candidatesLine({{"relay udp", 0.9}, {"host", 0.1}, {"srflx", 0.9}, {"bad", -1}}),
            "link: candidates host 0.1 s, relay udp 0.9 s, srflx 0.9 s");
  EXPECT_FALSE(LinkLog::candidatesLine({}));
}

// A relay route shows only the remote protocol. A direct route names the kinds, both ends on the
// same network but only the remote kind over the internet, then adds the protocol and the round
// trip in ms when they are known. Without kinds there is no line.
TEST(LinkLogLines, RouteLine) {
  auto pair = [](std::optional<std::string> l, std::optional<std::string> r, std::optional<std::string> proto,
                 std::optional<double> rtt) {
    LinkLog::Pair p;
    p.local.kind = l;
    p.remote.kind = r;
    p.remote.proto = proto;
    p.roundTrip = rtt;
    return p;
  };
  EXPECT_EQ(LinkLog::routeLine(pair("relay", "host", "udp", std::nullopt)), "link: using the relay (udp)");
  EXPECT_EQ(LinkLog::routeLine(pair("host", "host", "udp", 0.012)),
            "link: using a direct route on the same network (host to host, udp), round trip 12 ms");
  EXPECT_EQ(LinkLog::routeLine(pair("host", "prflx", "tcp", std::nullopt)),
            "link: using a direct route over the internet (prflx, tcp)");
  EXPECT_EQ(LinkLog::routeLine(pair("host", "host", std::nullopt, std::nullopt)),
            "link: using a direct route on the same network (host to host)");
  EXPECT_FALSE(LinkLog::routeLine(pair(std::nullopt, std::nullopt, "udp", 0.1)));
}

// type reads the word after "typ" and accepts only lowercase kinds, so SRFLX is rejected; a line
// without "typ", or no line at all, gives nothing. Counts::add accepts an "a=" prefix and a
// protocol in any case. A line with an unknown kind such as "nothing" adds to no count, not even
// to udp.
TEST(IceKindsTest, TypesCountsAndKeys) {
  const std::string srflx =
      "candidate:842163049 1 udp 1677729535 203.0.113.7 61234 typ srflx raddr 192.168.1.2 rport 61234";
  EXPECT_EQ(IceKinds::type(srflx), "srflx");
  EXPECT_FALSE(IceKinds::type("candidate:1 1 udp 1 1.2.3.4 5 typ SRFLX"));
  EXPECT_FALSE(IceKinds::type("candidate:1 1 udp 1 1.2.3.4 5 host"));
  EXPECT_FALSE(IceKinds::type(std::nullopt));

  LinkLog::Counts c;
  c.add("a=candidate:1 1 TCP 1 1.2.3.4 5 typ prflx tcptype active");
  EXPECT_EQ(c, (LinkLog::Counts{0, 1, 0, 0, 1}));
  c.add("candidate:1 1 udp 1 1.2.3.4 5 typ nothing");
  c.add("candidate:1 1 UDP 1 1.2.3.4 5 typ host");
  c.add("candidate:1 1 udp 1 1.2.3.4 5 typ relay raddr 0.0.0.0 rport 0");
  EXPECT_EQ(c, (LinkLog::Counts{1, 1, 1, 2, 1}));
  EXPECT_EQ(LinkLog::Counts::proto("candidate:1 1 UDP 1 1.2.3.4 5 typ host"), "udp");

  // Only relay keys get a transport: a turns scheme in any case means tls, transport=tcp means
  // tcp, anything else means udp, and an unknown URL gives "?". Other kinds stay bare.
  EXPECT_EQ(LinkLog::candidateKey("relay", "TURNS:relay.example:443"), "relay tls");
  EXPECT_EQ(LinkLog::candidateKey("relay", "turn:relay.example:3478?transport=tcp"), "relay tcp");
  EXPECT_EQ(LinkLog::candidateKey("relay", "turn:relay.example:3478"), "relay udp");
  EXPECT_EQ(LinkLog::candidateKey("relay", std::nullopt), "relay ?");
  EXPECT_EQ(LinkLog::candidateKey("host", "turns:x"), "host");
  EXPECT_EQ(LinkLog::candidateKey("srflx", std::nullopt), "srflx");
}

// An address is returned only from srflx and prflx lines, which may carry an "a=" prefix,
// surrounding spaces or a CRLF. IPv4 needs four parts of at most three digits and at most 255,
// with leading zeros kept as written. IPv6 is lowercased, but a group longer than four digits, a
// zone suffix, an embedded IPv4 form or a hostname is rejected.
TEST(IceKindsTest, PublicAddresses) {
  auto line = [](const std::string& address, const std::string& type) {
    return "candidate:1 1 udp 2122260223 " + address + " 54321 typ " + type + " generation 0";
  };
  struct Case {
    std::string line;
    std::optional<std::string> address;
  };
  const Case cases[] = {
      {line("203.0.113.7", "srflx"), "203.0.113.7"},
      {line("203.0.113.007", "prflx"), "203.0.113.007"},
      {"a=" + line("203.0.113.7", "srflx"), "203.0.113.7"},
      {"  " + line("203.0.113.7", "srflx") + "\r\n", "203.0.113.7"},
      {line("203.0.113.7", "host"), std::nullopt},
      {line("203.0.113.7", "relay"), std::nullopt},
      {line("203.0.1130.7", "srflx"), std::nullopt},
      {line("203.0.256.7", "srflx"), std::nullopt},
      {line("203..113.7", "srflx"), std::nullopt},
      {line("2001:DB8::1", "srflx"), "2001:db8::1"},
      {line("2001:0db8:0000:0000:0000:0000:0000:00001", "srflx"), std::nullopt},
      {line("fe80::1%en0", "srflx"), std::nullopt},
      {line("::ffff:1.2.3.4", "srflx"), std::nullopt},
      {line("host.local", "srflx"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(LinkLog::publicAddress(c.line), c.address) << c.line;

  // Here only the first IPv6 and the first IPv4 address are kept, in arrival order, and the host
  // line is ignored. text puts the IPv4 address first.
  LinkLog::Addresses a;
  a.add(line("2001:db8::1", "srflx"));
  a.add(line("203.0.113.7", "srflx"));
  a.add(line("198.51.100.1", "srflx"));
  a.add(line("2001:db8::2", "srflx"));
  a.add(line("10.0.0.1", "host"));
  EXPECT_EQ(a.list, (std::vector<std::string>{"2001:db8::1", "203.0.113.7"}));
  EXPECT_EQ(a.text(), "203.0.113.7, 2001:db8::1");

  // addressLines gives one line for each side that has addresses, and none when both are empty.
  // watcherAddressLine adds a non-empty suffix after a space and gives nothing without addresses.
  LinkLog::Addresses none;
  EXPECT_TRUE(LinkLog::addressLines(none, none).empty());
  EXPECT_EQ(LinkLog::addressLines(none, a),
            std::vector<std::string>{"link: public address of the other end 203.0.113.7, 2001:db8::1"});
  EXPECT_EQ(LinkLog::addressLines(a, none),
            std::vector<std::string>{"link: public address of this computer 203.0.113.7, 2001:db8::1"});
  EXPECT_EQ(LinkLog::watcherAddressLine(a, ""), "link: public address of a watcher 203.0.113.7, 2001:db8::1");
  EXPECT_EQ(LinkLog::watcherAddressLine(a, "in Lyon"),
            "link: public address of a watcher 203.0.113.7, 2001:db8::1 in Lyon");
  EXPECT_FALSE(LinkLog::watcherAddressLine(none, "x"));
}

// A failure is explained only when neither side offered a relay. Offered kinds are sorted, so
// srflx, host becomes host, srflx, and an empty side reads "nothing". Check counts are appended
// when known, and 8.04 s prints as 8.0.
TEST(IceKindsTest, FailureLine) {
  EXPECT_EQ(IceKinds::failureLine(8, {}, {}, std::nullopt),
            "link: failed after 8.0 s: no route worked (this computer offered nothing; the other side offered "
            "nothing)");
  EXPECT_EQ(IceKinds::failureLine(8.04, {"srflx", "host"}, {"host"}, LinkLog::Checks{12, 0}),
            "link: failed after 8.0 s: no route worked (this computer offered host, srflx; the other side offered "
            "host; 12 checks sent, 0 answered)");
  EXPECT_FALSE(IceKinds::failureLine(8, {"host"}, {"relay"}, std::nullopt));
  EXPECT_FALSE(IceKinds::failureLine(8, {"relay"}, {}, std::nullopt));
}

// The viewer page tells the main screen from the extra ones by the names the
// host gives their streams, with its fallback to the offer's order switched
// off: on a computer with two and with three monitors, the browser reports
// each track's stream by its name ("screen2"… for the extras, in the order
// of the offer's sections, then "screen"), the page shows the primary
// monitor as the main picture, and every extra screen asked for shows its
// own monitor on a track named as an extra.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "E2EChecks.h"
#include "SupportHostRig.h"
#include "TestSupport/LogAudit.h"
#include "TestSupport/RequiredEnvironment.h"
#include "TestSupport/XvfbServer.h"
#include "ViewerHarness.h"
#include "XEvents.h"

using namespace tessaly;
using namespace tessaly::test;

namespace {

// Each monitor's colour by its name, left to right.
const std::map<std::string, unsigned long> colours = {
    {"LEFT", 0xC81E1E}, {"MIDDLE1", 0x1EA03C}, {"RIGHT", 0x1E3CC8}};

// The name of the stream the browser gave the track of `mid`; "?" for none.
std::string streamOf(json::Value report, const std::string& mid) {
  const auto& streams = report["streams"];
  if (!streams.is_object() || !streams.contains(mid) || !streams[mid].is_string()) return "?";
  return streams[mid].get<std::string>();
}

class StreamNamesE2E : public ::testing::TestWithParam<int> {};

TEST_P(StreamNamesE2E, ThePageKnowsEachScreenByItsStreamsName) {
  if (auto why = ViewerHarness::unavailableReason(e2eDir)) TESSALY_SKIP_WITHOUT(*why);
  const int monitors = GetParam();
  constexpr int width = 960, height = 540;
  XvfbServer xvfb(width * monitors, height);
  if (!xvfb.ok()) TESSALY_SKIP_WITHOUT(xvfb.error());
  ASSERT_TRUE(xvfb.splitIntoMonitors(monitors));
  XEventClient client(xvfb.display());
  ASSERT_TRUE(client.ok());
  const std::vector<std::string> names =
      monitors == 2 ? std::vector<std::string>{"LEFT", "RIGHT"} : std::vector<std::string>{"LEFT", "MIDDLE1", "RIGHT"};
  for (int i = 0; i < monitors; ++i) client.fill(i * width, 0, width, height, colours.at(names[i]));

  SupportHostRig rig(nullptr, xvfb.display());
  if (!rig.server.ok()) TESSALY_SKIP_WITHOUT(rig.server.error());
  usedSecret(SupportHostRig::password);
  rig.onMain([&] { rig.host->setOnConsent([](std::function<void(bool)> reply) { reply(true); }); });
  ASSERT_TRUE(rig.start()) << "the host did not open its share";
  ViewerHarness page(e2eDir, rig.pageUrl() + "&orderFallback=off");
  ASSERT_TRUE(page.ok()) << page.error();
  page.fill("#code", SupportHostRig::code);
  page.fill("#password", SupportHostRig::password);
  page.click("#connect");
  auto report = page.waitFor([&](json::Value& r) {
    return r.value("state", "") == "connected" && r["mids"].size() == size_t(monitors);
  });
  ASSERT_EQ(report.value("state", ""), "connected") << report.dump();

  // The streams as the browser names them, in the order of the offer's
  // sections: the extra screens first, the main one last.
  std::vector<std::string> streams;
  for (const auto& mid : report["mids"]) streams.push_back(streamOf(report, mid.get<std::string>()));
  std::vector<std::string> wanted;
  for (int k = 2; k <= monitors; ++k) wanted.push_back("screen" + std::to_string(k));
  wanted.push_back("screen");
  ASSERT_EQ(streams, wanted) << report.dump();
  EXPECT_EQ(report["mainMid"], report["mids"].back()) << report.dump();
  report = page.waitFor([](json::Value& r) { return r.value("decodedFrames", 0) > 0; });
  ASSERT_GT(report.value("decodedFrames", 0), 0) << "no main picture: " << report.dump();
  json::Value colour;
  page.waitFor([&](json::Value&) {
    return near(colour = page.call("sample", json::Value::array({"main"})), colours.at("LEFT"));
  });
  EXPECT_TRUE(near(colour, colours.at("LEFT"))) << colour.dump();

  // Every other monitor beside it, one after the other.
  std::map<int64_t, std::string> nameOf;
  for (const auto& d : report["hello"]["displays"]) nameOf[d.value("id", int64_t(0))] = d.value("name", "");
  size_t shown = 0;
  for (const auto& [id, name] : nameOf) {
    if (id == 0 || name == "LEFT") continue;
    page.click("#extras input[value=\"" + std::to_string(id) + "\"]");
    ++shown;
    report = page.waitFor([&](json::Value& r) { return r["slots"].size() == shown; });
    ASSERT_EQ(report["slots"].size(), shown) << report.dump();
  }
  ASSERT_EQ(shown, size_t(monitors - 1)) << report["hello"].dump();
  std::set<std::string> extraStreams;
  for (const auto& slot : report["slots"]) {
    const std::string mid = slot.value("mid", "");
    const std::string stream = streamOf(report, mid);
    EXPECT_NE(stream, "screen") << "an extra screen on the main track: " << report.dump();
    extraStreams.insert(stream);
    const unsigned long want = colours.at(nameOf[slot.value("id", int64_t(0))]);
    page.waitFor([&](json::Value&) { return near(colour = page.call("sample", json::Value::array({mid})), want); });
    EXPECT_TRUE(near(colour, want)) << nameOf[slot.value("id", int64_t(0))] << " " << colour.dump();
  }
  EXPECT_EQ(extraStreams, std::set<std::string>(wanted.begin(), wanted.end() - 1)) << report.dump();
}

INSTANTIATE_TEST_SUITE_P(Monitors, StreamNamesE2E, ::testing::Values(2, 3),
                         [](const auto& info) { return std::to_string(info.param) + "Monitors"; });

}  // namespace

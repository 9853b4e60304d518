#include <gtest/gtest.h>

#include "TessalyCore/Signal/SessionWatcher.h"

using namespace tessaly;

namespace {

using Kind = SessionAction::Kind;

// Actions in a short form: "join s1", "msg s1 k1 answer", "gone s1".
std::vector<std::string> brief(const std::vector<SessionAction>& actions) {
  std::vector<std::string> out;
  for (const auto& a : actions) {
    switch (a.kind) {
      case Kind::viewerJoined: out.push_back("join " + a.session); break;
      case Kind::message: out.push_back("msg " + a.session + " " + a.key + " " + a.message.t); break;
      case Kind::viewerGone: out.push_back("gone " + a.session); break;
    }
  }
  return out;
}

std::string event(const std::string& path, const json::Value& data) {
  return json::dump(json::Value{{"path", path}, {"data", data}});
}

const json::Value viewer{{"createdAt", 1700000000000.5}, {"provider", "anonymous"}, {"from", "987654321"}};
json::Value msg(const char* t) { return json::Value{{"t", t}}; }

using Steps = std::vector<std::tuple<std::string, std::string, std::vector<std::string>>>;  // event, data, actions

struct WatcherCase {
  const char* name;
  Steps steps;
};

class WatcherTable : public ::testing::TestWithParam<WatcherCase> {};

}  // namespace

TEST_P(WatcherTable, ProducesTheActions) {
  SessionWatcher watcher;
  int i = 0;
  for (const auto& [name, data, expected] : GetParam().steps) {
    EXPECT_EQ(brief(watcher.apply(name, data)), expected) << "step " << i;
    ++i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Events, WatcherTable,
    ::testing::Values(
        WatcherCase{"rootPutInKeyOrder",
                    {{"put", event("/", {{"s2", {{"viewer", viewer}}},
                                         {"s1", {{"viewer", viewer}, {"toHost", {{"k2", msg("ice")}, {"k1", msg("answer")}}}}}}),
                      {"join s1", "msg s1 k1 answer", "msg s1 k2 ice", "join s2"}}}},
        WatcherCase{"rootNullEndsEveryAnnouncedSession",
                    {{"put", event("/", {{"b", {{"viewer", viewer}}}, {"a", {{"viewer", viewer}}}}), {"join a", "join b"}},
                     {"put", event("/", nullptr), {"gone a", "gone b"}},
                     {"put", event("/", nullptr), {}}}},
        WatcherCase{"rootPutOfAnotherKind", {{"put", event("/s1", {{"viewer", viewer}}), {"join s1"}},
                                             {"put", event("/", 5), {"gone s1"}}}},
        WatcherCase{"patchAtRootInKeyOrder",
                    {{"patch", event("/", {{"s1/toHost/k2", msg("ice")}, {"s1/toHost/k1", msg("answer")}}),
                      {"msg s1 k1 answer", "msg s1 k2 ice"}}}},
        WatcherCase{"patchBelowASession",
                    {{"patch", event("/s1", {{"viewer", viewer}, {"toHost/k1", msg("answer")}}),
                      {"msg s1 k1 answer", "join s1"}}}},
        WatcherCase{"patchWithTrailingSlash", {{"patch", event("/s1/", {{"gone", true}}), {}}}},
        WatcherCase{"sameEntryOnce",
                    {{"put", event("/s1/toHost/k1", msg("ice")), {"msg s1 k1 ice"}},
                     {"put", event("/s1/toHost/k1", msg("ice")), {}},
                     {"put", event("/s2/toHost/k1", msg("ice")), {"msg s2 k1 ice"}},
                     {"put", event("/s1/toHost", {{"k1", msg("ice")}, {"k2", msg("answer")}}), {"msg s1 k2 answer"}}}},
        WatcherCase{"goneOnFirstSight",
                    {{"put", event("/s1", {{"viewer", viewer}, {"gone", true}, {"toHost", {{"k1", msg("answer")}}}}),
                      {"join s1", "gone s1"}}}},
        WatcherCase{"viewerChangesAreNotJoins",
                    {{"put", event("/s1/viewer/email", "a@example.com"), {}},
                     {"put", event("/s1/viewer", viewer), {"join s1"}},
                     {"put", event("/s1/viewer", viewer), {}},
                     {"put", event("/s1/viewer/email", "b@example.com"), {}}}},
        WatcherCase{"undecodableEntryIsNeverDecodedAgain",
                    {{"put", event("/", {{"s1", {{"viewer", viewer}, {"toHost", {{"k1", {{"x", 1}}}}}}}}), {"join s1"}},
                     {"put", event("/", {{"s1", {{"viewer", viewer}, {"toHost", {{"k1", msg("answer")}}}}}}), {}}}},
        WatcherCase{"entryThatIsNotAnObjectIsNotRemembered",
                    {{"put", event("/s1/toHost/k1", "text"), {}}, {"put", event("/s1/toHost/k1", msg("ice")), {"msg s1 k1 ice"}}}},
        WatcherCase{"deletes",
                    {{"put", event("/s1", {{"viewer", viewer}}), {"join s1"}},
                     {"put", event("/s1", nullptr), {"gone s1"}},
                     {"put", event("/s1", nullptr), {}},
                     {"put", event("/s2", {{"viewer", viewer}}), {"join s2"}},
                     {"put", event("/s2/gone", false), {}},
                     {"put", event("/s2/gone", true), {"gone s2"}},
                     {"put", event("/s3", {{"viewer", viewer}}), {"join s3"}},
                     {"put", event("/s3", true), {"gone s3"}},
                     {"patch", event("/", {{"s4", {{"viewer", viewer}}}}), {"join s4"}},
                     {"patch", event("/", {{"s4", nullptr}}), {"gone s4"}}}},
        WatcherCase{"deleteForgetsHandledEntries",
                    {{"put", event("/s1", {{"viewer", viewer}, {"toHost", {{"k1", msg("ice")}}}}), {"join s1", "msg s1 k1 ice"}},
                     {"put", event("/s1", nullptr), {"gone s1"}},
                     {"put", event("/s1", {{"viewer", viewer}, {"toHost", {{"k1", msg("ice")}}}}), {"join s1", "msg s1 k1 ice"}}}},
        WatcherCase{"otherShapesAndEvents",
                    {{"put", event("/s1/toViewer/k1", msg("offer")), {}},
                     {"put", event("/s1/toHost/k1/t", "ice"), {}},
                     {"put", event("/s1/toHost", "x"), {}},
                     {"keep-alive", "null", {}},
                     {"put", "not json", {}},
                     {"put", R"({"data":{}})", {}},
                     {"put", R"({"path":5,"data":{}})", {}},
                     {"message", event("/s1", {{"viewer", viewer}}), {}}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SessionWatcher, JoinCarriesTheViewerRecord) {
  SessionWatcher watcher;
  auto actions = watcher.apply(
      "put", event("/s1/viewer", {{"createdAt", 1700000000000.5},
                                  {"provider", "google.com"},
                                  {"email", "ann@example.com"},
                                  {"from", "987654321"},
                                  {"fromName", "  Ann\tB  "}}));
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0], SessionAction::viewerJoined("s1", 1700000000000.5, "google.com", "ann@example.com",
                                                    SessionSource(std::string("987654321"), std::string("Ann B"))));
  // Members of other kinds count as absent.
  actions = watcher.apply("put", event("/s2/viewer", {{"createdAt", "now"}, {"provider", 1}, {"from", "012345678"}}));
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0], SessionAction::viewerJoined("s2", std::nullopt, std::nullopt, std::nullopt, SessionSource()));
  EXPECT_EQ(watcher.announced(), (std::set<std::string>{"s1", "s2"}));
}

TEST(SessionWatcher, MessageKeepsItsOwnMembers) {
  SessionWatcher watcher;
  auto actions = watcher.apply(
      "put", event("/s1/toHost/k1", {{"t", "answer"}, {"sdp", "v=0"}, {"nonce", "n-1"}, {"session", "other"}, {"x", 1}}));
  ASSERT_EQ(actions.size(), 1u);
  SignalMessage expected("answer");
  expected.sdp = "v=0";
  expected.nonce = "n-1";
  expected.session = "other";  // left as decoded; admission fills it in
  EXPECT_EQ(actions[0], SessionAction::messageOf("s1", "k1", expected));
  // A member of the wrong kind makes the entry undecodable.
  EXPECT_TRUE(watcher.apply("put", event("/s1/toHost/k2", {{"t", "ice"}, {"sdpMLineIndex", "0"}})).empty());
  EXPECT_EQ(watcher.handled().at("s1"), (std::set<std::string>{"k1", "k2"}));
}

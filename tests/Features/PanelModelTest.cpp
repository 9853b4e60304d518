// The session panel's model in virtual time: refits only on real changes,
// the tab's flash, sending a draft and the observers.
#include <gtest/gtest.h>

#include "TessalyCore/Features/PanelModel.h"
#include "TessalyCore/Support/VirtualDispatcher.h"

namespace tessaly {
namespace {

using namespace std::chrono_literals;
using Field = PanelModel::Field;

struct ModelRig {
  VirtualDispatcher dispatcher;
  std::shared_ptr<PanelModel> model = std::make_shared<PanelModel>(dispatcher.main());
  int resizes = 0;
  std::vector<std::string> sent;

  ModelRig() {
    PanelActions actions;
    actions.resized = [this] { ++resizes; };
    actions.send = [this](const std::string& text) { sent.push_back(text); };
    model->setActions(actions);
  }
  int refits() {
    dispatcher.runUntilIdle();
    return std::exchange(resizes, 0);
  }
};

TEST(PanelModel, StartsUnfoldedWithTheListOpenAtTheQueuesNow) {
  ModelRig rig;
  rig.dispatcher.advance(5s);
  PanelModel model(rig.dispatcher.main());
  EXPECT_EQ(model.startedAt(), rig.dispatcher.now());
  EXPECT_FALSE(model.state());
  EXPECT_FALSE(model.collapsed() || model.composing() || model.highlight());
  EXPECT_TRUE(model.listOpen());
  EXPECT_EQ(model.draft(), "");
  EXPECT_FALSE(model.actions().send);
  EXPECT_FALSE(model.actions().open);
}

TEST(PanelModel, OnlyARealChangeOfFoldComposerOrListRefits) {
  struct Case {
    const char* name;
    std::function<void(PanelModel&)> change;
    int refits;
  };
  const std::vector<Case> cases = {
      {"fold twice", [](PanelModel& m) { m.setCollapsed(true), m.setCollapsed(true); }, 1},
      {"fold and unfold", [](PanelModel& m) { m.setCollapsed(true), m.setCollapsed(false); }, 2},
      {"unfolded again", [](PanelModel& m) { m.setCollapsed(false); }, 0},
      {"composer", [](PanelModel& m) { m.setComposing(true), m.setComposing(true); }, 1},
      {"list open again", [](PanelModel& m) { m.setListOpen(true); }, 0},
      {"list closed", [](PanelModel& m) { m.setListOpen(false); }, 1},
      {"draft, highlight, state", [](PanelModel& m) { m.setDraft("x"), m.setHighlight(true), m.setState({}); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelRig rig;
    c.change(*rig.model);
    EXPECT_EQ(rig.refits(), c.refits);
  }
}

TEST(PanelModel, ARefitCallsTheResizeActionOfWhenItRunsAndNothingOnceTheModelIsGone) {
  ModelRig rig;
  rig.model->resizeSoon();
  EXPECT_EQ(rig.resizes, 0) << "never inline";
  int later = 0;
  PanelActions actions;
  actions.resized = [&] { ++later; };
  rig.model->setActions(actions);
  rig.dispatcher.runUntilIdle();
  EXPECT_EQ(rig.resizes, 0);
  EXPECT_EQ(later, 1);

  rig.model->setCollapsed(true);
  rig.model.reset();
  rig.dispatcher.runUntilIdle();
  EXPECT_EQ(later, 1);
}

TEST(PanelModel, FlashLightsTheTabForThreeSecondsAfterTheLastFlash) {
  ModelRig rig;
  rig.model->flash();
  EXPECT_TRUE(rig.model->highlight());
  rig.dispatcher.advance(2s);
  rig.model->flash();
  EXPECT_EQ(rig.model->highlightToken(), 2u);
  rig.dispatcher.advance(2999ms);
  EXPECT_TRUE(rig.model->highlight()) << "the first flash's end does not cut the second short";
  rig.dispatcher.advance(1ms);
  EXPECT_FALSE(rig.model->highlight());

  std::weak_ptr<PanelModel> weak = rig.model;
  rig.model->flash();
  rig.model.reset();
  rig.dispatcher.advance(3s);
  EXPECT_TRUE(weak.expired()) << "a pending flash end does not keep the model";
}

TEST(PanelModel, SendTrimsTheDraftAndClosesTheComposerOnlyWhenSomethingWent) {
  struct Case {
    const char* name;
    std::string draft;
    bool sendAction;
    std::vector<std::string> sent;
    bool composing;
    std::string draftAfter;
  };
  const std::vector<Case> cases = {
      {"text around spaces", "  hello there \n", true, {"hello there"}, false, ""},
      {"only spaces", "   ", true, {}, true, "   "},
      {"empty", "", true, {}, true, ""},
      {"no send action", "hello", false, {}, true, "hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelRig rig;
    if (!c.sendAction) {
      PanelActions actions;
      actions.resized = [&rig] { ++rig.resizes; };
      rig.model->setActions(actions);
    }
    rig.model->setComposing(true);
    rig.model->setDraft(c.draft);
    rig.refits();
    rig.model->send();
    EXPECT_EQ(rig.sent, c.sent);
    EXPECT_EQ(rig.model->composing(), c.composing);
    EXPECT_EQ(rig.model->draft(), c.draftAfter);
    EXPECT_EQ(rig.refits(), c.composing ? 0 : 1);
  }
}

TEST(PanelModel, ObserversHearEveryWriteAfterItIsMadeUntilTheyStop) {
  ModelRig rig;
  std::vector<std::pair<Field, bool>> heard;
  uint64_t first = rig.model->observe([&](Field f) { heard.emplace_back(f, rig.model->collapsed()); });
  uint64_t second = 0;
  int secondCalls = 0;
  second = rig.model->observe([&](Field) {
    ++secondCalls;
    rig.model->stopObserving(second);
  });
  rig.model->stopObserving(0);  // an unknown token changes nothing
  rig.model->setCollapsed(true);
  rig.model->setCollapsed(true);
  rig.model->setDraft("a");
  EXPECT_EQ(heard, (std::vector<std::pair<Field, bool>>{{Field::collapsed, true}, {Field::collapsed, true},
                                                         {Field::draft, true}}));
  EXPECT_EQ(secondCalls, 1);

  // An observer that removes another one before it is called.
  rig.model->stopObserving(first);
  int third = 0;
  uint64_t fourth = 0;
  rig.model->observe([&](Field) { rig.model->stopObserving(fourth); });
  fourth = rig.model->observe([&](Field) { ++third; });
  rig.model->setListOpen(false);
  EXPECT_EQ(third, 0);
}

}  // namespace
}  // namespace tessaly

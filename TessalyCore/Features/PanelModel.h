#pragma once
// Everything the session panel's view shows or edits. The controller and the
// view write the fields on the main queue; every write (also of an
// unchanged value) is announced to the observers with the field it changed,
// after the field holds its new value. Folding, the composer and the list
// change the panel's size: a real change of one of them asks for a refit
// shortly after, through the actions' `resized`.
//
// Made with std::make_shared: deferred work holds the model weakly and does
// nothing once it is gone.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "TessalyCore/Features/PanelActions.h"
#include "TessalyCore/Features/SessionPanelState.h"
#include "TessalyCore/Support/Executor.h"

namespace tessaly {

class PanelModel : public std::enable_shared_from_this<PanelModel> {
 public:
  enum class Field { state, startedAt, collapsed, composing, listOpen, highlight, draft };
  using Observer = std::function<void(Field)>;

  // How long flash() lights up the folded tab.
  static constexpr auto flashTime = std::chrono::seconds(3);

  // `main` is the queue the model lives on; `startedAt` starts at its now.
  explicit PanelModel(Executor& main);

  // Returns a token for stopObserving(). An observer removed while the
  // observers are being told is not called any more.
  uint64_t observe(Observer observer);
  void stopObserving(uint64_t token);

  const std::optional<SessionPanelState>& state() const { return state_; }
  MonoTime startedAt() const { return startedAt_; }
  bool collapsed() const { return collapsed_; }
  bool composing() const { return composing_; }
  bool listOpen() const { return listOpen_; }
  bool highlight() const { return highlight_; }
  const std::string& draft() const { return draft_; }
  const PanelActions& actions() const { return actions_; }
  uint64_t highlightToken() const { return highlightToken_; }
  Executor& main() const { return main_; }

  void setState(std::optional<SessionPanelState> value);
  void setStartedAt(MonoTime value);
  void setCollapsed(bool value) { writeSized(collapsed_, value, Field::collapsed); }
  void setComposing(bool value) { writeSized(composing_, value, Field::composing); }
  void setListOpen(bool value) { writeSized(listOpen_, value, Field::listOpen); }
  void setHighlight(bool value);
  void setDraft(std::string value);
  // Not announced: the view reads the actions when a control is used.
  void setActions(PanelActions actions) { actions_ = std::move(actions); }

  // Calls actions().resized on the main queue soon (the action as it is
  // then, not now).
  void resizeSoon();
  // Lights up the tab for flashTime; a later flash within that time keeps it
  // lit until flashTime after the later one.
  void flash();
  // The composer's Send: the draft trimmed of white space goes to
  // actions().send, then the draft empties and the composer closes. Nothing
  // happens (the draft stays) when the trimmed draft is empty or there is no
  // send action.
  void send();

 private:
  void announce(Field field);
  void writeSized(bool& field, bool value, Field which);

  Executor& main_;
  std::optional<SessionPanelState> state_;
  MonoTime startedAt_;
  bool collapsed_ = false;
  bool composing_ = false;
  bool listOpen_ = true;
  bool highlight_ = false;
  std::string draft_;
  PanelActions actions_;
  uint64_t highlightToken_ = 0;
  uint64_t nextObserver_ = 0;
  std::map<uint64_t, Observer> observers_;
};

}  // namespace tessaly

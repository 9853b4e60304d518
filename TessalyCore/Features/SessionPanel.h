#pragma once
// The floating session panel's controller. While a viewer is connected its
// owner hands it the session's state at every change, and it shows the
// panel: a card at the right of the screen saying who can see and control
// the computer and for how long, which the user can fold to a small tab at
// the screen's right edge, drag elsewhere, or use to end the session. With
// no state it hides the panel and drops the window.
//
// Placement is in upward screen coordinates (UpwardRect.h). The view's
// content carries a transparent margin of 6 around the card; the controller
// places the card, not the margin. A card the user dragged keeps its place
// (within the screen) through updates and folding until the panel hides;
// the tab always docks at the right edge, at the card's height.
//
// Main queue only. Made with make(); every closure it hands out (to the
// model's actions and the window) holds it weakly.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "TessalyCore/Features/PanelModel.h"
#include "TessalyCore/Features/SessionPanelRows.h"
#include "TessalyCore/Features/SessionPanelState.h"
#include "TessalyCore/Features/UpwardRect.h"

namespace tessaly {

class Executor;
class PanelDesktop;
class PanelWindow;

class SessionPanel : public std::enable_shared_from_this<SessionPanel> {
 public:
  using State = SessionPanelState;

  // Where the card goes when there is no screen at all.
  static constexpr UpwardRect noScreen{0, 0, 1440, 900};
  // The transparent margin around the card in the view's content.
  static constexpr double shadowMargin = 6;

  static std::shared_ptr<SessionPanel> make(Executor& main, std::shared_ptr<PanelDesktop> desktop);

  // Looked up each time the user ends the session from the panel.
  void setOnDisconnect(std::function<void()> handler) { onDisconnect_ = std::move(handler); }
  // Taken over by the panel at each update with a state: no handler, no
  // composer; no open handler, no open button.
  void setOnMessage(std::function<void(const std::string&)> handler) { onMessage_ = std::move(handler); }
  void setOnOpen(std::function<void()> handler) { onOpen_ = std::move(handler); }

  PanelModel& model() { return *model_; }

  // A state shows the panel or refreshes it (refitted and brought to the
  // front, even when nothing changed); none hides it. The first state of a
  // session starts it unfolded at the default place with the list open and
  // the time at 0:00; a state with more people flashes the folded tab.
  void update(const std::optional<State>& state);
  // A panel window exists and is visible.
  bool isShowing() const;

  static std::string elapsed(double seconds) { return SessionPanelRows::elapsedText(seconds); }

  // Fills the model's actions, makes the window when there is none, fits it
  // and orders it to the front.
  void show();
  // Sizes and places the window from its content's fitting size; nothing
  // without a window or content.
  void fit();
  // Clears the model's state and composer, drops the window and forgets the
  // card's place.
  void hide();

  // The card's remembered top edge and, after the user dragged it, right edge.
  std::optional<double> topY() const { return topY_; }
  std::optional<double> cardRight() const { return cardRight_; }
  PanelWindow* window() const { return panel_.get(); }

 private:
  SessionPanel(Executor& main, std::shared_ptr<PanelDesktop> desktop);
  UpwardRect visibleFrame() const;
  void moved(const UpwardRect& frame);

  Executor& main_;
  std::shared_ptr<PanelDesktop> desktop_;
  std::function<void()> onDisconnect_;
  std::function<void(const std::string&)> onMessage_;
  std::function<void()> onOpen_;
  std::shared_ptr<PanelModel> model_;
  std::unique_ptr<PanelWindow> panel_;
  std::optional<double> topY_;
  std::optional<double> cardRight_;
  // The frame this controller set last: some window systems report a move
  // only after it was made, when the window's own suppression has ended.
  std::optional<UpwardRect> ownFrame_;
};

}  // namespace tessaly

#pragma once
// The content of the floating session panel. It shows the panel model: with
// no state nothing; folded, the 28 × 92 tab that only says a session runs;
// otherwise the 300-point card with a header (the running time and the fold
// button), the action row or the message composer, the headline, the
// session list and the footer, inside a transparent margin of 6 on every
// side. It always takes its ideal size; the window around it is sized and
// placed by the panel controller from sizeHint().
//
// Every control changes one field of the model or calls one of its actions;
// the view never talks to the host. A change of the state, the fold, the
// composer or the list rebuilds the content (the old widgets go with
// deleteLater, so a control may rebuild the view from its own click); the
// draft and the highlight only update what shows them; the running time
// ticks once a second from `startedAt` on the model's main queue and
// rebuilds only the tab's texts and the header's time. The user drags the
// panel's window by the card's background. Main thread only.

#include <functional>
#include <memory>
#include <optional>

#include <QPainterPath>
#include <QWidget>

#include "TessalyCore/Features/PanelModel.h"
#include "TessalyCore/Features/SessionPanelRows.h"
#include "TessalyCore/Features/SessionPanelState.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;
class QVariantAnimation;

namespace tessaly::support {

class PanelView final : public QWidget {
 public:
  static constexpr int tabWidth = 28;
  static constexpr int tabHeight = 92;
  static constexpr int cardWidth = 300;
  static constexpr int margin = 6;  // around the card, for the window's shadow

  explicit PanelView(std::shared_ptr<PanelModel> model, QWidget* parent = nullptr);
  ~PanelView() override;

  PanelModel& model() const { return *model_; }
  // The composer's text field holds the keyboard focus.
  bool fieldFocused() const { return fieldFocused_; }
  // What is drawn, in this widget's coordinates: the card's rounded
  // rectangle or the tab; empty while nothing is drawn.
  QPainterPath shape() const;
  // Told after every rebuild (the window shapes itself to the content).
  void setOnRebuilt(std::function<void()> handler) { onRebuilt_ = std::move(handler); }
  // How far the tab has turned to its highlight colour, 0 to 1.
  double highlightProgress() const { return highlightProgress_; }

  // The composer's Send and Return.
  void send();
  // The panel's Escape: closes the composer, else folds the card.
  void escape();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QWidget* tab();
  QWidget* card(const SessionPanelState& state);
  QWidget* header();
  QLabel* timer(const QColor& color);
  QWidget* actionRow(const SessionPanelState& state);
  QWidget* composer();
  QWidget* sessionList(const SessionPanelState& state);
  QWidget* rowView(const SessionPanelRows::Row& row);
  QWidget* footer();

  void changed(PanelModel::Field field);
  void rebuild();
  void tick();
  void scheduleTick();
  void animateHighlight();
  QString elapsed() const;
  bool dark() const;

  std::shared_ptr<PanelModel> model_;
  uint64_t observer_ = 0;
  std::optional<SessionPanelState> shownState_;
  bool fieldFocused_ = false;
  QVBoxLayout* root_ = nullptr;
  QWidget* content_ = nullptr;
  QWidget* outline_ = nullptr;
  QWidget* tab_ = nullptr;
  QLabel* time_ = nullptr;
  QLineEdit* field_ = nullptr;
  QPushButton* sendButton_ = nullptr;
  QVariantAnimation* highlightAnimation_ = nullptr;
  double highlightProgress_ = 0;
  TaskHandle ticker_;
  std::function<void()> onRebuilt_;
  std::optional<QPoint> dragOffset_;
};

}  // namespace tessaly::support

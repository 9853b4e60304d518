#pragma once
// The whole content of the support window: the title bar, one card that says
// what to do next, the footer sentence and the "Copy diagnostics" link. It
// keeps no state of its own: every change of the model rebuilds the card and
// the footer from the model, and every button calls one of the model's
// actions.

#include <QWidget>

#include "TessalySupportApp/SupportModel.h"

class QLabel;
class QVBoxLayout;

namespace tessaly::support {

class SupportView : public QWidget {
 public:
  static constexpr int width = 480;
  static constexpr int height = 600;

  explicit SupportView(SupportModel& model, QWidget* parent = nullptr);

  // Rebuilds the card and the footer; the model's observer calls it.
  void render();

 private:
  QWidget* header();
  QWidget* problemCard(const std::string& text);
  QWidget* askCard();
  QWidget* connectedCard();
  QWidget* permissionsCard();
  QWidget* readyCard();
  QWidget* permissionRow(const QString& title, bool on, std::function<void()> action);
  QWidget* codeBox(const QString& label, const QString& value, const std::string& copy, bool dim,
                   std::function<void()> refresh);

  SupportModel& model_;
  QVBoxLayout* cardSlot_ = nullptr;
  QWidget* card_ = nullptr;
  QLabel* footer_ = nullptr;
};

}  // namespace tessaly::support

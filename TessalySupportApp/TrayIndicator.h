#pragma once
// The tray item and the launcher badge of a connected session. The item is a
// red dot with a three-entry menu; clicking it shows the window. The badge
// is the launcher-entry signal on the session bus that docks read; nothing
// shows where nobody listens.

#include <memory>

#include <QObject>

#include "TessalySupportApp/StatusIndicator.h"

class QMenu;
class QSystemTrayIcon;

namespace tessaly::support {

class TrayIndicator final : public StatusIndicator {
 public:
  static constexpr const char* itemText = "\u25CF This computer is being controlled";
  // The desktop file the badge belongs to.
  static constexpr const char* launcherURI = "application://tessaly-support.desktop";

  TrayIndicator();
  ~TrayIndicator() override;

  void showItem(Commands commands) override;
  void removeItem() override;
  bool hasItem() const override { return item_ != nullptr; }
  void setBadge(bool on) override;
  bool trayAvailable() const override;

  QSystemTrayIcon* item() const { return item_.get(); }
  QMenu* menu() const { return menu_.get(); }

 private:
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> item_;
};

}  // namespace tessaly::support

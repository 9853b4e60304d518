#include "TessalySupportApp/TrayIndicator.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QVariantMap>

#include "TessalySupportApp/Symbols.h"

namespace tessaly::support {

TrayIndicator::TrayIndicator() = default;
TrayIndicator::~TrayIndicator() = default;

void TrayIndicator::showItem(Commands commands) {
  if (item_) return;
  menu_ = std::make_unique<QMenu>();
  QObject::connect(menu_->addAction("Show Pellora Support"), &QAction::triggered, menu_.get(), commands.showWindow);
  QObject::connect(menu_->addAction("Stop the session"), &QAction::triggered, menu_.get(), commands.stopSession);
  menu_->addSeparator();
  QObject::connect(menu_->addAction("Stop and quit"), &QAction::triggered, menu_.get(), commands.quitNow);

  item_ = std::make_unique<QSystemTrayIcon>(Symbols::icon("dot", QColor(Qt::red), 22));
  item_->setToolTip(QString::fromUtf8(itemText));
  item_->setContextMenu(menu_.get());
  QObject::connect(item_.get(), &QSystemTrayIcon::activated, item_.get(),
                   [show = commands.showWindow](QSystemTrayIcon::ActivationReason reason) {
                     if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) show();
                   });
  item_->show();
}

void TrayIndicator::removeItem() {
  if (item_) item_->hide();
  item_.reset();
  menu_.reset();
}

bool TrayIndicator::trayAvailable() const { return QSystemTrayIcon::isSystemTrayAvailable(); }

void TrayIndicator::setBadge(bool on) {
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  QDBusMessage signal = QDBusMessage::createSignal("/", "com.canonical.Unity.LauncherEntry", "Update");
  QVariantMap properties;
  properties.insert("count", QVariant::fromValue<qint64>(1));
  properties.insert("count-visible", on);
  signal << QString::fromUtf8(launcherURI) << properties;
  bus.send(signal);
}

}  // namespace tessaly::support

#include "TessalyLinux/DpmsControlX11.h"

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>

#include "TessalyLinux/ConnectionX11.h"

namespace tessaly {

namespace {

CARD16 x11Level(DpmsControl::Level level) {
  switch (level) {
    case DpmsControl::Level::on: return DPMSModeOn;
    case DpmsControl::Level::standby: return DPMSModeStandby;
    case DpmsControl::Level::suspend: return DPMSModeSuspend;
    case DpmsControl::Level::off: break;
  }
  return DPMSModeOff;
}

DpmsControl::Level ourLevel(CARD16 level) {
  switch (level) {
    case DPMSModeStandby: return DpmsControl::Level::standby;
    case DPMSModeSuspend: return DpmsControl::Level::suspend;
    case DPMSModeOff: return DpmsControl::Level::off;
    default: return DpmsControl::Level::on;
  }
}

}  // namespace

std::unique_ptr<DpmsControlX11> DpmsControlX11::open(const std::optional<std::string>& displayName) {
  auto c = x11::Connection::open(displayName);
  if (!c) return nullptr;
  return std::unique_ptr<DpmsControlX11>(new DpmsControlX11(std::move(c)));
}

DpmsControlX11::DpmsControlX11(std::unique_ptr<x11::Connection> connection) : connection_(std::move(connection)) {}

DpmsControlX11::~DpmsControlX11() = default;

std::optional<DpmsControl::State> DpmsControlX11::state() {
  if (connection_->lost()) return std::nullopt;
  Display* dpy = connection_->display();
  int event = 0, error = 0;
  if (!DPMSQueryExtension(dpy, &event, &error) || !DPMSCapable(dpy)) return std::nullopt;
  CARD16 level = 0;
  BOOL enabled = False;
  if (!DPMSInfo(dpy, &level, &enabled) || connection_->lost()) return std::nullopt;
  return State{enabled == True, ourLevel(level)};
}

void DpmsControlX11::setEnabled(bool enabled) {
  if (connection_->lost()) return;
  Display* dpy = connection_->display();
  if (enabled) {
    DPMSEnable(dpy);
  } else {
    DPMSDisable(dpy);
  }
  XSync(dpy, False);
}

void DpmsControlX11::forceLevel(Level level) {
  if (connection_->lost()) return;
  Display* dpy = connection_->display();
  DPMSForceLevel(dpy, x11Level(level));
  XSync(dpy, False);
  connection_->takeError();  // refused while disabled: state() tells
}

}  // namespace tessaly

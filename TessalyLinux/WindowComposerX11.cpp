#include "TessalyLinux/WindowComposerX11.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shapeconst.h>

#include <algorithm>

namespace tessaly::x11 {

std::unique_ptr<WindowComposer> WindowComposer::make(Connection& c) {
  if (c.lost() || !c.hasFixes()) return nullptr;
  Display* dpy = c.display();
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XCompositeQueryExtension(dpy, &event, &error)) return nullptr;
  major = 0, minor = 2;
  if (!XCompositeQueryVersion(dpy, &major, &minor) || (major == 0 && minor < 2)) return nullptr;
  if (!XRenderQueryExtension(dpy, &event, &error)) return nullptr;
  major = 2, minor = 0;
  if (!XFixesQueryVersion(dpy, &major, &minor) || major < 2) return nullptr;
  auto composer = std::unique_ptr<WindowComposer>(new WindowComposer(c));
  if (!composer->rootPicture_) return nullptr;
  return composer;
}

WindowComposer::WindowComposer(Connection& c) : c_(c), dpy_(c.display()) {
  marker_ = XInternAtom(dpy_, excludedProperty, False);
  rootPixmapProperty_ = XInternAtom(dpy_, "_XROOTPMAP_ID", False);
  damageEvent_ = c.hasDamage() ? c.damageEventBase() + XDamageNotify : -1;
  scratch_ = XFixesCreateRegion(dpy_, nullptr, 0);
  if (XRenderPictFormat* format = XRenderFindVisualFormat(dpy_, DefaultVisual(dpy_, DefaultScreen(dpy_)))) {
    rootFormat_ = format;
    XRenderPictureAttributes pa{};
    pa.subwindow_mode = IncludeInferiors;
    rootPicture_ = XRenderCreatePicture(dpy_, c.root(), format, CPSubwindowMode, &pa);
  }
}

WindowComposer::~WindowComposer() {
  if (c_.lost()) return;  // the server let everything go with the connection
  watchDamage(false);
  redirect(false);
  if (watching_) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(dpy_, c_.root(), &a))
      XSelectInput(dpy_, c_.root(), a.your_event_mask & ~(SubstructureNotifyMask | PropertyChangeMask));
  }
  freeTarget();
  if (rootPicture_) XRenderFreePicture(dpy_, rootPicture_);
  if (scratch_) XFixesDestroyRegion(dpy_, scratch_);
  XSync(dpy_, False);
  (void)c_.takeError();  // a damage whose window went meanwhile
}

void WindowComposer::setExcluded(std::vector<uint32_t> windowIDs) {
  excludedIDs_ = std::move(windowIDs);
  fresh_ = false;
}

void WindowComposer::watch() {
  if (watching_) return;
  watching_ = true;
  fresh_ = false;
  // Added to what the connection selected on the root already.
  XWindowAttributes a{};
  const long before = XGetWindowAttributes(dpy_, c_.root(), &a) ? a.your_event_mask : NoEventMask;
  XSelectInput(dpy_, c_.root(), before | SubstructureNotifyMask | PropertyChangeMask);
}

bool WindowComposer::marked(Window w) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const bool found = XGetWindowProperty(dpy_, w, marker_, 0, 0, False, AnyPropertyType, &type, &format, &count, &after,
                                        &data) == Success &&
                     type != 0;
  if (data) XFree(data);
  return found;
}

bool WindowComposer::readTops() {
  tops_.clear();
  rootPixmap_ = 0;
  {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy_, c_.root(), rootPixmapProperty_, 0, 1, False, XA_PIXMAP, &type, &format, &count,
                           &after, &data) == Success &&
        type == XA_PIXMAP && format == 32 && count == 1 && data)
      rootPixmap_ = static_cast<Pixmap>(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
  }
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(dpy_, c_.root(), &root, &parent, &children, &n)) return false;
  for (unsigned i = 0; i < n; ++i) {
    XWindowAttributes a{};
    // A window gone meanwhile fails here and is skipped.
    if (!XGetWindowAttributes(dpy_, children[i], &a)) continue;
    if (a.c_class == InputOnly || a.map_state != IsViewable) continue;
    Top top;
    top.id = children[i];
    const int border = a.border_width;
    top.outer = Rect{double(a.x), double(a.y), double(a.width + 2 * border), double(a.height + 2 * border)};
    top.x = a.x + border;
    top.y = a.y + border;
    top.width = a.width;
    top.height = a.height;
    top.visual = a.visual;
    top.excluded = std::find(excludedIDs_.begin(), excludedIDs_.end(), static_cast<uint32_t>(top.id)) !=
                       excludedIDs_.end() ||
                   (a.override_redirect && marked(top.id));
    tops_.push_back(top);
  }
  if (children) XFree(children);
  (void)c_.takeError();  // windows that went between the listing and their reading
  return true;
}

void WindowComposer::redirect(bool on) {
  if (on == redirected_) return;
  redirected_ = on;
  if (on)
    XCompositeRedirectSubwindows(dpy_, c_.root(), CompositeRedirectAutomatic);
  else
    XCompositeUnredirectSubwindows(dpy_, c_.root(), CompositeRedirectAutomatic);
}

void WindowComposer::watchDamage(bool on) {
  if (!on) {
    for (auto& [window, damage] : damage_) XDamageDestroy(dpy_, damage);
    damage_.clear();
    return;
  }
  if (damageEvent_ < 0) return;
  for (const auto& top : tops_)
    if (!top.excluded && !damage_.count(top.id))
      damage_[top.id] = XDamageCreate(dpy_, top.id, XDamageReportNonEmpty);
}

bool WindowComposer::needed(const Rect& area) {
  if (!fresh_) {
    if (!readTops()) return false;
    fresh_ = watching_;
  }
  const bool need = std::any_of(tops_.begin(), tops_.end(),
                                [&](const Top& t) { return t.excluded && t.outer.intersects(area); });
  redirect(need);
  if (watching_) watchDamage(need);
  return need;
}

bool WindowComposer::ensureTarget(int width, int height) {
  if (target_ && width == targetWidth_ && height == targetHeight_) return true;
  freeTarget();
  const int screen = DefaultScreen(dpy_);
  XRenderPictFormat* format = XRenderFindVisualFormat(dpy_, DefaultVisual(dpy_, screen));
  if (!format) return false;
  target_ = XCreatePixmap(dpy_, c_.root(), static_cast<unsigned>(width), static_cast<unsigned>(height),
                          static_cast<unsigned>(DefaultDepth(dpy_, screen)));
  targetPicture_ = XRenderCreatePicture(dpy_, target_, format, 0, nullptr);
  targetWidth_ = width;
  targetHeight_ = height;
  return true;
}

void WindowComposer::freeTarget() {
  if (targetPicture_) XRenderFreePicture(dpy_, targetPicture_);
  if (target_) XFreePixmap(dpy_, target_);
  targetPicture_ = 0;
  target_ = 0;
  targetWidth_ = targetHeight_ = 0;
}

bool WindowComposer::compose(ShmImage& image, const Rect& area) {
  if (c_.lost()) return false;
  const int w = image.width(), h = image.height();
  if (!ensureTarget(w, h)) return false;
  const int ax = static_cast<int>(area.x), ay = static_cast<int>(area.y);

  // The screen as shown.
  XRenderComposite(dpy_, PictOpSrc, rootPicture_, 0, targetPicture_, ax, ay, 0, 0, 0, 0, static_cast<unsigned>(w),
                   static_cast<unsigned>(h));

  // Inside the left-out windows: black, then the others from the bottom up.
  XserverRegion redo = XFixesCreateRegion(dpy_, nullptr, 0);
  for (const auto& top : tops_) {
    if (!top.excluded || !top.outer.intersects(area)) continue;
    XserverRegion shape = XFixesCreateRegionFromWindow(dpy_, top.id, WindowRegionBounding);
    XFixesTranslateRegion(dpy_, shape, top.x - ax, top.y - ay);
    XFixesUnionRegion(dpy_, redo, redo, shape);
    XFixesDestroyRegion(dpy_, shape);
  }
  XFixesSetPictureClipRegion(dpy_, targetPicture_, 0, 0, redo);
  const XRenderColor black{0, 0, 0, 0xffff};
  XRenderFillRectangle(dpy_, PictOpSrc, targetPicture_, &black, 0, 0, static_cast<unsigned>(w),
                       static_cast<unsigned>(h));
  if (rootPixmap_) {
    // The desktop picture published on the root, tiled as the root shows it
    // (one of another depth or gone meanwhile leaves black).
    XRenderPictureAttributes pa{};
    pa.repeat = RepeatNormal;
    Picture desktop = XRenderCreatePicture(dpy_, rootPixmap_, rootFormat_, CPRepeat, &pa);
    XRenderComposite(dpy_, PictOpSrc, desktop, 0, targetPicture_, ax, ay, 0, 0, 0, 0, static_cast<unsigned>(w),
                     static_cast<unsigned>(h));
    XRenderFreePicture(dpy_, desktop);
  }
  for (const auto& top : tops_) {
    if (top.excluded || !top.outer.intersects(area)) continue;
    XRenderPictFormat* format = XRenderFindVisualFormat(dpy_, top.visual);
    if (!format) continue;
    XRenderPictureAttributes pa{};
    pa.subwindow_mode = IncludeInferiors;
    Picture source = XRenderCreatePicture(dpy_, top.id, format, CPSubwindowMode, &pa);
    XserverRegion clip = XFixesCreateRegionFromWindow(dpy_, top.id, WindowRegionBounding);
    XFixesTranslateRegion(dpy_, clip, top.x - ax, top.y - ay);
    XFixesIntersectRegion(dpy_, clip, clip, redo);
    XFixesSetPictureClipRegion(dpy_, targetPicture_, 0, 0, clip);
    const bool alpha = format->type == PictTypeDirect && format->direct.alphaMask != 0;
    XRenderComposite(dpy_, alpha ? PictOpOver : PictOpSrc, source, 0, targetPicture_, 0, 0, 0, 0, top.x - ax,
                     top.y - ay, static_cast<unsigned>(top.width), static_cast<unsigned>(top.height));
    XFixesDestroyRegion(dpy_, clip);
    XRenderFreePicture(dpy_, source);
  }
  XFixesSetPictureClipRegion(dpy_, targetPicture_, 0, 0, 0);
  XFixesDestroyRegion(dpy_, redo);

  if (!image.grab(c_, target_, 0, 0)) return false;
  (void)c_.takeError();  // a window that went meanwhile is simply missing
  return true;
}

bool WindowComposer::handle(XEvent& event, const Rect& area, bool& changed) {
  if (event.type == damageEvent_) {
    auto* notice = reinterpret_cast<XDamageNotifyEvent*>(&event);
    auto it = std::find_if(damage_.begin(), damage_.end(), [&](const auto& d) { return d.second == notice->damage; });
    if (it == damage_.end()) return false;
    XDamageSubtract(dpy_, notice->damage, 0, scratch_);
    int n = 0;
    XRectangle* rects = XFixesFetchRegion(dpy_, scratch_, &n);
    for (int i = 0; rects && i < n; ++i) {
      const Rect r{double(notice->geometry.x + rects[i].x), double(notice->geometry.y + rects[i].y),
                   double(rects[i].width), double(rects[i].height)};
      changed |= r.intersects(area);
    }
    if (rects) XFree(rects);
    return true;
  }
  if (event.type == PropertyNotify) {
    if (event.xproperty.window != c_.root()) return false;
    if (event.xproperty.atom == rootPixmapProperty_) {
      fresh_ = false;
      changed |= redirected_;
    }
    return true;
  }
  Window subject = 0;
  switch (event.type) {
    case CreateNotify: subject = event.xcreatewindow.window; break;
    case DestroyNotify: subject = event.xdestroywindow.window; break;
    case MapNotify: subject = event.xmap.window; break;
    case UnmapNotify: subject = event.xunmap.window; break;
    case ConfigureNotify: subject = event.xconfigure.window; break;
    case ReparentNotify: subject = event.xreparent.window; break;
    case CirculateNotify: subject = event.xcirculate.window; break;
    case GravityNotify: subject = event.xgravity.window; break;
    default: return false;
  }
  // With SubstructureNotify the first window of each of these is the parent;
  // the root's own ConfigureNotify (StructureNotify) is not the composer's.
  if (event.xany.window != c_.root() || subject == c_.root()) return false;
  if (event.type == DestroyNotify) damage_.erase(subject);
  // While composing every change of the tree counts. Otherwise only a window
  // mapped (it may be one to leave out) or a change of one to leave out can
  // make composing needed; the tree is not read again for the others (a
  // window dragged about would have it read for every picture).
  const bool leftOut =
      std::find(excludedIDs_.begin(), excludedIDs_.end(), static_cast<uint32_t>(subject)) != excludedIDs_.end() ||
      std::any_of(tops_.begin(), tops_.end(), [&](const Top& t) { return t.id == subject && t.excluded; });
  if (redirected_ || event.type == MapNotify || leftOut) fresh_ = false;
  // Without composing, a change that shows reaches the root's damage.
  changed |= redirected_;
  return true;
}

}  // namespace tessaly::x11

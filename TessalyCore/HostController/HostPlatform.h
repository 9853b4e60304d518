#pragma once
// What a host controller needs of the machine it runs on, bundled: the
// dispatcher whose main queue it lives on, the capture, pointer, WebRTC,
// signalling, network and input backends, and the facts and permission
// queries it asks. The application fills it with the system's backends;
// tests fill it with fakes.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "TessalyCore/Capture/CapturePlatform.h"
#include "TessalyCore/HostController/TransportFactory.h"
#include "TessalyCore/Platform/EventPoster.h"
#include "TessalyCore/Platform/LoginSession.h"
#include "TessalyCore/Platform/Pasteboard.h"
#include "TessalyCore/Platform/PeerConnection.h"
#include "TessalyCore/Platform/PointerSource.h"
#include "TessalyCore/Platform/PowerAssertions.h"
#include "TessalyCore/Platform/ScreenCover.h"
#include "TessalyCore/Platform/StrokeOverlay.h"
#include "TessalyCore/Support/Base64URL.h"
#include "TessalyCore/Platform/ProcessRunner.h"
#include "TessalyCore/Support/Executor.h"
#include "TessalyCore/WebRTC/NetworkProbe.h"

namespace tessaly {

struct HostPlatform {
  // Required; must outlive the controller. The controller lives on its main queue.
  Dispatcher* dispatcher = nullptr;
  // Capture backends (required).
  std::shared_ptr<CapturePlatform> capture;
  // Where the pointer is and what it looks like; null: no pointer is seen.
  std::shared_ptr<PointerSource> pointer;
  // WebRTC (makeSystemPeerConnectionFactory()); null: no peer session can be
  // made. Must outlive the controller.
  PeerConnectionFactory* peerConnections = nullptr;
  // The signalling channels; `firebase` is required (the application gives
  // TransportFactory::firebaseClients over the system's HTTP client).
  TransportFactory transports;
  // Warmed at start; null: no network line.
  std::shared_ptr<NetworkProbe> networkProbe;
  // Where input is posted; null: input is tracked but nothing is posted.
  std::shared_ptr<EventPoster> eventPoster;
  // Whether the screen may be captured, asked without a prompt.
  std::function<bool()> screenCaptureAllowed;
  // Whether input may be injected, asked without a prompt (the system's is
  // EventPoster::systemAllowsInjection()); none: never.
  std::function<bool()> inputTrusted;
  // Asks for that permission where the desktop has a prompt for it; none
  // (as on X, which has no prompt): nothing to ask.
  std::function<void()> requestInputTrust;
  // The key of owner sign-in; none: the setting (OwnerModeKey::current).
  std::optional<Bytes> ownerKey;
  // The user's login session, for the screen-lock state; null: never locked.
  std::shared_ptr<LoginSession> loginSession;
  // Wakes the displays before lock-screen typing; null: they are not woken.
  std::shared_ptr<PowerAssertions> power;
  // The black screen's covers and input grab; null: it never starts.
  std::shared_ptr<ScreenCover> screenCover;
  // The whiteboard's overlay; null: strokes are kept but never shown.
  std::shared_ptr<StrokeOverlay> strokeOverlay;
  // Runs the print system's tools; null: no printer is ever listed.
  std::shared_ptr<ProcessRunner> processes;
  // The computer's clipboard, for the clipboard exchange; null: none.
  std::shared_ptr<Pasteboard> pasteboard;
  // The computer's name, "" when it has none.
  std::string hostName;
  // The application's version, "" when unknown.
  std::string version;
};

}  // namespace tessaly

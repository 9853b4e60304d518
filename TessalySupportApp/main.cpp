// Pellora Support: shows this computer's support code and temporary
// password, and lets a supporter who has both see and control the screen
// once the person here allows it.
#include <unistd.h>

#include <QApplication>
#include <QSessionManager>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "TessalyCore/Capture/CapturePlatform.h"
#include "TessalyCore/Host/UserDefaults.h"
#include "TessalyCore/HostController/HostController.h"
#include "TessalyCore/HostController/KeepAwake.h"
#include "TessalyCore/Platform/EventPoster.h"
#include "TessalyCore/Platform/HardwareUUIDSource.h"
#include "TessalyCore/Platform/HttpClient.h"
#include "TessalyCore/Platform/Keychain.h"
#include "TessalyLinux/AllocatorArenas.h"
#include "TessalyLinux/LogSinkJournald.h"
#include "TessalyLinux/LoginSessionLogind.h"
#include "TessalyLinux/NetworkPathMonitorNetlink.h"
#include "TessalyLinux/PasteboardX11.h"
#include "TessalyLinux/PointerSourceX11.h"
#include "TessalyLinux/ScreenCoverX11.h"
#include "TessalyLinux/StrokeOverlayX11.h"
#include "TessalyLinux/XlibThreads.h"
#include "TessalyCore/Platform/PeerConnection.h"
#include "TessalyCore/Platform/PowerAssertions.h"
#include "TessalyCore/Platform/ProcessRunner.h"
#include "TessalyCore/Platform/SystemCaptureBackends.h"
#include "TessalyCore/Security/DeviceIdentity.h"
#include "TessalyCore/Security/KeychainSecretStore.h"
#include "TessalyCore/Security/MemorySecretStore.h"
#include "TessalyCore/Security/PairingStore.h"
#include "TessalyCore/Support/AsioDispatcher.h"
#include "TessalyCore/Support/Log.h"
#include "TessalyCore/Support/SystemInfo.h"
#include "TessalyCore/WebRTC/NetworkProbe.h"
#include "TessalySupportApp/AskOnceKeychain.h"
#include "TessalySupportApp/ControllerSupportHost.h"
#include "TessalySupportApp/InstanceLockLinux.h"
#include "TessalySupportApp/LinuxSupportPlatform.h"
#include "TessalySupportApp/QtMainLoop.h"
#include "TessalySupportApp/QtPanelDesktop.h"
#include "TessalySupportApp/QtSupportWindow.h"
#include "TessalySupportApp/SignalBridge.h"
#include "TessalySupportApp/SupportApp.h"
#include "TessalySupportApp/TrayIndicator.h"

using namespace tessaly;
using namespace tessaly::support;

namespace {

std::string hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// The last guard of a quit: ends the process when what follows its event
// loop has not finished within `limit`, for a thread that does not come
// back however it is asked (a call of the secret store that ignores its
// cancellation). What the process holds, the one-copy lock among it, goes
// with it.
class ExitDeadline {
 public:
  ExitDeadline(std::chrono::seconds limit, int status)
      : thread_([this, limit, status] {
          std::unique_lock lock(mutex_);
          if (changed_.wait_for(lock, limit, [this] { return finished_; })) return;
          Log::warn("the program did not finish its shutdown in " + std::to_string(limit.count()) +
                    " seconds: it ends without waiting for the rest");
          _exit(status);
        }) {}
  ~ExitDeadline() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool finished_ = false;
  std::thread thread_;
};

// How long the shutdown after the event loop may take. The host has left
// the sharing service by then (or its own fallback passed): what is left
// is stopping threads, which takes moments.
constexpr auto shutdownLimit = std::chrono::seconds(10);

}  // namespace

int main(int argc, char** argv) {
  // Before any other Xlib call: the X backends each talk to the server on a thread of their own.
  x11::initThreads();
  limitAllocatorArenas();
  // The log's sink is the one part of the system that the core reads through a process-wide slot.
  Log::setSink(std::make_shared<LogSinkJournald>());

  std::vector<std::string> arguments(argv, argv + argc);
  QApplication qt(argc, argv);
  QApplication::setApplicationName("Pellora Support");
  QGuiApplication::setDesktopFileName("tessaly-support");
  // Closing the window is decided by the application, which may hide it.
  QApplication::setQuitOnLastWindowClosed(false);

  QtMainLoop loop(&qt);
  AsioDispatcher::Options queues;
  queues.mainLoop = &loop;
  AsioDispatcher dispatcher(queues);
  auto capture = CapturePlatform::make(makeSystemCaptureBackends());
  // Asked until it first refuses: at most one prompt of the desktop's keyring per run.
  auto keychain = std::make_shared<AskOnceKeychain>(makeSystemKeychain());
  auto http = makeSystemHttpClient();
  auto defaults = std::make_shared<UserDefaults>();
  // The anonymous database account lives in the keychain, so a restart
  // (also after a crash) comes back as the owner of the same share.
  auto secrets = std::make_shared<KeychainSecretStore>(SupportStore::service, defaults, keychain);
  auto networkProbe = NetworkProbe::make(dispatcher, std::make_unique<NetworkPathMonitorNetlink>());
  std::shared_ptr<EventPoster> poster = EventPoster::makeSystem();
  std::shared_ptr<PointerSource> pointer = PointerSourceX11::open();
  auto peerConnections = makeSystemPeerConnectionFactory();
  auto loginSession = std::make_shared<LoginSessionLogind>();
  std::shared_ptr<Pasteboard> pasteboard = PasteboardX11::open();

  LinuxSupportPlatform::Parts platformParts;
  platformParts.displays = capture->displays;
  platformParts.background = &dispatcher.global();
  platformParts.inputTrusted = [] { return EventPoster::systemAllowsInjection(); };
  // The X desktop has no prompt for synthetic input: nothing to ask.
  platformParts.requestInputTrust = [] {};
  platformParts.settingsPath = LinuxSupportPlatform::settingsPath(LinuxSupportPlatform::programFolder());
  platformParts.arguments = arguments;
  // The application's one holder: the machine kept from idle sleep once the
  // host runs, the display kept on while a viewer is active; it lets go of
  // both when the program ends.
  auto power = makeSystemPowerAssertions();
  auto keepAwake = std::make_shared<KeepAwake>(power);
  // The whiteboard's overlay; null without a display (strokes are then not shown).
  std::shared_ptr<StrokeOverlay> strokeOverlay = StrokeOverlayX11::open();
  // The black screen; null without XInput 2 (it then never starts).
  std::shared_ptr<ScreenCover> screenCover = ScreenCoverX11::open();
  platformParts.systemAwake = [keepAwake](bool on) { keepAwake->holdSystemAwake(on); };
  platformParts.displayAwake = [keepAwake](bool on) { keepAwake->holdDisplayAwake(on); };
  auto platform = std::make_shared<LinuxSupportPlatform>(platformParts);

  auto facts = SystemInfo::current();
  SupportApp::Parts parts;
  parts.main = &dispatcher.main();
  parts.clock = &dispatcher.wallClock();
  parts.platform = platform;
  parts.store = std::make_shared<SupportStore>(keychain);
  parts.storeQueue = dispatcher.makeSerial("tessaly.store");
  // One running copy per user session: a second start brings this one's
  // window forward and ends. Held until the very end of the process, so no
  // new copy writes the secret store while this one may still do so.
  auto instance = std::make_shared<InstanceLockLinux>(dispatcher.main(), InstanceLockLinux::runtimeFolder());
  parts.instance = instance;
  parts.indicator = std::make_shared<TrayIndicator>();
  parts.displays = capture->displays;
  parts.panelDesktop = std::make_shared<QtPanelDesktop>();
  parts.os = facts.os;
  parts.model = facts.model;
  parts.makeHost = [&](const std::string& code, const FirebaseConfig& config, const std::string& password) {
    HostPlatform host;
    host.dispatcher = &dispatcher;
    host.capture = capture;
    host.pointer = pointer;
    host.peerConnections = peerConnections.get();
    auto firebase = TransportFactory::firebaseClients(dispatcher, http, makeSystemHardwareUUIDSource());
    host.transports.firebase = [firebase, secrets](const TransportFactory::FirebaseSettings& settings) {
      auto kept = settings;
      kept.secrets = secrets;
      return firebase(kept);
    };
    host.networkProbe = networkProbe;
    host.eventPoster = poster;
    host.screenCaptureAllowed = [displays = capture->displays] { return displays->screenCaptureAllowed(); };
    host.inputTrusted = [] { return EventPoster::systemAllowsInjection(); };
    host.loginSession = loginSession;
    host.power = power;
    host.strokeOverlay = strokeOverlay;
    host.pasteboard = pasteboard;
    host.screenCover = screenCover;
    host.processes = makeSystemProcessRunner();
    host.hostName = hostName();
    host.version = TESSALY_VERSION;
    auto pairing = std::make_shared<PairingStore>(std::make_shared<MemorySecretStore>(), 1000);
    auto controller = HostController::makeSupport(host, code, config, pairing, password);
    return std::make_shared<ControllerSupportHost>(controller);
  };
  auto app = SupportApp::make(std::move(parts));

  auto window = std::make_shared<QtSupportWindow>(app->model());
  std::weak_ptr<SupportApp> weak = app;
  window->setCloseHandlers(
      [weak] {
        auto self = weak.lock();
        return !self || self->windowShouldClose();
      },
      [weak] {
        auto self = weak.lock();
        if (self && self->shouldTerminateAfterLastWindowClosed()) self->requestTermination();
      });
  app->setWindow(window);

  SignalBridge bridge([weak](int) {
    if (auto self = weak.lock()) self->requestTermination();
  });
  QObject::connect(&qt, &QGuiApplication::commitDataRequest, &qt, [weak](QSessionManager&) {
    if (auto self = weak.lock()) self->requestTermination();
  });

  dispatcher.main().post([app] { app->launch(); });
  int result = QApplication::exec();
  {
    ExitDeadline deadline(shutdownLimit, result);
    // A call of the secret store may wait on a prompt that nobody answers
    // ("Choose password for new keyring"), and the store's queue is joined
    // below: the call ends now, and what is queued behind it answers at once.
    keychain->cancel();
    // The host's own queues stop here, on the loop's thread; nothing runs in the Qt loop any more.
    dispatcher.shutdown();
    // Nothing of this copy touches the secret store or the sharing service
    // any more: the next copy may start.
    instance->release();
  }
  return result;
}

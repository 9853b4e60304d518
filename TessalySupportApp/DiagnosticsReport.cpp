#include "TessalySupportApp/DiagnosticsReport.h"

#include <algorithm>

#include "TessalyCore/Capture/ScreenCapturer.h"
#include "TessalyCore/Platform/DisplayServer.h"
#include "TessalySupportApp/SupportHost.h"

namespace tessaly::support {

namespace {
const char* word(bool value) { return value ? "true" : "false"; }
}  // namespace

std::string DiagnosticsReport::buildArchitecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "i386";
#else
  return "unknown";
#endif
}

std::string DiagnosticsReport::head(const Facts& facts, DisplayServer* displays, const SupportHost* host) {
  std::string report = "Pellora Support diagnostics\n";
  report += "OS: " + facts.os + "\n";
  report += "Computer: " + facts.model + ", running as " + facts.architecture + "\n";
  report += std::string("Screen capture allowed: ") + word(facts.screenNow) + ", at launch: " +
            word(facts.screenAtLaunch) + ". Input control allowed: " + word(facts.accessibilityNow) + "\n";
  if (displays) {
    auto online = displays->activeDisplays();
    uint32_t mainID = displays->mainDisplayID();
    size_t count = std::min(online.size(), maxDisplays);
    for (size_t i = 0; i < count; ++i) {
      uint32_t id = online[i].id;
      Rect bounds = displays->displayBounds(id);
      auto mode = displays->displayMode(id);
      report += "Display " + std::to_string(id) + ": " + std::to_string(static_cast<int64_t>(bounds.width)) + "x" +
                std::to_string(static_cast<int64_t>(bounds.height)) + " points, " +
                std::to_string(mode ? mode->pixelWidth : 0) + "x" + std::to_string(mode ? mode->pixelHeight : 0) +
                " pixels" + (id == mainID ? ", main" : "") + "\n";
    }
  }
  report += std::string("Started: ") + word(facts.started) + ", connected: " + word(facts.connected) + "\n";
  auto error = host ? host->captureError() : std::nullopt;
  report += "Screen pictures captured: " + std::to_string(host ? host->captureFrames() : 0) +
            ". Last capture error: " + error.value_or("none") + "\n";
  report += "Capture: " + (host ? captureText(host->captureDetail()) : std::string("not started")) + "\n";
  return report;
}

std::string DiagnosticsReport::captureText(const std::string& detail) {
  static const std::pair<const char*, const char*> words[] = {
      {ScreenCapturer::modeStream, "X11 grabs when the screen changes (DAMAGE, MIT-SHM)"},
      {ScreenCapturer::modeFallback, "X11 grabs at a fixed rate (fallback)"},
  };
  for (const auto& [wire, plain] : words) {
    const std::string mode = wire;
    if (detail.compare(0, mode.size(), mode) == 0) return plain + detail.substr(mode.size());
  }
  return detail;
}

std::string DiagnosticsReport::tail(int64_t framesPushed, const std::optional<PeerStats::VideoSendStats>& stats) {
  std::string report = "Pictures handed to the video sender: " + std::to_string(framesPushed) + "\n";
  if (stats) {
    report += "Encoded: " + std::to_string(stats->framesEncoded) + ", bytes sent: " + std::to_string(stats->bytesSent) +
              ", codec: " + stats->codec + ", encoder: " + stats->encoder + ", size: " + stats->size +
              ", limit: " + stats->limit + "\n";
  } else {
    report += "Video sender: no statistics yet (no viewer is connected)\n";
  }
  return report;
}

}  // namespace tessaly::support

// Prints the speed and the peak memory of downloading a 150 MiB update from
// an update site on this machine (HTTPS on loopback, served by a child
// process so its copy of the file is not counted), streamed to disk in
// 64 KiB pieces while it is hashed, beside reading the same file whole into
// memory and hashing it there, in the same run. A program that prints
// figures; it decides nothing.
//
//   bench_update_download_bench [mebibytes=150]

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "TessalyLinux/HttpClientCurl.h"
#include "TessalyCore/Support/SHA256Streaming.h"
#include "TessalyCore/Support/VirtualDispatcher.h"
#include "TessalyCore/Update/Updater.h"
#include "TestSupport/HttpsTestServer.h"
#include "TestSupport/TempFolder.h"
#include "TestSupport/UpdateSigner.h"
#include "TestSupport/VirtualPump.h"

using namespace tessaly;
using namespace tessaly::test;
using Clock = std::chrono::steady_clock;

namespace {

// The resident set's high-water mark in MiB (VmHWM).
double peakMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

// Lets the next peak reading start from the current resident set.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string makeFile(size_t mebibytes) {
  std::string file(mebibytes * 1048576, '\0');
  for (size_t i = 0; i < file.size(); i += 4096) file[i] = static_cast<char>(i / 4096);
  return file;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mebibytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 150;
  // The update site runs in a child process, made before any thread.
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return 1;
  const pid_t server = fork();
  if (server == 0) {
    close(pipeFds[0]);
    HttpsTestServer site;
    site.route("/app.zip", HttpsTestServer::Reply::pieces(200, makeFile(mebibytes), 1 << 20));
    const std::string where = site.url() + "\n" + site.caFile() + "\n";
    if (write(pipeFds[1], where.data(), where.size()) != static_cast<ssize_t>(where.size())) _exit(1);
    close(pipeFds[1]);
    pause();
    _exit(0);
  }
  close(pipeFds[1]);
  std::string where;
  char c;
  while (read(pipeFds[0], &c, 1) == 1) where += c;
  const auto newline = where.find('\n');
  const std::string siteUrl = where.substr(0, newline);
  const std::string caFile = where.substr(newline + 1, where.size() - newline - 2);

  SHA256Streaming digest;
  {
    const auto file = makeFile(mebibytes);
    digest.update(file);
  }
  UpdateSigner signer;
  VirtualDispatcher dispatcher;
  HttpClientCurl http(HttpClientCurl::Options{.caFile = caFile});
  TempFolder folder;
  Updater::Asset asset{"2.0", "x11", "app.zip", digest.finish(), static_cast<int64_t>(mebibytes * 1048576), "", ""};
  asset.sig = signer.sign(Updater::signedMessage("linux", "x86_64", asset.version, asset.runtime, asset.sha256, asset.size));
  const Updater::Target target{siteUrl + "/", "linux", "x86_64", signer.publicKeyBase64()};
  const double mib = static_cast<double>(mebibytes);

  resetPeak();
  double before = peakMiB();
  auto start = Clock::now();
  bool done = false;
  bool ok = false;
  Updater::download(asset, target, (folder.path() / "app.zip").string(), http, dispatcher.main(), nullptr,
                    [&](Expected<void, Updater::Failure> r) {
                      ok = r.ok();
                      done = true;
                    });
  pumpUntil(dispatcher, [&] { return done; }, std::chrono::seconds(600));
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("streamed to disk:   %s  %7.1f MiB/s  peak memory +%6.1f MiB\n", ok ? "ok  " : "FAIL", mib / seconds,
              peakMiB() - before);

  resetPeak();
  before = peakMiB();
  start = Clock::now();
  std::string body;
  bool ended = false;
  HttpRequest request;
  request.url = siteUrl + "/app.zip";
  HttpStreamHandler handler;
  handler.onData = [&](std::string_view chunk) { body.append(chunk); };
  handler.onEnd = [&](std::optional<HttpError>) { ended = true; };
  http.stream(request, dispatcher.main(), handler);
  pumpUntil(dispatcher, [&] { return ended; }, std::chrono::seconds(600));
  SHA256Streaming whole;
  whole.update(body);
  const bool matches = whole.finish() == asset.sha256;
  seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("read whole, hashed: %s  %7.1f MiB/s  peak memory +%6.1f MiB\n", matches ? "ok  " : "FAIL", mib / seconds,
              peakMiB() - before);
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  return 0;
}
